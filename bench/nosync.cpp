// Preloaded into gathrix by bench/sync_cost.sh to measure what its fsyncs
// cost: every fsync, fdatasync and syncfs returns at once, syncing nothing.
extern "C" int fsync(int)
{
    return 0;
}

extern "C" int fdatasync(int)
{
    return 0;
}

extern "C" int syncfs(int)
{
    return 0;
}
