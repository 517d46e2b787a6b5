// The server link against the scripted socket library: line framing over
// every receive pattern, the poll, closed links and NUL bytes, command
// sending, reply status, error reports and the connection steps.
// Each case runs in a child process of its own with the program's text
// console on stdout, so "\r\n" formats show as CR CR LF and puts lines as
// CR LF.
#include "nntp.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fake_tcpip.h"
#include "stops.h"
#include "scripted_support.h"

namespace {

using fake_tcpip::bytes;
using fake_tcpip::closed;
using fake_tcpip::state;
using fake_tcpip::would_block;
using nntp_test::capture;
using nntp_test::expect_report;
using strings = std::vector<std::string>;

// Every case's receive script must fit the link's receives.
const auto &isolated = nntp_test::isolated_scripted;

// The fake's socket handle and the receive length for an empty buffer.
const char *const RECV_EMPTY = "recv 7 1023 0";
const char *const PAUSE = "pause 7 100";
// The first pause of a wait is short: a stream of replies goes on within it.
const char *const FIRST_PAUSE = "pause 7 10";

std::string recv_at(int offset)
{
    return "recv 7 " + std::to_string(MAX_LINE - 1 - offset) + " 0";
}

// Connects through the fake and clears its log, so that a case sees only
// its own calls.
void connected()
{
    fake_tcpip::reset();
    int32_t r = -9;
    std::string out = capture([&] { r = nntp_init("news.example.com", 119); });
    ASSERT_EQ(r, 0) << out;
    state.log.clear();
}

// One call's result, the line it handed out and what it printed.
struct got {
    int32_t result;
    std::string line;
    std::string out;
};

template <typename Result>
got call(Result (*fn)(char *), int32_t line_result)
{
    got g{-9, "", ""};
    char buf[MAX_LINE];
    std::memset(buf, '#', sizeof buf);
    g.out = capture([&] { g.result = fn(buf); });
    if (g.result == line_result) {
        std::size_t n = strnlen(buf, sizeof buf);
        EXPECT_LT(n, sizeof buf) << "line not terminated";
        g.line.assign(buf, n);
    }
    return g;
}

got host_msg()
{
    return call(nntp_get_host_msg, 1);
}

got next_message()
{
    return call(get_next_message, 0);
}

// Script of receives, one per chunk.
void script(const strings &chunks)
{
    for (const std::string &c : chunks)
        state.script.push_back(bytes(c));
}

TEST(Framing, TwoLinesInOneReceiveTakeOneReceive)
{
    isolated([] {
        connected();
        script({"200 ready\r\n211 5 1 5 alt.test\r\n"});
        got a = host_msg();
        EXPECT_EQ(a.result, 1);
        EXPECT_EQ(a.line, "200 ready");
        got b = host_msg();
        EXPECT_EQ(b.result, 1);
        EXPECT_EQ(b.line, "211 5 1 5 alt.test");
        EXPECT_EQ(a.out + b.out, "");
        EXPECT_EQ(state.log, strings({RECV_EMPTY}));

        // Everything handed out: the next receive writes at the start again.
        state.script.push_back(would_block());
        EXPECT_EQ(host_msg().result, 0);
        EXPECT_EQ(state.log, strings({RECV_EMPTY, RECV_EMPTY}));
    });
}

TEST(Framing, UnfinishedLineMovesToTheFrontBeforeTheNextReceive)
{
    isolated([] {
        connected();
        script({"1\r\n22\r\n333 par", "tial\r\n"});
        EXPECT_EQ(host_msg().line, "1");
        EXPECT_EQ(host_msg().line, "22");
        EXPECT_EQ(state.log, strings({RECV_EMPTY}));
        got c = host_msg();
        EXPECT_EQ(c.result, 1);
        EXPECT_EQ(c.line, "333 partial");
        // "333 par" (7 bytes) now starts the buffer, so 1023 - 7 are asked for.
        EXPECT_EQ(state.log, strings({RECV_EMPTY, recv_at(7)}));
        EXPECT_EQ(c.out, "");
    });
}

TEST(Framing, CrAndLfInDifferentReceivesAfterLeftoverBytes)
{
    isolated([] {
        connected();
        script({"100 x\r\n200 status\r", "\n300 y\r\n"});
        EXPECT_EQ(host_msg().line, "100 x");
        got b = host_msg();
        EXPECT_EQ(b.result, 1);
        EXPECT_EQ(b.line, "200 status");
        EXPECT_EQ(host_msg().line, "300 y");
        EXPECT_EQ(state.log, strings({RECV_EMPTY, recv_at(11)}));
        EXPECT_TRUE(state.script.empty());
    });
}

// However the stream is cut into receives, the same lines come out, and
// the buffer is empty afterwards.
TEST(Framing, EverySplitOfTheStreamGivesTheSameLines)
{
    isolated([] {
        const std::string stream = "200 news ready\r\n211 3 1 3 alt.test\r\n.\r\n\r\n";
        const strings lines = {"200 news ready", "211 3 1 3 alt.test", ".", ""};
        std::vector<strings> cuts;
        for (std::size_t k = 1; k < stream.size(); k++)
            cuts.push_back({stream.substr(0, k), stream.substr(k)});
        strings single;
        for (char c : stream)
            single.push_back(std::string(1, c));
        cuts.push_back(single);

        connected();
        for (const strings &chunks : cuts) {
            SCOPED_TRACE("first chunk \"" + chunks[0] + "\" of " + std::to_string(chunks.size()));
            state.log.clear();
            script(chunks);
            strings seen;
            std::string out;
            for (std::size_t i = 0; i < lines.size(); i++) {
                got g = next_message();
                ASSERT_EQ(g.result, 0) << g.out;
                seen.push_back(g.line);
                out += g.out;
            }
            EXPECT_EQ(seen, lines);
            EXPECT_EQ(out, "");
            EXPECT_TRUE(state.script.empty());
            state.script.push_back(would_block());
            EXPECT_EQ(host_msg().result, 0);
            EXPECT_EQ(state.log.back(), RECV_EMPTY);
        }
    });
}

TEST(Framing, LoneCrAndLoneLfStayInTheLine)
{
    const struct {
        std::string data;
        std::string line;
    } cases[] = {
        {"200 a\rb\r\n", "200 a\rb"},
        {"200 a\nb\r\n", "200 a\nb"},
        {"200 a\r\r\n", "200 a\r"},
        {"\r\r\r\n", "\r\r"},
        {"\r\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        isolated([&] {
            connected();
            script({c.data});
            got g = host_msg();
            EXPECT_EQ(g.result, 1);
            EXPECT_EQ(g.line, c.line);
            EXPECT_EQ(g.out, "");
        });
    }
}

TEST(Framing, LongestLineArrivesWholeOrInPieces)
{
    const std::string body(MAX_LINE - 3, 'x');  // 1021 characters
    const std::vector<strings> scripts = {
        {body + "\r\n"},
        {body.substr(0, 400), body.substr(400, 400), body.substr(800) + "\r", "\n"},
        // An earlier line leaves 500 bytes of it behind.
        {"200 ok\r\n" + body.substr(0, 500), body.substr(500) + "\r\n"},
    };
    for (const strings &s : scripts) {
        SCOPED_TRACE(s.size());
        isolated([&] {
            connected();
            script(s);
            std::string out;
            got g{};
            do {
                g = next_message();
                out += g.out;
            } while (g.result == 0 && g.line == "200 ok");
            EXPECT_EQ(g.result, 0);
            EXPECT_EQ(g.line, body);
            EXPECT_EQ(out, "");
            EXPECT_TRUE(state.script.empty());
        });
    }
}

// One character more does not fit a reply line: the call fails, and the
// rest of the line is dropped up to its CR LF as it arrives, so the next
// call hands out the next reply, whether the line ends in the receive that
// filled the buffer, in a later one, or with its CR and LF apart.
TEST(Framing, ReplyLineTooLongIsReportedAndSkipped)
{
    const std::string l1022(MAX_LINE - 2, 'x');
    const std::string l5000(5000, 'y');
    const std::vector<strings> scripts = {
        {l1022 + "\r", "\n211 next\r\n"},
        {"200 ok\r\n" + l1022.substr(0, 1000), l1022.substr(1000) + "\r", "\n211 next\r", "\n"},
        {l5000.substr(0, 1023), l5000.substr(1023, 1023), l5000.substr(2046, 1023),
         l5000.substr(3069, 1023), l5000.substr(4092) + "\r\n211 next\r\n"},
        // The buffer fills with a CR that is no line end, and one that is.
        {l1022 + "\r", "z\r\n211 next\r\n"},
        {std::string(1023, 'w'), "\r", "\n211 next\r\n"},
        // A CR LF elsewhere in the stream, a CR LF split at the seam.
        {l5000.substr(0, 1022) + "\r", "\r", "\n211 next\r\n"},
    };
    for (const strings &s : scripts) {
        SCOPED_TRACE(s.size());
        isolated([&] {
            connected();
            script(s);
            got g = next_message();
            if (g.line == "200 ok")
                g = next_message();
            EXPECT_EQ(g.result, -1);
            EXPECT_EQ(g.out, "Error: buffer overflow on receive.");
            // The link is up, and says why the wait failed.
            EXPECT_TRUE(nntp_link_up());
            EXPECT_TRUE(nntp_reply_overflowed());
            got n = next_message();
            EXPECT_EQ(n.result, 0);
            EXPECT_EQ(n.line, "211 next");
            EXPECT_EQ(n.out, "");
            EXPECT_FALSE(nntp_reply_overflowed());
            EXPECT_TRUE(state.script.empty());
            // Nothing is left of the long line.
            state.script.push_back(would_block());
            EXPECT_EQ(host_msg().result, 0);
            EXPECT_EQ(state.log.back(), RECV_EMPTY);
        });
    }
}

// The head of a reply line too long reaches the caller all the same, so
// that it can tell whether an article's text follows; a command sent, or
// the next wait, forgets the overflow.
TEST(Framing, ReplyLineTooLongHandsOutItsHead)
{
    const std::string head = "220 5 <5@x> " + std::string(MAX_LINE, 'h');
    isolated([&] {
        connected();
        script({head.substr(0, 700), head.substr(700, MAX_LINE - 1 - 700),
                head.substr(MAX_LINE - 1) + "\r\nbody\r\n"});
        char buf[MAX_LINE];
        std::string out = capture([&] { EXPECT_EQ(get_next_message(buf), -1); });
        EXPECT_EQ(out, "Error: buffer overflow on receive.");
        EXPECT_EQ(std::string(buf), head.substr(0, MAX_LINE - 1));
        EXPECT_TRUE(nntp_reply_overflowed());
        capture([&] { EXPECT_EQ(nntp_send_host_msg("NEXT"), 0); });
        EXPECT_FALSE(nntp_reply_overflowed());
        got n = next_message();
        EXPECT_EQ(n.line, "body");
    });
}

// While the rest of a long reply line is awaited, the link neither fails
// again nor hands anything out; a close in the middle of it is reported as
// a close.
TEST(Framing, SkippingALongReplyLineWaitsAndSeesTheClose)
{
    isolated([] {
        connected();
        state.script = {bytes(std::string(1023, 'x')), bytes(std::string(500, 'x')), would_block(),
                        bytes("x\r\n205 bye\r\n"), closed()};
        EXPECT_EQ(next_message().result, -1);
        got w = host_msg();
        EXPECT_EQ(w.result, 0);
        EXPECT_EQ(w.out, "");
        got n = next_message();
        EXPECT_EQ(n.line, "205 bye");
        EXPECT_EQ(n.out, "");
        got c = next_message();
        EXPECT_EQ(c.result, -1);
        EXPECT_EQ(c.out, "Error: connection closed by host.\r\n");
    });
    isolated([] {
        connected();
        state.script = {bytes(std::string(1023, 'x')), bytes("more"), closed()};
        EXPECT_EQ(next_message().result, -1);
        got c = next_message();
        EXPECT_EQ(c.result, -1);
        EXPECT_EQ(c.out, "Error: connection closed by host.\r\n");
    });
}

// One piece of article text: its characters and whether the line goes on.
struct piece {
    std::string text;
    int32_t more;
    bool operator==(const piece &o) const { return text == o.text && more == o.more; }
};

std::ostream &operator<<(std::ostream &os, const piece &p)
{
    return os << "{" << p.text.size() << " chars, more " << p.more << "}";
}

// Article text: a line that fits comes whole; a longer one comes in pieces
// of the full buffer (less a CR that may begin its line end), then its
// last piece, so that the pieces with their line ends are the bytes sent.
TEST(Text, LongLinesComeInPiecesByteForByte)
{
    const std::string x1021(MAX_LINE - 3, 'x');
    const std::string x1022(MAX_LINE - 2, 'x');
    const std::string x1023(MAX_LINE - 1, 'x');
    std::string y5000;
    for (int i = 0; i < 5000; i++)
        y5000 += static_cast<char>('a' + i % 26);
    const struct {
        const char *name;
        strings chunks;
        std::vector<piece> pieces;
    } cases[] = {
        {"short lines", {"Subject: s\r\n\r\n.\r\n"}, {{"Subject: s", 0}, {"", 0}, {".", 0}}},
        {"1021 fits", {x1021 + "\r\n"}, {{x1021, 0}}},
        {"1022: the CR waits", {x1022 + "\r", "\n.\r\n"}, {{x1022, 1}, {"", 0}, {".", 0}}},
        {"1023", {x1023, "\r\n"}, {{x1023, 1}, {"", 0}}},
        {"5000 in receives of any size",
         {y5000.substr(0, 600), y5000.substr(600, 423), y5000.substr(1023, 1023),
          y5000.substr(2046, 1), y5000.substr(2047, 1022), y5000.substr(3069, 1023),
          y5000.substr(4092) + "\r\n.\r\n"},
         {{y5000.substr(0, 1023), 1}, {y5000.substr(1023, 1023), 1},
          {y5000.substr(2046, 1023), 1}, {y5000.substr(3069, 1023), 1},
          {y5000.substr(4092), 0}, {".", 0}}},
        {"a period after a long line",
         {"a\r\n" + x1023.substr(0, 1020), x1023.substr(1020), ".\r\n"},
         {{"a", 0}, {x1023, 1}, {".", 0}}},
        {"a lone CR at the seam stays text",
         {x1022 + "\r", "\rb\r\n"}, {{x1022, 1}, {"\r\rb", 0}}},
        {"NUL in a piece", {std::string(1023, '\0'), "\r\n"},
         {{std::string(1023, ' '), 1}, {"", 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        isolated([&] {
            connected();
            script(c.chunks);
            std::vector<piece> seen;
            for (std::size_t i = 0; i < c.pieces.size(); i++) {
                char buf[MAX_LINE];
                std::memset(buf, '#', sizeof buf);
                int32_t more = -1;
                int32_t r = -9;
                std::string out = capture([&] { r = get_next_text(buf, &more); });
                ASSERT_EQ(r, 0) << out;
                EXPECT_EQ(out, "");
                std::size_t n = strnlen(buf, sizeof buf);
                ASSERT_LT(n, sizeof buf) << "piece not terminated";
                seen.push_back({std::string(buf, n), more});
            }
            EXPECT_EQ(seen, c.pieces);
            EXPECT_TRUE(state.script.empty());
        });
    }
}

TEST(Poll, NothingYetIsSilentAndWaitsTenThenOneHundredMilliseconds)
{
    isolated([] {
        connected();
        state.script = {would_block()};
        got g = host_msg();
        EXPECT_EQ(g.result, 0);
        EXPECT_EQ(g.out, "");
        EXPECT_EQ(state.log, strings({RECV_EMPTY}));

        state.log.clear();
        state.script = {would_block(), would_block(), bytes("200 hi\r\n")};
        got n = next_message();
        EXPECT_EQ(n.result, 0);
        EXPECT_EQ(n.line, "200 hi");
        EXPECT_EQ(n.out, "");
        EXPECT_EQ(state.log, strings({RECV_EMPTY, FIRST_PAUSE, RECV_EMPTY, PAUSE, RECV_EMPTY}));

        // Part of a line, then nothing for a while.
        state.log.clear();
        state.script = {bytes("200 h"), would_block(), bytes("i\r\n")};
        n = next_message();
        EXPECT_EQ(n.line, "200 hi");
        EXPECT_EQ(state.log, strings({RECV_EMPTY, recv_at(5), FIRST_PAUSE, recv_at(5)}));
    });
}

// Lines that arrived before the close are still handed out; then the link
// fails at once on every call, never waiting for data that cannot come.
TEST(Poll, ClosedConnectionFailsAtOnceForGood)
{
    const std::vector<std::deque<fake_tcpip::recv_step>> scripts = {
        {bytes("205 bye\r\n"), closed(), bytes("never\r\n")},
        {bytes("205 bye\r\n300 unfin"), closed(), bytes("ished\r\n")},
        {bytes("205 bye\r"), bytes("\n"), would_block(), closed()},
    };
    for (const auto &s : scripts) {
        SCOPED_TRACE(s.size());
        isolated([&] {
            connected();
            state.script = s;
            got first = next_message();
            EXPECT_EQ(first.result, 0);
            EXPECT_EQ(first.line, "205 bye");
            got g = next_message();
            EXPECT_EQ(g.result, -1);
            EXPECT_EQ(g.out, "Error: connection closed by host.\r\n");
            int receives = state.recv_calls;
            for (int i = 0; i < 3; i++) {
                got again = i % 2 ? host_msg() : next_message();
                EXPECT_EQ(again.result, -1);
                EXPECT_EQ(again.out, "Error: connection closed by host.\r\n");
            }
            EXPECT_EQ(state.recv_calls, receives);
        });
    }
}

// Once a stop signal is noted, a wait that would pause fails at once and
// without a word; lines already arriving are still handed out, and the
// link stays usable (QUIT can still go).
TEST(Poll, StopSignalEndsAWaitNotAStream)
{
    isolated([] {
        connected();
        plat_note_stop(SIGTERM);
        state.script = {bytes("223 1\r\n220 1"), bytes(" article\r\n"), would_block(),
                        bytes("never\r\n")};
        got first = next_message();
        EXPECT_EQ(first.line, "223 1");
        got second = next_message();
        EXPECT_EQ(second.line, "220 1 article");
        state.log.clear();
        got stopped = next_message();
        plat_note_stop(0);
        EXPECT_EQ(stopped.result, -1);
        EXPECT_EQ(stopped.out, "");
        EXPECT_EQ(state.log, strings({RECV_EMPTY}));
        EXPECT_EQ(nntp_send_host_msg("QUIT"), 0);
    });
}

// The idle limit counts the server's silence, as the platform measures it
// (the fake's clock: each pause's milliseconds, started again by bytes):
// a wait that reaches it is reported once and fails, and every later wait
// fails at once, receiving nothing. Bytes that keep coming, however few,
// are never cut off, and 0 never looks at the clock at all.
TEST(Poll, IdleLimitEndsASilenceButNoTrickle)
{
    const auto silence = [](int pauses) {
        std::deque<fake_tcpip::recv_step> s;
        for (int i = 0; i < pauses; i++)
            s.push_back(would_block());
        return s;
    };
    const auto trickle = [&](int pieces, int pauses_between) {
        std::deque<fake_tcpip::recv_step> s;
        for (int i = 0; i < pieces; i++) {
            for (const auto &step : silence(pauses_between))
                s.push_back(step);
            s.push_back(bytes("x"));
        }
        s.push_back(bytes("\r\n"));
        return s;
    };
    const struct {
        const char *name;
        int32_t limit_s;
        std::deque<fake_tcpip::recv_step> script;
        int32_t result;
        std::string line;
        std::string out;
        int pauses;
    } cases[] = {
        // 1 s is a pause of 10 ms and ten of 100 ms: the twelfth receive
        // sees the limit.
        {"silent", 1, silence(12), -1, "", "Error: no reply from host in 1 second.\r\r\n", 11},
        {"silent for two", 2, silence(22), -1, "", "Error: no reply from host in 2 seconds.\r\r\n",
         21},
        {"a byte just in time, again and again", 1, trickle(5, 9), 0, "xxxxx", "", 45},
        {"no limit", 0, trickle(1, 50), 0, "x", "", 50},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        isolated([&] {
            connected();
            nntp_set_idle_limit(c.limit_s);
            EXPECT_EQ(state.silence_limit, c.limit_s * 1000);
            state.log.clear();
            state.script = c.script;
            got g = next_message();
            EXPECT_EQ(g.result, c.result);
            EXPECT_EQ(g.out, c.out);
            EXPECT_EQ(state.pauses, c.pauses);
            bool clock_read = false;
            for (const auto &line : state.log)
                clock_read = clock_read || line == "quiet_ms 7";
            EXPECT_EQ(clock_read, c.limit_s > 0);
            if (c.result == 0) {
                EXPECT_EQ(g.line, c.line);
                return;
            }
            state.script = {bytes("200 late\r\n")};
            int receives = state.recv_calls;
            got again = next_message();
            EXPECT_EQ(again.result, -1);
            EXPECT_EQ(again.out, "");
            EXPECT_EQ(state.recv_calls, receives);
            state.script.clear();
        });
    }
}

// A NUL neither hides a line end nor cuts a line short: it is handed out
// as a space, so a line can never pass for the "." that ends an article.
TEST(Framing, NulBytesBecomeSpaces)
{
    const struct {
        std::vector<std::string> chunks;
        strings lines;
    } cases[] = {
        {{std::string("200 a\0b\r\n", 9)}, {"200 a b"}},
        {{std::string(".\0\r\n.\r\n", 7)}, {". ", "."}},
        {{std::string("\0\0\r\n", 4), std::string("x\0", 2), "\r\n"}, {"  ", "x "}},
        {{std::string("a\0\r", 3), std::string("\n\0b\r\n", 5)}, {"a ", " b"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines[0]);
        isolated([&] {
            connected();
            script(c.chunks);
            strings seen;
            for (std::size_t i = 0; i < c.lines.size(); i++)
                seen.push_back(next_message().line);
            EXPECT_EQ(seen, c.lines);
            EXPECT_TRUE(state.script.empty());
        });
    }
}

// A receive error is reported and fails the call; the data that arrived
// before it stays and is handed out once the line completes.
TEST(Poll, ReceiveErrorIsReportedAndKeepsPendingData)
{
    isolated([] {
        connected();
        state.script = {bytes("200 pa"), fake_tcpip::error(54), bytes("rt\r\n")};
        got g = next_message();
        EXPECT_EQ(g.result, -1);
        expect_report(g.out, "receiving from host", "Host reset; connection dropped.\r\n");
        EXPECT_EQ(state.pauses, 0);
        got n = next_message();
        EXPECT_EQ(n.result, 0);
        EXPECT_EQ(n.line, "200 part");
    });
}

TEST(Send, CommandLeavesAsTextThenCrLf)
{
    const struct {
        const char *text;
        std::vector<int> fail;  // error of each send, 0 = taken
        bool short_send;
        int32_t result;
        strings sent;
    } cases[] = {
        {"", {}, false, 0, {}},
        {"QUIT", {}, false, 0, {"QUIT", "\r\n"}},
        {"GROUP alt.test", {}, false, 0, {"GROUP alt.test", "\r\n"}},
        // A short send is not repeated and is no failure.
        {"NEXT", {}, true, 0, {"NEXT", "\r\n"}},
        // Either send failing fails the command; both are always made.
        {"ARTICLE 5", {32}, false, -1, {"ARTICLE 5", "\r\n"}},
        {"ARTICLE 5", {0, 32}, false, -1, {"ARTICLE 5", "\r\n"}},
        {"ARTICLE 5", {54, 32}, false, -1, {"ARTICLE 5", "\r\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        isolated([&] {
            connected();
            state.send_fail = c.fail;
            state.send_short = c.short_send;
            int32_t r = -9;
            std::string out = capture([&] { r = nntp_send_host_msg(c.text); });
            EXPECT_EQ(r, c.result);
            EXPECT_EQ(state.sent, c.sent);
            EXPECT_EQ(out, "");
            strings expected_log;
            for (const std::string &s : c.sent)
                expected_log.push_back("send 7 " + std::to_string(s.size()) + " 0");
            EXPECT_EQ(state.log, expected_log);
        });
    }
}

// Lines sent between nntp_hold and nntp_flush leave in one send, in order;
// a line that would not fit in the collection (4096 bytes) sends what was
// collected first; a failed send of the batch fails the flush.
TEST(Send, HeldLinesLeaveTogether)
{
    auto times = [](const std::string &line, int n) {
        std::string all;
        for (int i = 0; i < n; i++)
            all += line;
        return all;
    };
    const std::vector<std::string> many(700, "NEXT");
    const struct {
        const char *name;
        std::vector<std::string> lines;
        std::vector<int> fail;
        int32_t flushed;
        strings sent;
    } cases[] = {
        {"a window's pairs", {"NEXT", "ARTICLE", "NEXT"}, {}, 0, {"NEXT\r\nARTICLE\r\nNEXT\r\n"}},
        {"nothing held", {}, {}, 0, {}},
        {"more than the collection holds", many, {}, 0,
         {times("NEXT\r\n", 682), times("NEXT\r\n", 18)}},
        {"the batch's send fails", {"NEXT", "ARTICLE"}, {32}, -1, {"NEXT\r\nARTICLE\r\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        isolated([&] {
            connected();
            state.send_fail = c.fail;
            nntp_hold();
            for (const std::string &line : c.lines)
                nntp_send_host_msg(line.c_str());
            EXPECT_EQ(nntp_flush(), c.flushed);
            EXPECT_EQ(state.sent, c.sent);
            // Collecting ends with the flush: the next line leaves at once.
            state.send_fail.clear();
            state.sent.clear();
            EXPECT_EQ(nntp_send_host_msg("QUIT"), 0);
            EXPECT_EQ(state.sent, strings({"QUIT", "\r\n"}));
        });
    }
}

// nntp_command: the line leaves, then its reply is waited for; after a
// failed send nothing is read, so no reply meant for another command is
// taken.
TEST(Send, CommandThenItsReply)
{
    const struct {
        const char *name;
        std::vector<int> fail;
        strings replies;
        LinkResult result;
        const char *reply;
        int recv_calls;
        const char *out;
    } cases[] = {
        {"answered", {}, {"215 list follows\r\n"}, LINK_OK, "215 list follows", 1, ""},
        {"the send fails", {32}, {"215 list follows\r\n"}, LINK_FAILED, "", 0, ""},
        {"the server closes", {}, {}, LINK_FAILED, "", 1, "Error: connection closed by host.\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        isolated([&] {
            connected();
            state.send_fail = c.fail;
            script(c.replies);
            if (c.replies.empty())
                state.script.push_back(closed());
            char reply[MAX_LINE] = "";
            LinkResult r = LINK_OK;
            std::string out = capture([&] { r = nntp_command("LIST ACTIVE", reply); });
            EXPECT_EQ(r, c.result);
            EXPECT_EQ(state.sent, strings({"LIST ACTIVE", "\r\n"}));
            EXPECT_EQ(state.recv_calls, c.recv_calls);
            if (c.result == LINK_OK) {
                EXPECT_STREQ(reply, c.reply);
            }
            EXPECT_EQ(out, c.out);
        });
    }
}

TEST(Status, CheckResultJudgesTheLeadingNumber)
{
    const struct {
        const char *line;
        int32_t result;
        int32_t status;
        const char *out;
    } cases[] = {
        {"211 3 1 3 alt.test", 1, 211, ""},
        {"399 fine", 1, 399, ""},
        {"400 service discontinued", 0, 400, "Error: 400 service discontinued\r\r\n"},
        {"421 no next article", 0, 421, ""},
        {"502 access denied", 0, 502, "Error: 502 access denied\r\r\n"},
        {"4210 not 421", 0, 4210, "Error: 4210 not 421\r\r\n"},
        {"no number here", 1, 0, ""},
        {"", 1, 0, ""},
        {"-500 negative", 1, -500, ""},
        {"  \t423 spaced", 0, 423, "Error:   \t423 spaced\r\r\n"},
        {"+480x", 0, 480, "Error: +480x\r\r\n"},
        {"99999999999 huge", 0, 2147483647, "Error: 99999999999 huge\r\r\n"},
        {"-99999999999 tiny", 1, -2147483647 - 1, ""},
    };
    isolated([&] {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.line);
            int32_t status = 12345;
            int32_t r = -9;
            std::string out = capture([&] { r = check_result(c.line, &status); });
            EXPECT_EQ(r, c.result);
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(out, c.out);

            out = capture([&] { r = check_result(c.line, nullptr); });
            EXPECT_EQ(r, c.result);
            EXPECT_EQ(out, c.out);
        }
    });
}

// What reaches the console of the server's text: every control a terminal
// acts on, 7-bit, 8-bit or UTF-8-encoded, is one "?"; text is untouched.
TEST(Console, PrintableShowsEveryControlAsOneQuestionMark)
{
    const struct {
        const char *in;
        const char *shown;
    } cases[] = {
        {"200 plain text", "200 plain text"},
        {"tab\tstays", "tab\tstays"},
        {"\x1b[2J\x07\x7f", "?[2J??"},
        // C1 as raw bytes: CSI, OSC, the ends of the range.
        {"a\x9b" "31mred", "a?31mred"},
        {"\x80\x9d\x9f", "???"},
        // C1 as UTF-8: U+009B, U+009D, U+0080, U+009F.
        {"a\xc2\x9b" "31m", "a?31m"},
        {"\xc2\x9d" "0;t\xc2\x9c", "?0;t?"},
        {"\xc2\x80\xc2\x9f", "??"},
        // Other UTF-8 passes whole, even where its continuation bytes lie in
        // 0x80-0x9F: U+00A0, U+00E9, U+20AC, U+0800, U+FFFD, U+1F600.
        {"\xc2\xa0\xc3\xa9 \xe2\x82\xac", "\xc2\xa0\xc3\xa9 \xe2\x82\xac"},
        {"\xe0\xa0\x80\xef\xbf\xbd\xf0\x9f\x98\x80", "\xe0\xa0\x80\xef\xbf\xbd\xf0\x9f\x98\x80"},
        // Not UTF-8: the lead byte stays as any 8-bit byte, its C1 bytes go.
        {"\xe2\x82x", "\xe2?x"},
        {"\xe2\x82", "\xe2?"},
        {"\xc0\x9b", "\xc0?"},
        {"\xe0\x82\x9b", "\xe0??"},
        {"\xed\xa0\x80", "\xed\xa0?"},
        {"\xf4\x90\x80\x80", "\xf4???"},
        {"\xf0\x9f\x98 \xf0\x9f\xa0", "\xf0?? \xf0?\xa0"},
        {"\xc2", "\xc2"},
        // Latin-1 text outside the C1 range passes as before.
        {"caf\xe9 \xa0\xff", "caf\xe9 \xa0\xff"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(std::string(printable(c.in)), c.shown);
    }
    // The longest line fits, with a character at its very end.
    std::string longest(MAX_LINE - 3, 'x');
    longest += "\xc3\xa9";
    EXPECT_EQ(std::string(printable(longest.c_str())), longest);
}

TEST(Report, SpewErrorPrintsHeadAndTableText)
{
    const char *const texts[] = {
        "Operation would block.",
        "Operation in progress.",
        "Operation already in progress.",
        "Invalid socket.",
        "Destination address required.",
        "Message too long.",
        "Wrong protocol for socket.",
        "Protocol not available.",
        "Protocol not supported.",
        "Socket type not supported.",
        "Operation not supported.",
        "Protocol family not supported.",
        "Address family not supported.",
        "Address already in use.",
        "Cannot assign address.",
        "Network down.",
        "Network unreachable.",
        "Network reset; connection dropped.",
        "Connection aborted.",
        "Host reset; connection dropped.",
        "No buffer space available.",
        "Socket already connected.",
        "Socket not connected.",
        "Socket has been shutdown.",
        "Too many refrences.",
        "Connection timed out.",
        "Connection refused.",
        "Too many levels of symbolic links.",
        "File name too long.",
        "Host is down.",
        "Host is unreachable.",
        "Directory is not empty.",
    };
    isolated([&] {
        const std::string head = "Network error connecting (gathrix\\nntp.cpp @ 123): ";
        for (int err = 35; err <= 66; err++) {
            state.error = err;
            std::string out = capture([] { spew_error("connecting", "gathrix\\nntp.cpp", 123); });
            EXPECT_EQ(out, head + texts[err - 35] + "\r\n") << err;
        }
        const int unknown[] = {34, 67, 0, -1, 32};
        for (int err : unknown) {
            state.error = err;
            std::string out = capture([] { spew_error("connecting", "gathrix\\nntp.cpp", 123); });
            EXPECT_EQ(out, head + "Unknown error " + std::to_string(err) + "\r\r\n");
        }
        state.error = 61;
        std::string out = capture([] { spew_error("receiving from host", "a.cpp", -7); });
        EXPECT_EQ(out, "Network error receiving from host (a.cpp @ -7): Connection refused.\r\n");
    });
}

// Connecting step by step: what is called in which order, what is printed,
// and what is returned when a step fails. However many of the host's
// addresses are tried, there is one line for the attempt and one for the
// connection, and a failure is reported with the last address's error.
TEST(Connect, StepsOutputAndResults)
{
    using fake_tcpip::state_t;
    const std::string attempt = "Attempting to connect to official.example.com (119)\r\r\n";
    const std::string connected_line = "Connected to official.example.com\r\r\n";
    const strings setup = {"lookup news.example.com", "sock_init", "connect_host 119"};
    struct step_case {
        const char *name;
        void (*arrange)();
        int32_t result;
        std::string out;    // printed before any report
        const char *step;   // the reported step, or null
        const char *text;   // its error text
        int tried;          // addresses tried
        strings log;
    };
    const step_case cases[] = {
        {"connected", [] {}, 0, attempt + connected_line, nullptr, nullptr, 1,
         {setup[0], setup[1], setup[2], "ioctl 7 0x667e 4"}},
        {"refused, unreachable, then answering", [] { state.addr_results = {61, 65, 0, 61}; }, 0,
         attempt + connected_line, nullptr, nullptr, 3,
         {setup[0], setup[1], setup[2], "ioctl 7 0x667e 4"}},
        {"unknown host", [] { state.host_found = false; }, -1,
         "Could not locate host news.example.com\r\r\n", nullptr, nullptr, 0, {setup[0]}},
        {"library", [] { state.sock_init_result = 1, state.fail_error = 50; }, -1, attempt,
         "initializing socket API", "Network down.\r\n", 0, {setup[0], setup[1]}},
        {"no socket", [] { state.addr_results = {state_t::NO_SOCKET}, state.fail_error = 55; }, -1,
         attempt, "opening local socket", "No buffer space available.\r\n", 1, setup},
        {"refused", [] { state.addr_results = {61}; }, -2, attempt, "connecting",
         "Connection refused.\r\n", 1, setup},
        {"every address failing: the last one's error",
         [] { state.addr_results = {61, state_t::NO_SOCKET, 60}; }, -2, attempt, "connecting",
         "Connection timed out.\r\n", 3, setup},
        {"the last address without a socket",
         [] { state.addr_results = {61, state_t::NO_SOCKET}, state.fail_error = 47; }, -1,
         attempt, "opening local socket", "Address family not supported.\r\n", 2, setup},
        {"blocking", [] { state.ioctl_result = -1, state.fail_error = 45; }, -3,
         attempt + connected_line, "placing socket in non-blocking mode",
         "Operation not supported.\r\n", 1,
         {setup[0], setup[1], setup[2], "ioctl 7 0x667e 4", "soclose 7"}},
    };
    for (const step_case &c : cases) {
        SCOPED_TRACE(c.name);
        isolated([&] {
            fake_tcpip::reset();
            c.arrange();
            int32_t r = -9;
            std::string out = capture([&] { r = nntp_init("news.example.com", 119); });
            EXPECT_EQ(r, c.result);
            EXPECT_EQ(state.log, c.log);
            EXPECT_EQ(state.tried, c.tried);
            ASSERT_EQ(out.substr(0, c.out.size()), c.out) << out;
            if (c.step)
                expect_report(out.substr(c.out.size()), c.step, c.text);
            else
                EXPECT_EQ(out, c.out);
        });
    }
}

TEST(Connect, PortIsTheLowSixteenBitsAndTheSocketIsUsedToTheEnd)
{
    isolated([] {
        fake_tcpip::reset();
        state.socket_result = 300;
        int32_t r = -9;
        std::string out = capture([&] { r = nntp_init("news.example.com", 0x10000 + 563); });
        EXPECT_EQ(r, 0);
        EXPECT_EQ(out, "Attempting to connect to official.example.com (66099)\r\r\n"
                       "Connected to official.example.com\r\r\n");
        EXPECT_EQ(state.connect_port, 563);
        EXPECT_EQ(state.ioctl_value, 1);
        EXPECT_EQ(state.log.back(), "ioctl 300 0x667e 4");

        // The link uses that socket from now on, and closes it at the end.
        state.log.clear();
        state.script = {bytes("200 hi\r\n")};
        EXPECT_EQ(next_message().line, "200 hi");
        EXPECT_EQ(nntp_send_host_msg("QUIT"), 0);
        nntp_quit();
        EXPECT_EQ(state.log,
                  strings({"recv 300 1023 0", "send 300 4 0", "send 300 2 0", "soclose 300"}));
    });
}

}  // namespace

namespace {

// Over TLS the handshake comes after the connection and before the switch
// to non-blocking mode, for the name as given (not the official one); a
// failed handshake is named, the socket closed, and the result is -2.
TEST(Connect, TlsHandshakeBetweenConnectAndNonBlockingMode)
{
    const std::string head = "Attempting to connect to official.example.com (563)\r\r\n"
                             "Connected to official.example.com\r\r\n";
    const strings setup = {"lookup news.example.com", "sock_init", "connect_host 563",
                           "tls_start 7 news.example.com"};
    const struct {
        const char *name;
        int tls_result;
        int32_t result;
        std::string out;
        const char *last;
    } cases[] = {
        {"verified", 0, 0, head, "ioctl 7 0x667e 4"},
        {"refused", -1, -2, head + "TLS handshake with news.example.com failed: scripted failure\r\r\n",
         "soclose 7"},
        {"silent", -2, -2, head + "Error: no reply from host in 30 seconds.\r\r\n", "soclose 7"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        isolated([&] {
            nntp_set_idle_limit(30);
            fake_tcpip::reset();
            state.tls_result = c.tls_result;
            int32_t r = -9;
            std::string out = capture([&] { r = nntp_init("news.example.com", 563, true); });
            EXPECT_EQ(r, c.result);
            EXPECT_EQ(out, c.out);
            strings want = setup;
            want.push_back(c.last);
            EXPECT_EQ(state.log, want);
        });
    }
}

}  // namespace

namespace {

// A layer is put on right after the line that announced it: what the
// buffer holds past that line goes down to it, in order, and the next
// receive starts an empty buffer; a refusal is reported and leaves the
// buffer as it was.
TEST(Layer, PushHandsTheBytesPastTheLineDown)
{
    static const tcpip::layer_ops ops = {};
    const struct {
        const char *name;
        strings chunks;
        int push_result;
        int32_t result;
        std::string early;
        const char *report;  // the error text, or null
    } cases[] = {
        {"nothing past the line", {"206 go\r\n"}, 0, 0, "", nullptr},
        {"bytes past the line", {std::string("206 go\r\nx\r\0\xff y", 14)}, 0, 0,
         std::string("x\r\0\xff y", 6), nullptr},
        {"after a moved line", {"1\r\n206 g", "o\r\nabc"}, 0, 0, "abc", nullptr},
        {"refused", {"206 go\r\nabc"}, -1, -1, "abc", "Connection aborted.\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        isolated([&] {
            connected();
            script(c.chunks);
            got g{};
            do
                g = next_message();
            while (g.line == "1");
            ASSERT_EQ(g.line, "206 go");
            state.push_result = c.push_result;
            state.fail_error = 53;
            state.log.clear();
            int32_t r = -9;
            std::string out = capture([&] { r = nntp_push_layer(&ops, nullptr); });
            EXPECT_EQ(r, c.result);
            EXPECT_EQ(state.log, strings({"push_layer 7 " + std::to_string(c.early.size())}));
            EXPECT_EQ(state.pushed_ops, std::vector<const tcpip::layer_ops *>({&ops}));
            EXPECT_EQ(state.pushed_early, strings({c.early}));
            if (c.report)
                expect_report(out, "adding a connection layer", c.report);
            else
                EXPECT_EQ(out, "");

            // Taken: the next receive writes at the start of an empty
            // buffer. Refused: the bytes are still the link's.
            state.log.clear();
            state.script = {bytes("\r\n")};
            got n = host_msg();
            EXPECT_EQ(n.line, c.report ? c.early : "");
            int held = c.report ? static_cast<int>(c.early.size()) : 0;
            EXPECT_EQ(state.log.front(), recv_at(held));
        });
    }
}

}  // namespace

namespace {

// A connection given up after it was lost: its socket closed, nothing of
// it left (a line begun, the close seen, a silence reached), the idle limit
// kept; the next connection starts as the first did.
TEST(Reconnect, DropForgetsTheConnectionButNotTheIdleLimit)
{
    const std::vector<std::deque<fake_tcpip::recv_step>> lost = {
        {bytes("200 half a li"), closed()},
        {bytes("200 half a li"), would_block(), would_block(), would_block(), would_block(),
         would_block(), would_block(), would_block(), would_block(), would_block(),
         would_block(), would_block(), would_block()},
    };
    for (const auto &s : lost) {
        SCOPED_TRACE(s.size());
        isolated([&] {
            connected();
            nntp_set_idle_limit(1);
            state.script = s;
            EXPECT_EQ(next_message().result, -1);
            EXPECT_FALSE(nntp_link_up());
            state.log.clear();
            nntp_drop();
            EXPECT_EQ(state.log, strings({"soclose 7"}));
            EXPECT_TRUE(nntp_link_up());
            std::string out = capture([] { EXPECT_EQ(nntp_init("news.example.com", 119), 0); });
            state.script = {bytes("200 again\r\n")};
            got g = next_message();
            EXPECT_EQ(g.result, 0);
            EXPECT_EQ(g.line, "200 again");
            // The limit still holds on the new connection.
            for (int i = 0; i < 12; i++)
                state.script.push_back(would_block());
            EXPECT_EQ(next_message().out, "Error: no reply from host in 1 second.\r\r\n");
        });
    }
}

// The wait between sessions: in steps of 100 ms, and none at all once a
// stop signal is noted.
TEST(Reconnect, PauseBetweenSessionsEndsAtAStopSignal)
{
    isolated([] {
        fake_tcpip::reset();
        EXPECT_TRUE(nntp_pause_ms(250));
        EXPECT_EQ(state.log, strings({"pause -1 100", "pause -1 100", "pause -1 50"}));
        state.log.clear();
        plat_note_stop(SIGTERM);
        EXPECT_FALSE(nntp_pause_ms(1000));
        plat_note_stop(0);
        EXPECT_EQ(state.log, strings({}));
    });
}

}  // namespace
