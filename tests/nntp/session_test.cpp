// The link's connection steps that bound or end connecting, and a layer
// with a handshake, against the scripted socket library. Each case runs in
// a child process of its own (see nntp_test.cpp).
#include "nntp.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "fake_tcpip.h"
#include "scripted_support.h"
#include "stops.h"

namespace {

using fake_tcpip::bytes;
using fake_tcpip::state;
using fake_tcpip::would_block;
using nntp_test::capture;
using strings = std::vector<std::string>;

const auto &isolated = nntp_test::isolated_scripted;

const std::string ATTEMPT = "Attempting to connect to official.example.com (119)\r\r\n";
const std::string CONNECTED = "Connected to official.example.com\r\r\n";

// Connects the link through a fresh fake. false when it failed.
bool connected()
{
    fake_tcpip::reset();
    int32_t r = -9;
    capture([&] { r = nntp_init("news.example.com", 119); });
    return r == 0;
}

// More addresses than are tried are named once; a stop signal ends
// connecting without a report, whichever step it ends.
TEST(Session, AddressesNotTriedAndAStopWhileConnecting)
{
    const struct {
        const char *name;
        int addresses;    // all answering but the ones that fail
        int fail_error;   // what a failed connect gives (0: the first answers)
        bool stop;
        bool tls;
        int tls_result;
        int32_t result;
        std::string out;
    } cases[] = {
        {"sixteen", 16, 0, false, false, 0, 0, ATTEMPT + CONNECTED},
        {"seventeen", 17, 0, false, false, 0, 0,
         ATTEMPT + "official.example.com has 17 addresses; only the first 16 are tried.\r\r\n" +
             CONNECTED},
        {"stop ends the connect", 1, 4, true, false, 0, -2, ATTEMPT},
        {"a connect that times out is reported", 1, 60, false, false, 0, -2, ""},
        {"stop ends the handshake", 1, 0, true, true, -1, -2,
         "Attempting to connect to official.example.com (119)\r\r\n" + CONNECTED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        isolated([&] {
            fake_tcpip::reset();
            state.addr_results.assign(static_cast<std::size_t>(c.addresses), c.fail_error);
            state.tls_result = c.tls_result;
            if (c.stop)
                plat_note_stop(SIGINT);
            int32_t r = -9;
            std::string out = capture([&] { r = nntp_init("news.example.com", 119, c.tls); });
            EXPECT_EQ(r, c.result);
            if (c.out.empty())
                EXPECT_NE(out.find("Network error connecting"), std::string::npos) << out;
            else
                EXPECT_EQ(out, c.out);
        });
    }
}

// A send that waited for room until the idle limit passed is reported as
// a silent receive is, once, and the next wait fails without a word; a
// send failing for another reason says nothing itself.
TEST(Session, SendStuckForTheIdleLimitIsReportedAsSilence)
{
    const struct {
        const char *name;
        long quiet;
        std::string out;
    } cases[] = {
        {"quiet for the limit", 2000, "Error: no reply from host in 2 seconds.\r\r\n"},
        {"not quiet", 100, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        isolated([&] {
            ASSERT_TRUE(connected());
            int32_t r = -9;
            nntp_set_idle_limit(2);
            state.send_fail = {60, 60};
            state.quiet = c.quiet;
            std::string out = capture([&] { r = nntp_send_host_msg("GROUP a.b"); });
            EXPECT_EQ(r, -1);
            EXPECT_EQ(out, c.out);
            if (c.quiet >= 2000) {
                char buf[MAX_LINE];
                state.script = {bytes("211 1 1 1 a.b\r\n")};
                out = capture([&] { r = get_next_message(buf); });
                EXPECT_EQ(r, -1);
                EXPECT_EQ(out, "");
                state.script.clear();
            }
        });
    }
}

// A test layer whose handshake sends "HELLO" and waits for a line, read a
// byte at a time: "OK" finishes it, anything else fails it. Afterwards it
// passes bytes through.
int hello_send(void *, const tcpip::layer_at *at, const char *buf, int len, bool more)
{
    return tcpip::send_below(at, buf, len, more);
}

int hello_recv(void *, const tcpip::layer_at *at, char *buf, int len)
{
    return tcpip::recv_below(at, buf, len);
}

std::size_t hello_buffered(const void *)
{
    return 0;
}

void hello_close(void *self, const tcpip::layer_at *)
{
    *static_cast<bool *>(self) = true;
}

int hello_connect(void *, const tcpip::layer_at *at)
{
    if (tcpip::send_below(at, "HELLO\n", 6, false) != 6)
        return -1;
    std::string line;
    while (line.empty() || line.back() != '\n') {
        char c;
        int r = tcpip::recv_below(at, &c, 1);
        if (r == 1) {
            line += c;
        } else if (r < 0 && tcpip::tcperrno() == tcpip::SOCEWOULDBLOCK) {
            int w = tcpip::wait_below(at, false);
            if (w != 0)
                return w;
        } else {
            return -1;
        }
    }
    return line == "OK\n" ? 0 : -1;
}

const tcpip::layer_ops hello_ops = {hello_send, hello_recv, hello_buffered, hello_close,
                                    hello_connect};

// push_layer runs a layer's connect step over what the server sends past
// the line that announced it; a failed or silent handshake leaves the
// layer off, and the link reports it.
TEST(Session, LayerWithAHandshakeIsPutOnInOneStep)
{
    const struct {
        const char *name;
        std::vector<fake_tcpip::recv_step> steps;
        int32_t result;
        std::string next;  // the line the link reads next, through the layer
        bool on;
    } cases[] = {
        {"handshake", {bytes("O"), bytes("K"), bytes("\n"), bytes("200 on\r\n")}, 0, "200 on",
         true},
        {"handshake waits",
         {would_block(), bytes("O"), would_block(), bytes("K"), bytes("\n"), bytes("200 on\r\n")},
         0, "200 on", true},
        {"refused", {bytes("N"), bytes("O"), bytes("\n")}, -1, "", false},
        {"silent", {would_block(), would_block(), would_block(), would_block()}, -1, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        isolated([&] {
            ASSERT_TRUE(connected());
            int32_t r = -9;
            state.layers_on = true;
            state.silence_limit = 300;
            state.script = {bytes("206 go\r\n")};
            char buf[MAX_LINE];
            capture([&] { r = get_next_message(buf); });
            ASSERT_EQ(r, 0);
            for (const auto &s : c.steps)
                state.script.push_back(s);
            bool closed = false;
            std::string out = capture([&] { r = nntp_push_layer(&hello_ops, &closed); });
            EXPECT_EQ(r, c.result);
            EXPECT_EQ(state.wire, "HELLO\n");
            if (c.on) {
                out = capture([&] { r = get_next_message(buf); });
                EXPECT_EQ(r, 0);
                EXPECT_EQ(std::string(buf), c.next);
                nntp_quit();
                EXPECT_TRUE(closed);
            } else {
                EXPECT_NE(out.find("adding a connection layer"), std::string::npos) << out;
                EXPECT_FALSE(closed);
                state.script.clear();
            }
        });
    }
}

}  // namespace
