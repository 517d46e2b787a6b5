// Preloaded into gathrix by bench/sync_cost.sh to measure what its fsyncs
// cost: every fsync and fdatasync returns at once, syncing nothing.
extern "C" int fsync(int)
{
    return 0;
}

extern "C" int fdatasync(int)
{
    return 0;
}
