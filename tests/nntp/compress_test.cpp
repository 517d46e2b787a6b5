// The server link over the compression layer (the socket library's own),
// against the scripted socket library: the server's side of each case is
// deflated here and cut into the receives the case needs; what the link
// sends is read back from the bytes that reached the network.
#include "nntp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

#include "fake_tcpip.h"
#include "server_deflate.h"
#include "scripted_support.h"

namespace {

using fake_tcpip::bytes;
using fake_tcpip::closed;
using fake_tcpip::state;
using fake_tcpip::would_block;
using nntp_test::capture;
using nntp_test::expect_report;
using nntp_test::isolated_scripted;
using strings = std::vector<std::string>;

const std::string CLOSED_TEXT = "Error: connection closed by host.\r\n";
const std::string ABORTED_TEXT = "Connection aborted.\r\n";

using Packer = fake_tcpip::ServerDeflate;

// The plain text of a raw deflate stream, as far as it goes; *ok is false
// when it does not decompress.
std::string unpack(const std::string &packed, bool *ok)
{
    z_stream z;
    std::memset(&z, 0, sizeof z);
    inflateInit2(&z, -15);
    std::string out;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    unsigned char chunk[4096];
    int r = Z_OK;
    do {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        r = inflate(&z, Z_SYNC_FLUSH);
        out.append(reinterpret_cast<char *>(chunk), sizeof chunk - z.avail_out);
    } while (r == Z_OK && (z.avail_out == 0 || z.avail_in > 0));
    *ok = r == Z_OK || r == Z_BUF_ERROR;
    inflateEnd(&z);
    return out;
}

// Connects through the fake, with layers really put on.
void connected()
{
    fake_tcpip::reset();
    state.layers_on = true;
    int32_t r = -9;
    std::string out = capture([&] { r = nntp_init("news.example.com", 119); });
    ASSERT_EQ(r, 0) << out;
    state.log.clear();
}

// Reads the 206 line (the script must hold it first) and puts the
// compression on after it.
void compressed()
{
    char line[MAX_LINE];
    std::string out = capture([&] {
        ASSERT_EQ(nntp_compress_prepare(), 0);
        ASSERT_EQ(get_next_message(line), 0);
        ASSERT_STREQ(line, "206 compression active");
        ASSERT_EQ(nntp_compress_start(), 0);
    });
    EXPECT_EQ(out, "");
}

// Every line the link hands out until it fails, and what it printed.
struct reading {
    strings lines;
    std::string out;
};

reading read_until_failure(LinkResult (*fn)(char *))
{
    reading r;
    char line[MAX_LINE];
    r.out = capture([&] {
        while (fn(line) == 0)
            r.lines.push_back(line);
    });
    return r;
}

const char *const COMPRESS_OK = "206 compression active\r\n";

// The server's replies after 206, deflated and cut into receives in the
// ways a network may cut them; each way must give the same lines, and
// then the end of the connection.
TEST(Compressed, EveryCutOfTheStreamGivesTheSameLines)
{
    const std::string plain = "211 3 1 3 g.one\r\n220 1 <1@x> article\r\nPath: a\r\n\r\n"
                              "body\r\n.\r\n223 2 <2@x> next\r\n";
    const strings want = {"211 3 1 3 g.one", "220 1 <1@x> article", "Path: a", "",
                          "body", ".", "223 2 <2@x> next"};
    Packer once;
    const std::string block = once.pack(plain);
    struct way {
        const char *name;
        std::vector<std::string> receives;  // after the 206 line's receive
        bool with_206;                      // the first receive also holds the 206 line
    };
    std::vector<way> ways;
    // Several replies in one block, arriving with the 206 line.
    ways.push_back({"with the 206 line", {}, true});
    // One block cut at every byte.
    for (std::size_t k = 1; k < block.size(); k++)
        ways.push_back({"block cut", {block.substr(0, k), block.substr(k)}, false});
    // Every reply a block of its own, all in one receive; a byte at a time.
    {
        Packer each;
        std::string joined;
        std::size_t from = 0;
        for (std::size_t at; (at = plain.find("\r\n", from)) != std::string::npos; from = at + 2)
            joined += each.pack(plain.substr(from, at + 2 - from));
        ways.push_back({"a block per line", {joined}, false});
        way single{"a byte per receive", {}, false};
        for (char c : joined)
            single.receives.push_back(std::string(1, c));
        ways.push_back(single);
    }
    for (const way &w : ways) {
        SCOPED_TRACE(w.name);
        isolated_scripted([&] {
            connected();
            if (w.with_206) {
                state.script.push_back(bytes(COMPRESS_OK + block));
            } else {
                state.script.push_back(bytes(COMPRESS_OK));
                for (const std::string &r : w.receives) {
                    state.script.push_back(would_block());
                    state.script.push_back(bytes(r));
                }
            }
            state.script.push_back(closed());
            compressed();
            reading got = read_until_failure(get_next_message);
            EXPECT_EQ(got.lines, want);
            EXPECT_EQ(got.out, CLOSED_TEXT);
        });
    }
}

// A command and its line end go down as one flushed piece of the stream,
// so it leaves at once and the server can decompress it whole.
TEST(Compressed, EachCommandLeavesFlushed)
{
    isolated_scripted([] {
        connected();
        state.script.push_back(bytes(COMPRESS_OK));
        compressed();
        const strings commands = {"GROUP g.one", "ARTICLE 7", "NEXT", "QUIT"};
        std::string wanted;
        for (const std::string &c : commands) {
            std::size_t before = state.wire.size();
            ASSERT_EQ(nntp_send_host_msg(c.c_str()), 0);
            wanted += c + "\r\n";
            // A flush ends in an empty stored block: 00 00 FF FF.
            ASSERT_GT(state.wire.size(), before + 4);
            EXPECT_EQ(state.wire.substr(state.wire.size() - 4), std::string("\0\0\xff\xff", 4));
            bool ok = false;
            EXPECT_EQ(unpack(state.wire, &ok), wanted);
            EXPECT_TRUE(ok);
        }
        // The link's own view of what it sent is the plain text.
        std::string handed;
        for (const std::string &s : state.sent)
            handed += s;
        EXPECT_EQ(handed, wanted);
    });
}

// A stream that stops decompressing loses the link: the lines before the
// fault come out, then one report, and from then on every receive and
// every send fails at once without touching the network.
TEST(Compressed, CorruptStreamLosesTheLinkForGood)
{
    const struct {
        const char *name;
        std::string garbage;
    } faults[] = {
        {"bytes that are no deflate", std::string("\xff\xfe\xfd\xfc junk", 9)},
        {"a reserved block type", std::string("\x07\x00\x00", 3)},
        {"a stored block whose length check fails", std::string("\x00\x05\x00\x00\x00", 5)},
    };
    for (const auto &f : faults) {
        SCOPED_TRACE(f.name);
        isolated_scripted([&] {
            connected();
            Packer server;
            state.script.push_back(bytes(COMPRESS_OK + server.pack("211 1 1 1 g\r\n")));
            state.script.push_back(bytes(server.pack("223 1 <1@x>\r\n") + f.garbage));
            compressed();
            reading got = read_until_failure(get_next_message);
            EXPECT_EQ(got.lines, strings({"211 1 1 1 g", "223 1 <1@x>"}));
            expect_report(got.out, "receiving from host", ABORTED_TEXT);
            EXPECT_TRUE(state.script.empty());

            std::size_t wire_before = state.wire.size();
            int calls_before = state.recv_calls;
            reading again = read_until_failure(get_next_message);
            EXPECT_TRUE(again.lines.empty());
            expect_report(again.out, "receiving from host", ABORTED_TEXT);
            EXPECT_EQ(state.recv_calls, calls_before + 1);
            EXPECT_EQ(nntp_send_host_msg("QUIT"), -1);
            EXPECT_EQ(state.wire.size(), wire_before);
        });
    }
}

// A stream cut off inside a block ends as the connection does: the lines
// whose bytes came whole are handed out in order, the rest is lost, and
// the link stays closed.
TEST(Compressed, StreamEndingMidBlockIsTheEndOfTheConnection)
{
    Packer server;
    const std::string first = server.pack("211 1 1 1 g\r\n");
    strings replies;
    std::string text;
    for (int i = 1; i <= 300; i++) {
        replies.push_back("223 " + std::to_string(i * 7919 % 10007) + " <" + std::to_string(i) + "@x>");
        text += replies.back() + "\r\n";
    }
    const std::string second = server.pack(text);
    const struct {
        std::size_t keep;  // bytes of the second block that arrive
        bool some_lost;
    } cuts[] = {{1, true}, {second.size() / 2, true}, {second.size() - 5, false}};
    for (const auto &cut : cuts) {
        SCOPED_TRACE(cut.keep);
        isolated_scripted([&] {
            connected();
            state.script.push_back(bytes(COMPRESS_OK + first));
            state.script.push_back(bytes(second.substr(0, cut.keep)));
            state.script.push_back(closed());
            compressed();
            reading got = read_until_failure(get_next_message);
            ASSERT_FALSE(got.lines.empty());
            EXPECT_EQ(got.lines.front(), "211 1 1 1 g");
            ASSERT_LE(got.lines.size(), replies.size() + 1);
            if (cut.some_lost) {
                EXPECT_LT(got.lines.size(), replies.size() + 1);
            }
            for (std::size_t i = 1; i < got.lines.size(); i++)
                EXPECT_EQ(got.lines[i], replies[i - 1]);
            EXPECT_EQ(got.out, CLOSED_TEXT);
            int calls_before = state.recv_calls;
            reading again = read_until_failure(get_next_message);
            EXPECT_EQ(again.out, CLOSED_TEXT);
            EXPECT_EQ(state.recv_calls, calls_before);
        });
    }
}

constexpr std::size_t HUGE_LINE = 8u << 20;

TEST(Compressed, StreamThatInflatesFarStaysInTheLinksBuffer)
{
    isolated_scripted([] {
        connected();
        Packer server;
        std::string packed = server.pack(std::string(HUGE_LINE, 'z'), Z_NO_FLUSH);
        packed += server.pack("\r\n.\r\n");
        ASSERT_LT(packed.size(), 16384u);
        state.script.push_back(bytes(COMPRESS_OK));
        state.script.push_back(bytes(packed));
        state.script.push_back(closed());
        compressed();
        std::size_t total = 0;
        int pieces = 0;
        char piece[MAX_LINE];
        int32_t more = 1;
        std::string out = capture([&] {
            while (more) {
                ASSERT_EQ(get_next_text(piece, &more), 0);
                std::size_t n = std::strlen(piece);
                ASSERT_LE(n, static_cast<std::size_t>(MAX_LINE - 1));
                ASSERT_EQ(std::string(piece).find_first_not_of('z'), std::string::npos);
                total += n;
                pieces++;
            }
            ASSERT_EQ(get_next_text(piece, &more), 0);
            EXPECT_STREQ(piece, ".");
        });
        EXPECT_EQ(out, "");
        EXPECT_EQ(total, HUGE_LINE);
        EXPECT_GE(pieces, static_cast<int>(HUGE_LINE / (MAX_LINE - 1)));
    });
}

// A layer that could not be put on is given up, and the link reads on in
// plain text; so does one that was set up and never put on.
TEST(Compressed, LayerNotPutOnLeavesThePlainLink)
{
    for (bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "push refused" : "cancelled");
        isolated_scripted([&] {
            connected();
            state.script.push_back(bytes("403 not now\r\n211 1 1 1 g\r\n"));
            state.script.push_back(closed());
            char line[MAX_LINE];
            std::string out = capture([&] {
                ASSERT_EQ(nntp_compress_prepare(), 0);
                ASSERT_EQ(get_next_message(line), 0);
                if (refused) {
                    state.push_result = -1;
                    state.fail_error = 59;
                    EXPECT_EQ(nntp_compress_start(), -1);
                } else {
                    nntp_compress_cancel();
                }
            });
            if (refused)
                expect_report(out, "adding a connection layer", "Too many refrences.\r\n");
            else
                EXPECT_EQ(out, "");
            reading got = read_until_failure(get_next_message);
            EXPECT_EQ(got.lines, strings({"211 1 1 1 g"}));
            // The state was given back: compression can be set up again.
            capture([&] { EXPECT_EQ(nntp_compress_prepare(), 0); });
            nntp_compress_cancel();
        });
    }
}

}  // namespace
