// The server link over the real socket library, on loopback: connecting,
// the non-blocking socket, one exchange, the server closing, an unknown
// host and a refused connection. Each case runs in a child process of its
// own with the program's text console on stdout.
#include "nntp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "tcpip.h"
#include "test_support.h"

namespace {

using nntp_test::capture;
using nntp_test::expect_report;
using nntp_test::isolated;

// Seconds any blocking call of the test side may wait.
constexpr int PEER_TIMEOUT_S = 10;

// A socket bound to 127.0.0.1 on a free port; listening when asked.
struct Endpoint {
    int fd = -1;
    unsigned short port = 0;
    explicit Endpoint(bool listening)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        if (listening) {
            EXPECT_EQ(::listen(fd, 4), 0);
        }
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Endpoint() { ::close(fd); }
};

void set_timeout(int fd)
{
    timeval tv{PEER_TIMEOUT_S, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The descriptor of this process's socket connected to port, or -1.
int socket_to(unsigned short port)
{
    for (int fd = 3; fd < 1024; fd++) {
        ::sockaddr_in a;
        socklen_t len = sizeof a;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 &&
            a.sin_family == AF_INET && ntohs(a.sin_port) == port)
            return fd;
    }
    return -1;
}

// Number of open descriptors of this process.
int open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (readdir(d))
        n++;
    closedir(d);
    return n;
}

std::string lines_for(unsigned short port)
{
    return "Attempting to connect to 127.0.0.1 (" + std::to_string(port) + ")\r\r\n";
}

TEST(RealSocket, LoopbackExchangeAndClose)
{
    isolated([] {
        Endpoint server(true);
        int32_t r = -9;
        std::string out = capture([&] { r = nntp_init("127.0.0.1", server.port); });
        ASSERT_EQ(r, 0) << out;
        EXPECT_EQ(out, lines_for(server.port) + "Connected to 127.0.0.1\r\r\n");

        int link = socket_to(server.port);
        ASSERT_GE(link, 0);
        int flags = fcntl(link, F_GETFL);
        // A blocking socket would hang the receive below.
        ASSERT_TRUE(flags >= 0 && (flags & O_NONBLOCK)) << "socket left blocking";

        int peer = ::accept(server.fd, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        set_timeout(peer);

        // Nothing sent yet: the link says so at once and prints nothing.
        char buf[MAX_LINE];
        out = capture([&] { r = nntp_get_host_msg(buf); });
        EXPECT_EQ(r, 0);
        EXPECT_EQ(out, "");

        ASSERT_EQ(::send(peer, "200 ready\r\n", 11, 0), 11);
        out = capture([&] { r = get_next_message(buf); });
        EXPECT_EQ(r, 0);
        EXPECT_STREQ(buf, "200 ready");
        EXPECT_EQ(out, "");

        EXPECT_EQ(nntp_send_host_msg("QUIT"), 0);
        std::string got;
        char chunk[64];
        while (got.size() < 6) {
            ssize_t n = ::recv(peer, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(got, "QUIT\r\n");

        ::close(peer);
        out = capture([&] { r = get_next_message(buf); });
        EXPECT_EQ(r, -1);
        EXPECT_EQ(out, "Error: connection closed by host.\r\n");

        nntp_quit();
        EXPECT_EQ(fcntl(link, F_GETFL), -1) << "socket still open after nntp_quit";
    });
}

// A layer that scrambles every byte both ways; the stream below it is
// nothing the link could frame, so only bytes that pass through it make
// lines.
constexpr unsigned char SCRAMBLE = 0x5a;

std::string scrambled(const std::string &text)
{
    std::string out = text;
    for (char &c : out)
        c = static_cast<char>(c ^ SCRAMBLE);
    return out;
}

bool scrambler_closed;

int scrambler_send(void *, const tcpip::layer_at *at, const char *buf, int len, bool more)
{
    std::string out = scrambled(std::string(buf, static_cast<std::size_t>(len)));
    return tcpip::send_below(at, out.data(), len, more);
}

int scrambler_recv(void *, const tcpip::layer_at *at, char *buf, int len)
{
    int r = tcpip::recv_below(at, buf, len);
    for (int i = 0; i < r; i++)
        buf[i] = static_cast<char>(buf[i] ^ SCRAMBLE);
    return r;
}

std::size_t scrambler_buffered(const void *)
{
    return 0;
}

void scrambler_close(void *, const tcpip::layer_at *)
{
    scrambler_closed = true;
}

const tcpip::layer_ops scrambler = {scrambler_send, scrambler_recv, scrambler_buffered,
                                    scrambler_close};

// The layer is put on after "206": what the server sent past that line in
// the same write sits in the link's buffer and in the socket library's
// read-ahead, and must reach the layer first, in order, before what comes
// later. Commands go out through it; closing closes it.
TEST(RealSocket, LayerPutOnALiveConnectionGetsEveryByteInOrder)
{
    isolated([] {
        Endpoint server(true);
        int32_t r = -9;
        std::string out = capture([&] { r = nntp_init("127.0.0.1", server.port); });
        ASSERT_EQ(r, 0) << out;
        int peer = ::accept(server.fd, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        set_timeout(peer);

        // Far more than the link's buffer: the rest waits in the read-ahead.
        std::vector<std::string> lines;
        std::string early, late;
        for (int i = 0; i < 120; i++) {
            lines.push_back("line " + std::to_string(i) + " " + std::string(40, 'a' + i % 26));
            (i < 80 ? early : late) += lines.back() + "\r\n";
        }
        late += ".\r\n";
        std::string first = "206 go\r\n" + scrambled(early);
        ASSERT_EQ(::send(peer, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
        char buf[MAX_LINE];
        ASSERT_EQ(get_next_message(buf), 0);
        ASSERT_STREQ(buf, "206 go");
        ASSERT_EQ(nntp_push_layer(&scrambler, nullptr), 0);

        std::string rest = scrambled(late);
        ASSERT_EQ(::send(peer, rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
        std::vector<std::string> seen;
        for (;;) {
            ASSERT_EQ(get_next_message(buf), 0);
            if (std::string(buf) == ".")
                break;
            seen.push_back(buf);
        }
        EXPECT_EQ(seen, lines);

        EXPECT_EQ(nntp_send_host_msg("QUIT"), 0);
        std::string got;
        char chunk[64];
        while (got.size() < 6) {
            ssize_t n = ::recv(peer, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(got, scrambled("QUIT\r\n"));
        nntp_quit();
        EXPECT_TRUE(scrambler_closed);
        ::close(peer);
    });
}

TEST(RealSocket, UnknownHostPrintsOnlyItsLine)
{
    isolated([] {
        int32_t r = -9;
        std::string out = capture([&] { r = nntp_init("no-such-host.invalid", 119); });
        EXPECT_EQ(r, -1);
        EXPECT_EQ(out, "Could not locate host no-such-host.invalid\r\r\n");
    });
}

TEST(RealSocket, RefusedConnectionIsReportedAndClosed)
{
    isolated([] {
        Endpoint closed_port(false);  // bound, not listening: connects are refused
        int fds = open_fds();
        int32_t r = -9;
        std::string out = capture([&] { r = nntp_init("127.0.0.1", closed_port.port); });
        EXPECT_EQ(r, -2);
        const std::string head = lines_for(closed_port.port);
        ASSERT_EQ(out.substr(0, head.size()), head) << out;
        expect_report(out.substr(head.size()), "connecting", "Connection refused.\r\n");
        EXPECT_EQ(open_fds(), fds) << "the socket was not closed";
    });
}

}  // namespace
