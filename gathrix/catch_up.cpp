// Where a group starting over begins.
#include "catch_up.h"

#include <cstdio>


namespace {

// Articles a group starting over takes at most (0: all).
int32_t limit = 0;

}  // namespace

void catch_up_reset(void)
{
    limit = 0;
}

void catch_up_limit(int32_t n)
{
    limit = n;
}

int32_t catch_up_start(int32_t start, int32_t last, int32_t last_read)
{
    if (last_read != 0 || limit <= 0)
        return start;
    int64_t newest = static_cast<int64_t>(last) - limit + 1;
    return newest > start ? static_cast<int32_t>(newest) : start;
}

void report_catch_up(int32_t first, int32_t last, int32_t start, int32_t last_read)
{
    if (last_read == 0 && start > first)
        printf("Catching up: the newest %ld articles, from %ld on.\r\n",
               static_cast<long>(last) - start + 1, static_cast<long>(start));
}
