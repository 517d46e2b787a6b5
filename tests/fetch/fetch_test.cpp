// Fetching a group into a recording sink: what the fetch hands the output
// (open, each article's pieces, end, take back, finish) for each way a group
// goes, with no disk. The server is the scripted socket library, answering
// each command from a table. Each case runs in a child process of its own.
#include "fetch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "fake_tcpip.h"
#include "nntp.h"
#include "options.h"
#include "queue.h"
#include "ahead.h"
#include "scripted_support.h"

namespace {

using fake_tcpip::bytes;
using fake_tcpip::state;
using strings = std::vector<std::string>;

// What the sink was asked, one entry a call: "open NAME", "begin",
// "write TEXT" ("+" after a piece whose line goes on), "end", "take back",
// "finish abandon|nothing new|done".
strings calls;
// The call of the recording sink that fails (its index in calls), or -1.
int fail_at = -1;

bool record(const std::string &call)
{
    calls.push_back(call);
    if (static_cast<int>(calls.size()) - 1 == fail_at) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

bool rec_open(const char *name) { return record(std::string("open ") + name); }
bool rec_begin(void) { return record("begin"); }
bool rec_write(const char *piece, bool more) { return record("write " + std::string(piece) + (more ? "+" : "")); }
bool rec_end(void) { return record("end"); }
void rec_take_back(void) { record("take back"); }
bool rec_finish(SinkEnd how)
{
    static const char *const HOW[] = {"abandon", "nothing new", "done"};
    return record(std::string("finish ") + HOW[how]);
}

const Sink REPEATING = {true, rec_open, rec_open, rec_begin, rec_write, rec_end, rec_take_back, rec_finish};
const Sink ONCE = {false, rec_open, rec_open, rec_begin, rec_write, rec_end, rec_take_back, rec_finish};

// The server's answer to each command line; NEXT answers in turn.
std::map<std::string, std::string> answers;
strings next_answers;

void answer(const char *line)
{
    std::string cmd(line);
    std::string reply;
    if (cmd == "NEXT" && !next_answers.empty()) {
        reply = next_answers.front();
        next_answers.erase(next_answers.begin());
    } else if (answers.count(cmd)) {
        reply = answers[cmd];
    } else {
        reply = "500 what?\r\n";
    }
    state.script.push_back(bytes(reply));
}

std::string article(int n, const std::string &body = "Body.\r\n")
{
    return "220 " + std::to_string(n) + " <" + std::to_string(n) + "@x> article\r\nFrom: a@x\r\nSubject: " +
           std::to_string(n) + "\r\n\r\n" + body + ".\r\n";
}

// Articles first..last served: ARTICLE by number for the first asked, then
// NEXT/ARTICLE; the NEXT after the last refused.
void serve(int first, int last, int from)
{
    answers["GROUP g"] = "211 " + std::to_string(last - first + 1) + " " + std::to_string(first) + " " +
                         std::to_string(last) + " g\r\n";
    answers["ARTICLE " + std::to_string(from)] = article(from);
    for (int n = from + 1; n <= last; n++)
        next_answers.push_back("223 " + std::to_string(n) + " <" + std::to_string(n) + "@x> next\r\n");
    next_answers.push_back("421 no next\r\n");
}

// Connects through the fake with every module of the fetch reset.
void start()
{
    fake_tcpip::reset();
    options_reset();
    queue_reset();
    ahead_reset();
    fetch_reset();
    nntp_reset();
    std::string out = nntp_test::capture([] { ASSERT_EQ(nntp_init("news.example.com", 119), 0); });
    state.on_command = answer;
    calls.clear();
    fail_at = -1;
}

struct Fetched {
    FetchResult result;
    int32_t stored;
    std::string console;
};

Fetched fetch(const Sink &sink, int32_t last_read)
{
    Fetched f{FETCH_FAILED, -1, ""};
    f.console = nntp_test::capture([&] { f.result = dump_group("g", "out", 0, last_read, &f.stored, &sink); });
    return f;
}

// Each article's calls: begin, its lines, end.
strings written(int n)
{
    std::string num = std::to_string(n);
    return {"begin", "write From: a@x", "write Subject: " + num, "write ", "write Body.", "end"};
}

strings concat(std::initializer_list<strings> parts)
{
    strings out;
    for (const strings &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The calls of a group going on from stored article 2 to article 3: the
// stored one written again only by a sink that repeats it.
strings from_2_to_3(const Sink &sink)
{
    return sink.repeats_stored ? concat({{"open out"}, written(2), written(3), {"finish done"}})
                               : concat({{"open out"}, written(3), {"finish done"}});
}

// Every command line sent, in order.
std::string sent_lines(void)
{
    std::string sent;
    for (const std::string &piece : state.sent)
        sent += piece;
    return sent;
}

TEST(Fetch, ArticlesGoToTheSinkInOrderThenItIsMadeDurable)
{
    nntp_test::isolated([] {
        start();
        serve(1, 3, 1);
        // ARTICLE after each NEXT serves the article the NEXT named.
        static int bare = 2;
        state.on_command = [](const char *line) {
            if (std::string(line) == "ARTICLE") {
                state.script.push_back(bytes(article(bare++)));
                return;
            }
            answer(line);
        };
        Fetched f = fetch(REPEATING, 0);
        EXPECT_EQ(f.result, FETCH_DONE);
        EXPECT_EQ(f.stored, 3);
        EXPECT_EQ(calls, concat({{"open out"}, written(1), written(2), written(3), {"finish done"}}));
    });
}

TEST(Fetch, TheStoredArticleIsAskedForButNotWrittenAgainUnlessTheSinkRepeatsIt)
{
    for (const Sink *sink : {&ONCE, &REPEATING}) {
        nntp_test::isolated([sink] {
            start();
            serve(1, 3, 2);
            state.on_command = [](const char *line) {
                if (std::string(line) == "ARTICLE") {
                    state.script.push_back(bytes(article(3)));
                    return;
                }
                answer(line);
            };
            Fetched f = fetch(*sink, 2);
            EXPECT_EQ(f.result, FETCH_DONE);
            EXPECT_EQ(f.stored, 3);
            EXPECT_EQ(calls, from_2_to_3(*sink));
            EXPECT_EQ(sent_lines(), "GROUP g\r\nARTICLE 2\r\nNEXT\r\nARTICLE\r\nNEXT\r\n");
        });
    }
}

// With a window the stored article a sink does not write is only looked
// for (STAT): its text is never fetched, yet it counts on the console as
// the ARTICLE of -w1 does. A sink that repeats it still fetches it.
TEST(Fetch, WithAWindowTheStoredArticleNotWrittenIsAskedForByStat)
{
    for (const Sink *sink : {&ONCE, &REPEATING}) {
        nntp_test::isolated([sink] {
            start();
            queue_start(16);
            serve(1, 3, 2);
            answers["STAT 2"] = "223 2 <2@x> status\r\n";
            answers["ARTICLE 3"] = article(3);
            Fetched f = fetch(*sink, 2);
            EXPECT_EQ(f.result, FETCH_DONE);
            EXPECT_EQ(f.stored, 3);
            EXPECT_EQ(calls, from_2_to_3(*sink));
            EXPECT_EQ(sent_lines(), sink->repeats_stored ? "GROUP g\r\nARTICLE 2\r\nARTICLE 3\r\nNEXT\r\n"
                                                        : "GROUP g\r\nSTAT 2\r\nARTICLE 3\r\nNEXT\r\n");
            EXPECT_NE(f.console.find("Messages: 2"), std::string::npos) << f.console;
        });
    }
}

TEST(Fetch, AGroupWithNothingNewOrRefusedEndsTheSinkAsSuch)
{
    nntp_test::isolated([] {
        start();
        serve(1, 3, 3);
        Fetched f = fetch(ONCE, 3);
        EXPECT_EQ(f.result, FETCH_DONE);
        EXPECT_EQ(f.stored, 3);
        EXPECT_EQ(calls, strings({"open out", "finish nothing new"}));
    });
    nntp_test::isolated([] {
        start();
        answers["GROUP g"] = "411 no such group\r\n";
        Fetched f = fetch(ONCE, 3);
        EXPECT_EQ(f.result, FETCH_FAILED);
        EXPECT_EQ(calls, strings({"open out", "finish abandon"}));
    });
}

TEST(Fetch, AnOutputThatCannotBeOpenedFailsTheGroupWithoutAFinish)
{
    nntp_test::isolated([] {
        start();
        serve(1, 3, 1);
        fail_at = 0;
        Fetched f = fetch(ONCE, 0);
        EXPECT_EQ(f.result, FETCH_FAILED);
        EXPECT_EQ(calls, strings({"open out"}));
    });
}

// A failed write is reported, the rest of the article read past so that
// the link stays in step, and the output still finished.
TEST(Fetch, AFailedWriteFailsTheGroupAndReadsTheArticlePast)
{
    for (int at : {1, 3, 6}) {
        nntp_test::isolated([at] {
            start();
            serve(1, 1, 1);
            fail_at = at;
            Fetched f = fetch(ONCE, 0);
            EXPECT_EQ(f.result, FETCH_FAILED);
            EXPECT_NE(f.console.find("Error writing to file: No space left on device"), std::string::npos)
                << f.console;
            strings want = concat({{"open out"}, written(1)});
            want.resize(static_cast<std::size_t>(at) + 1);
            want.push_back("finish done");
            EXPECT_EQ(calls, want);
            EXPECT_EQ(state.script.size(), 0u) << "the article's text was not read past";
        });
    }
}

// A line longer than the link's buffer comes in pieces, each flagged.
TEST(Fetch, ALongLineComesInPiecesThatSayTheLineGoesOn)
{
    nntp_test::isolated([] {
        start();
        serve(1, 1, 1);
        std::string long_line(MAX_LINE + 100, 'x');
        answers["ARTICLE 1"] = "220 1 <1@x> article\r\n" + long_line + "\r\n.\r\n";
        Fetched f = fetch(ONCE, 0);
        EXPECT_EQ(f.result, FETCH_DONE);
        ASSERT_GE(calls.size(), 5u);
        std::string joined;
        for (std::size_t i = 2; i + 2 < calls.size(); i++) {
            std::string piece = calls[i].substr(6);
            bool more = piece.back() == '+';
            EXPECT_EQ(more, i + 3 < calls.size());
            joined += more ? piece.substr(0, piece.size() - 1) : piece;
        }
        EXPECT_EQ(joined, long_line);
    });
}

}  // namespace
