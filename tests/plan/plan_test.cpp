// The fetch plan as tables: what each reply means for a group, what a GROUP
// reply plans, what may go ahead in the window. Nothing is sent or read.
#include "plan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nntp.h"

namespace {

// Walks as the loop holds them: the stored article 5 of a group whose
// first is 3, articles from 5 on.
constexpr Walk FIRST_BY_NUMBER = {3, 5, 0, -1, 5, true, true, false};  // ARTICLE 5, the stored one
constexpr Walk LATER_BY_NUMBER = {3, 5, 6, -1, 7, true, false, false};  // ARTICLE 7 of a window
constexpr Walk AFTER_NEXT_NAMED = {3, 5, 6, 7, 0, false, false, false};  // NEXT named 7, then ARTICLE
constexpr Walk AFTER_NEXT_UNNAMED = {3, 5, 6, -1, 0, false, false, false};  // NEXT named none
constexpr Walk RESUMED = {3, 5, 0, -1, 5, true, true, true};  // STAT 5 of a resumed group
// STAT 5 with a window: the stored article is not written, only looked for.
constexpr Walk STORED_BY_STAT = {3, 5, 0, -1, 5, true, true, false};

struct ReplyCase {
    const char *what;
    Walk walk;
    ReqKind kind;
    int32_t status;
    bool head;
    long number;
    Step step;
};

const ReplyCase REPLY_CASES[] = {
    // -w1: the stored article, then NEXT and ARTICLE of the current one.
    {"stored article", FIRST_BY_NUMBER, REQ_ARTICLE_AT, 220, true, 5, STEP_WRITE},
    {"article NEXT named", AFTER_NEXT_NAMED, REQ_ARTICLE, 220, true, 7, STEP_WRITE},
    {"not the one NEXT named", AFTER_NEXT_NAMED, REQ_ARTICLE, 220, true, 8, STEP_BOGUS},
    {"NEXT named none: past the last", AFTER_NEXT_UNNAMED, REQ_ARTICLE, 220, true, 9, STEP_WRITE},
    {"NEXT named none: not past the last", AFTER_NEXT_UNNAMED, REQ_ARTICLE, 220, true, 6, STEP_BOGUS},
    {"accepted without a number", AFTER_NEXT_UNNAMED, REQ_ARTICLE, 220, false, 0, STEP_BOGUS},
    // The window: each article asked for by its number.
    {"the number asked", LATER_BY_NUMBER, REQ_ARTICLE_AT, 220, true, 7, STEP_WRITE},
    {"another number", LATER_BY_NUMBER, REQ_ARTICLE_AT, 220, true, 8, STEP_BOGUS},
    {"below the group's first", {3, 1, 0, -1, 1, true, true, false}, REQ_ARTICLE_AT, 220, true, 1, STEP_BOGUS},
    {"beyond the article numbers", {3, 5, 6, -1, 0, false, false, false}, REQ_ARTICLE, 220, true, 2147483648L,
     STEP_BOGUS},
    // A gap: a number no article has is passed by without a word, as NEXT
    // would; the stored article gone resets the group.
    {"gap in the window", LATER_BY_NUMBER, REQ_ARTICLE_AT, 423, false, 0, STEP_GAP},
    {"stored article gone (423)", FIRST_BY_NUMBER, REQ_ARTICLE_AT, 423, false, 0, STEP_RESET},
    {"423 after NEXT", AFTER_NEXT_NAMED, REQ_ARTICLE, 423, false, 0, STEP_SKIP},
    // Every refusal class, for a later article and for the stored one.
    {"400 later", LATER_BY_NUMBER, REQ_ARTICLE_AT, 400, false, 0, STEP_GONE},
    {"400 stored", FIRST_BY_NUMBER, REQ_ARTICLE_AT, 400, false, 0, STEP_GONE},
    {"403 later", AFTER_NEXT_NAMED, REQ_ARTICLE, 403, false, 0, STEP_FAIL},
    {"403 stored", FIRST_BY_NUMBER, REQ_ARTICLE_AT, 403, false, 0, STEP_FAIL},
    {"480 unanswered mid-group", AFTER_NEXT_NAMED, REQ_ARTICLE, 480, false, 0, STEP_FAIL},
    {"480 unanswered in the window", LATER_BY_NUMBER, REQ_ARTICLE_AT, 480, false, 0, STEP_FAIL},
    {"480 unanswered stored", FIRST_BY_NUMBER, REQ_ARTICLE_AT, 480, false, 0, STEP_FAIL},
    {"420 later", AFTER_NEXT_NAMED, REQ_ARTICLE, 420, false, 0, STEP_SKIP},
    {"430 later", AFTER_NEXT_NAMED, REQ_ARTICLE, 430, false, 0, STEP_SKIP},
    {"502 later", LATER_BY_NUMBER, REQ_ARTICLE_AT, 502, false, 0, STEP_SKIP},
    {"503 later", AFTER_NEXT_NAMED, REQ_ARTICLE, 503, false, 0, STEP_SKIP},
    {"420 stored", FIRST_BY_NUMBER, REQ_ARTICLE_AT, 420, false, 0, STEP_RESET},
    {"430 stored", FIRST_BY_NUMBER, REQ_ARTICLE_AT, 430, false, 0, STEP_RESET},
    {"502 stored", FIRST_BY_NUMBER, REQ_ARTICLE_AT, 502, false, 0, STEP_RESET},
    {"503 stored", FIRST_BY_NUMBER, REQ_ARTICLE_AT, 503, false, 0, STEP_RESET},
    {"an unknown refusal later", AFTER_NEXT_NAMED, REQ_ARTICLE, 599, false, 0, STEP_SKIP},
    // The resumed group's STAT places the server on the stored article.
    {"STAT placed", RESUMED, REQ_STAT_AT, 223, true, 5, STEP_PLACED},
    {"STAT on another article", RESUMED, REQ_STAT_AT, 223, true, 6, STEP_BOGUS},
    {"STAT without a number", RESUMED, REQ_STAT_AT, 223, false, 0, STEP_BOGUS},
    {"STAT: the stored article gone", RESUMED, REQ_STAT_AT, 423, false, 0, STEP_RESET},
    {"STAT: the server going away", RESUMED, REQ_STAT_AT, 400, false, 0, STEP_GONE},
    // With a window the stored article that is not written is asked by STAT:
    // there, it counts as read; gone, the group resets as after ARTICLE.
    {"stored STAT there", STORED_BY_STAT, REQ_STAT_AT, 223, true, 5, STEP_STORED},
    {"stored STAT on another article", STORED_BY_STAT, REQ_STAT_AT, 223, true, 4, STEP_BOGUS},
    {"stored STAT without a number", STORED_BY_STAT, REQ_STAT_AT, 223, false, 0, STEP_BOGUS},
    {"stored STAT gone (423)", STORED_BY_STAT, REQ_STAT_AT, 423, false, 0, STEP_RESET},
    {"stored STAT gone (430)", STORED_BY_STAT, REQ_STAT_AT, 430, false, 0, STEP_RESET},
    {"stored STAT 403", STORED_BY_STAT, REQ_STAT_AT, 403, false, 0, STEP_FAIL},
    {"stored STAT 400", STORED_BY_STAT, REQ_STAT_AT, 400, false, 0, STEP_GONE},
};

TEST(PlanArticleReply, EachReplyMeansOneStep)
{
    for (const ReplyCase &c : REPLY_CASES) {
        SCOPED_TRACE(std::string(c.what) + ": " + std::to_string(c.status) + " " + std::to_string(c.number));
        EXPECT_EQ(plan_article_reply(c.walk, c.kind, c.status, c.head, c.number), c.step);
    }
}

// Only the server's refusals are reported as its error; a gap is silent
// and a bogus reply has a report of its own.
TEST(PlanArticleReply, RefusalsAreReported)
{
    const struct {
        Step step;
        bool reported;
    } cases[] = {
        {STEP_WRITE, false}, {STEP_PLACED, false}, {STEP_GAP, false}, {STEP_SKIP, true},
        {STEP_RESET, true},  {STEP_FAIL, true},    {STEP_GONE, true}, {STEP_BOGUS, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        EXPECT_EQ(step_refused(c.step), c.reported);
    }
}

TEST(PlanNextReply, AcceptedRefusedBogusOrFarewell)
{
    const struct {
        const char *what;
        int32_t status;
        NextNamed named;
        bool reconnecting;
        NextStep step;
    } cases[] = {
        {"a number", 223, NEXT_NAMES_NUMBER, false, NEXT_ARTICLE},
        {"no number", 223, NEXT_NAMES_NONE, false, NEXT_ARTICLE},
        {"a bogus number", 223, NEXT_NAMES_BOGUS, false, NEXT_BOGUS},
        {"no next article", 421, NEXT_NAMES_NONE, false, NEXT_END},
        {"no group", 412, NEXT_NAMES_NONE, false, NEXT_END},
        {"unanswered login", 480, NEXT_NAMES_NONE, false, NEXT_END},
        {"going away", 400, NEXT_NAMES_NONE, false, NEXT_END},
        {"going away, reconnecting", 400, NEXT_NAMES_NONE, true, NEXT_FAREWELL},
        {"exhausted, reconnecting", 421, NEXT_NAMES_NONE, true, NEXT_END},
        {"bogus, reconnecting", 223, NEXT_NAMES_BOGUS, true, NEXT_BOGUS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(plan_next_reply(c.status, c.named, c.reconnecting), c.step);
    }
}

TEST(PlanGroup, RefusedBogusNothingNewOrFetch)
{
    const struct {
        const char *reply;
        int32_t last_read;
        GroupPlan plan;
        GroupSpan span;  // first, last, start (when entered)
    } cases[] = {
        {"411 no such group", 5, PLAN_REFUSED, {}},
        {"480 login first", 5, PLAN_REFUSED, {}},
        {"211 3 10", 5, PLAN_BOGUS, {}},
        {"211", 5, PLAN_BOGUS, {}},
        // The stored article is asked for again.
        {"211 11 10 20 g", 15, PLAN_FETCH, {10, 20, 15}},
        // The stored article is below the group's first: from the first.
        {"211 11 10 20 g", 5, PLAN_FETCH, {10, 20, 10}},
        {"211 11 10 20 g", 0, PLAN_FETCH, {10, 20, 10}},
        {"211 11 10 20 g", 20, PLAN_NOTHING_NEW, {10, 20, 20}},
        // An empty group, read to its last before.
        {"211 0 21 20 g", 20, PLAN_NOTHING_NEW, {21, 20, 21}},
        // A stored number past the group's last (renumbered): fetched from it.
        {"211 11 10 20 g", 30, PLAN_FETCH, {10, 20, 30}},
        // Numbers beyond the range are held at its ends.
        {"211 1 1 99999999999 g", 0, PLAN_FETCH, {1, 2147483647, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.reply) + " from " + std::to_string(c.last_read));
        GroupSpan span = {-1, -1, -1};
        EXPECT_EQ(plan_group(c.reply, c.last_read, &span), c.plan);
        if (c.plan == PLAN_FETCH || c.plan == PLAN_NOTHING_NEW) {
            EXPECT_EQ(span.first, c.span.first);
            EXPECT_EQ(span.last, c.span.last);
            EXPECT_EQ(span.start, c.span.start);
        }
    }
}

// The first command: STAT for a group going on in a new session from the
// article in its file, and with a window for a stored article the sink does
// not write again; else ARTICLE of the stored article (or the first). -w1
// sends ARTICLE for the stored article whatever the sink.
TEST(PlanFirst, StatWhenResumedOrTheStoredArticleNotWrittenWithAWindow)
{
    const struct {
        bool resumed, repeats;
        int32_t window;
        GroupSpan span;
        int32_t last_read;
        ReqKind command;
        bool writes;
    } cases[] = {
        {false, true, 1, {10, 20, 15}, 15, REQ_ARTICLE_AT, true},
        {false, false, 1, {10, 20, 15}, 15, REQ_ARTICLE_AT, false},
        {true, false, 1, {10, 20, 15}, 15, REQ_STAT_AT, false},
        {true, true, 1, {10, 20, 15}, 15, REQ_STAT_AT, true},
        // A window: the text sink writes the stored article again and
        // fetches it; a mail sink only asks whether it is there.
        {false, true, 16, {10, 20, 15}, 15, REQ_ARTICLE_AT, true},
        {false, false, 2, {10, 20, 15}, 15, REQ_STAT_AT, false},
        {true, false, 16, {10, 20, 15}, 15, REQ_STAT_AT, false},
        // Caught up past the stored article (option m): the first is written.
        {false, false, 16, {10, 20, 18}, 15, REQ_ARTICLE_AT, true},
        // The stored article below the group's first: from the first, written.
        {true, false, 1, {10, 20, 10}, 5, REQ_ARTICLE_AT, true},
        {false, false, 1, {10, 20, 10}, 5, REQ_ARTICLE_AT, true},
        {false, false, 16, {10, 20, 10}, 5, REQ_ARTICLE_AT, true},
        // Nothing stored yet.
        {false, false, 1, {10, 20, 10}, 0, REQ_ARTICLE_AT, true},
        {false, false, 16, {10, 20, 10}, 0, REQ_ARTICLE_AT, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.span.start) + " after " + std::to_string(c.last_read) + " -w"
                     + std::to_string(c.window) + (c.resumed ? " resumed" : "") + (c.repeats ? " repeating" : ""));
        EXPECT_EQ(plan_first_command(c.resumed, c.repeats, c.window, c.span, c.last_read), c.command);
        EXPECT_EQ(plan_writes_first(c.repeats, c.span, c.last_read), c.writes);
    }
}

// A 400 is the server's farewell, a lost link, only when a new session may
// follow; without -k it is a refusal like any other.
TEST(PlanFarewell, FourHundredWhileReconnecting)
{
    EXPECT_TRUE(plan_farewell(400, true));
    EXPECT_FALSE(plan_farewell(400, false));
    EXPECT_FALSE(plan_farewell(411, true));
    EXPECT_FALSE(plan_farewell(211, true));
    EXPECT_FALSE(plan_farewell(502, true));
}

// A GROUP read ahead that asks for a login halts what goes ahead.
TEST(PlanGroup, LoginAskedAhead)
{
    EXPECT_TRUE(plan_group_wants_login("480 authentication required"));
    EXPECT_FALSE(plan_group_wants_login("211 3 1 3 g"));
    EXPECT_FALSE(plan_group_wants_login("481 refused"));
    EXPECT_FALSE(plan_group_wants_login("400 going away"));
}

// At most w of a group's articles in flight, counting the one whose reply
// is being read, and never past the queue's room.
TEST(PlanWindow, ArticlesAskedAheadWithinTheWindow)
{
    const struct {
        int32_t in_flight, reading, window, room;
        bool may;
    } cases[] = {
        {0, 0, 16, 31, true},  {15, 0, 16, 16, true}, {16, 0, 16, 15, false}, {15, 1, 16, 16, false},
        {0, 1, 16, 1, false},  {0, 0, 16, 1, true},   {0, 0, 16, 0, false},   {0, 0, 1, 1, true},
        {0, 1, 1, 1, false},   {0, 1, 2, 3, true},    {1, 1, 2, 3, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.in_flight) + "+" + std::to_string(c.reading) + " of -w"
                     + std::to_string(c.window) + ", room " + std::to_string(c.room));
        EXPECT_EQ(plan_may_ask(c.in_flight, c.reading, c.window, c.room), c.may);
    }
}

// The one place each command with an argument is built; GROUP bounded by
// the line.
TEST(Commands, BuiltOnceAndBounded)
{
    char command[MAX_LINE];
    group_command(command, "comp.lang.c");
    EXPECT_STREQ(command, "GROUP comp.lang.c");
    numbered_command(command, REQ_ARTICLE_AT, 2147483647);
    EXPECT_STREQ(command, "ARTICLE 2147483647");
    numbered_command(command, REQ_STAT_AT, 5);
    EXPECT_STREQ(command, "STAT 5");
    std::string longname(3 * MAX_LINE, 'g');
    group_command(command, longname.c_str());
    EXPECT_EQ(strlen(command), static_cast<size_t>(MAX_LINE - 1));
}

}  // namespace
