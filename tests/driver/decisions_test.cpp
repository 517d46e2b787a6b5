// The driver's decisions on the server's words, as tables: nothing is sent
// or read.
#include <gtest/gtest.h>

#include <string>

#include "ahead.h"
#include "article.h"
#include "queue.h"
#include "sparse.h"

namespace {

// A NEXT's number is judged as text, before any conversion: a number that
// would wrap or saturate is out of range, and one not past the current
// article is refused too.
TEST(NextNamed, NumbersOutOfRangeOrNotMovingAreBogus)
{
    const long current = 5;
    const struct {
        const char *reply;
        NextNamed named;
        long number;
    } cases[] = {
        {"223 6 <6@x> next", NEXT_NAMES_NUMBER, 6},
        {"223 2147483647 <x>", NEXT_NAMES_NUMBER, 2147483647},
        {"223\t0000000009\t<x>", NEXT_NAMES_NUMBER, 9},
        {"223 6", NEXT_NAMES_NUMBER, 6},
        {"223 6<6@x>", NEXT_NAMES_NUMBER, 6},
        {"  223   7 <x>", NEXT_NAMES_NUMBER, 7},
        {"223 5 <5@x>", NEXT_NAMES_BOGUS, 0},
        {"223 4 <4@x>", NEXT_NAMES_BOGUS, 0},
        {"223 0 <x>", NEXT_NAMES_BOGUS, 0},
        {"223 0000 <x>", NEXT_NAMES_BOGUS, 0},
        {"223 2147483648 <x>", NEXT_NAMES_BOGUS, 0},
        {"223 4294967303 <x>", NEXT_NAMES_BOGUS, 0},
        {"223 4294967301 <x>", NEXT_NAMES_BOGUS, 0},
        {"223 99999999999999999999 <x>", NEXT_NAMES_BOGUS, 0},
        {"223 -7 <x>", NEXT_NAMES_BOGUS, 0},
        {"223 +7 <x>", NEXT_NAMES_BOGUS, 0},
        {"223 9999999999 <x>", NEXT_NAMES_BOGUS, 0},
        // No number at all: the article after it is judged alone.
        {"223", NEXT_NAMES_NONE, 0},
        {"223 ", NEXT_NAMES_NONE, 0},
        {"223 <6@x> next", NEXT_NAMES_NONE, 0},
        {"223 -x", NEXT_NAMES_NONE, 0},
        {"", NEXT_NAMES_NONE, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        long number = -99;
        EXPECT_EQ(next_named(c.reply, current, &number), c.named);
        if (c.named == NEXT_NAMES_NUMBER) {
            EXPECT_EQ(number, c.number);
        }
    }
    long number = 0;
    EXPECT_EQ(next_named("223 1 <x>", 0, &number), NEXT_NAMES_NUMBER);
    EXPECT_EQ(next_named("223 2147483647 <x>", 2147483647, &number), NEXT_NAMES_BOGUS);
}

// A group is sparse, with a window, when its count is below half its range
// and more than a few numbers are to be asked for; without a window never.
TEST(SparseGroup, CountWellBelowTheRangeWithAWindow)
{
    const struct {
        int32_t window;
        const char *reply;
        GroupSpan span;  // first, last, start
        bool sparse;
    } cases[] = {
        {16, "211 2 1 300000 g", {1, 300000, 1}, true},
        {2, "211 2 1 300000 g", {1, 300000, 1}, true},
        {1, "211 2 1 300000 g", {1, 300000, 1}, false},
        {16, "211 300000 1 300000 g", {1, 300000, 1}, false},
        // Half the range held: asking every number costs at most double.
        {16, "211 150000 1 300000 g", {1, 300000, 1}, false},
        {16, "211 149999 1 300000 g", {1, 300000, 1}, true},
        {16, "211 0 5 300000 g", {5, 300000, 5}, true},
        // Few numbers left to ask for: the gaps cost little.
        {16, "211 2 1 300000 g", {1, 300000, 299936}, false},
        {16, "211 2 1 300000 g", {1, 300000, 299935}, true},
        {16, "211 3 1 100 g", {1, 100, 1}, true},
        {16, "211 3 1 60 g", {1, 60, 1}, false},
        // A count that is no count.
        {16, "211 -1 1 300000 g", {1, 300000, 1}, false},
        {16, "211 9223372036854775807 1 300000 g", {1, 300000, 1}, false},
        {16, "211 99999999999999999999 1 300000 g", {1, 300000, 1}, false},
        {16, "211", {1, 300000, 1}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.reply) + " -w" + std::to_string(c.window) + " from "
                     + std::to_string(c.span.start));
        queue_start(c.window);
        EXPECT_EQ(sparse_group(c.reply, c.span), c.sparse);
    }
    queue_start(1);
}

}  // namespace
