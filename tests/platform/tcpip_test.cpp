// The socket library over POSIX sockets, on loopback only.
#include "tcpip.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A listening socket on 127.0.0.1 and a free port.
struct Listener {
    int fd = -1;
    unsigned short port = 0;
    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
};

tcpip::sockaddr_in loopback(unsigned short port)
{
    tcpip::sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = tcpip::AF_INET_;
    a.sin_port = tcpip::bswap(port);
    const unsigned char lo[4] = {127, 0, 0, 1};
    std::memcpy(a.sin_addr, lo, 4);
    return a;
}

// Connects s to l's port and makes s non-blocking. The peer's end, or -1.
int connect_peer(const Listener &l, int s)
{
    tcpip::sockaddr_in a = loopback(l.port);
    if (tcpip::connect(s, &a, 16) != 0)
        return -1;
    int peer = ::accept(l.fd, nullptr, nullptr);
    int one = 1;
    if (peer < 0 || tcpip::ioctl(s, tcpip::FIONBIO_, reinterpret_cast<char *>(&one), 4) != 0)
        return -1;
    return peer;
}

TEST(Tcpip, ErrnoMapsToBsdNumbers)
{
    const struct {
        int sys;
        int bsd;
    } rows[] = {
        {EAGAIN, 35},       {EWOULDBLOCK, 35}, {EINPROGRESS, 36}, {EALREADY, 37},
        {ENOTSOCK, 38},     {EADDRINUSE, 48},  {ECONNRESET, 54},  {ETIMEDOUT, 60},
        {ECONNREFUSED, 61}, {ELOOP, 62},       {ENAMETOOLONG, 63}, {EHOSTDOWN, 64},
        {EHOSTUNREACH, 65}, {ENOTEMPTY, 66},
        // No BSD row: passes through unchanged.
        {EPIPE, EPIPE},     {EBADF, EBADF},    {EINVAL, EINVAL},
    };
    for (const auto &r : rows)
        EXPECT_EQ(tcpip::bsd_errno(r.sys), r.bsd) << strerror(r.sys);
}

TEST(Tcpip, LookupGivesFirstIpv4Address)
{
    tcpip::hostent *h = tcpip::gethostbyname("127.0.0.1");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "127.0.0.1");
    ASSERT_NE(h->h_addr_list[0], nullptr);
    const unsigned char lo[4] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(h->h_addr_list[0], lo, 4), 0);
    EXPECT_EQ(tcpip::gethostbyname("no-such-host.invalid"), nullptr);
}

TEST(Tcpip, BswapSwapsTheTwoBytes)
{
    EXPECT_EQ(tcpip::bswap(119), 0x7700);
    EXPECT_EQ(tcpip::bswap(0x1234), 0x3412);
}

TEST(Tcpip, ConnectSendReceiveClose)
{
    Listener l;
    int s = tcpip::socket(2, 1, 0);
    ASSERT_GE(s, 0);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);

    int peer = connect_peer(l, s);
    ASSERT_GE(peer, 0);
    char buf[16];
    EXPECT_EQ(tcpip::recv(s, buf, sizeof buf, 0), -1);
    EXPECT_EQ(tcpip::tcperrno(), tcpip::SOCEWOULDBLOCK);

    EXPECT_EQ(tcpip::send(s, "QUIT", 4, 0), 4);
    ASSERT_EQ(::recv(peer, buf, sizeof buf, 0), 4);

    ASSERT_EQ(::send(peer, "200\r\n", 5, 0), 5);
    // The pause ends as soon as the data is there, well before its limit.
    auto t0 = std::chrono::steady_clock::now();
    tcpip::pause(s, 20000);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(tcpip::recv(s, buf, sizeof buf, 0), 5);

    // The peer closes: a receive gives 0, and sends soon fail without SIGPIPE.
    ::close(peer);
    tcpip::pause(s, 20000);
    EXPECT_EQ(tcpip::recv(s, buf, sizeof buf, 0), 0);
    int r = 0;
    for (int i = 0; i < 100 && r >= 0; i++) {
        r = tcpip::send(s, "NEXT\r\n", 6, 0);
        if (r >= 0)
            usleep(1000);
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(tcpip::soclose(s), 0);
}

// A peer that reads late: a send on a non-blocking socket of more than the
// two sides' buffers hold waits for room and hands over every byte, in
// order, instead of taking part of it or failing.
TEST(Tcpip, SendOnAFullBufferWaitsForRoom)
{
    Listener l;
    int small = 4096;
    ASSERT_EQ(::setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    int s = tcpip::socket(2, 1, 0);
    ASSERT_GE(s, 0);
    ASSERT_EQ(::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    int peer = connect_peer(l, s);
    ASSERT_GE(peer, 0);

    std::string data;
    for (int i = 0; data.size() < (1u << 20); i++)
        data += "ARTICLE " + std::to_string(i) + "\r\n";
    std::string got;
    std::thread reader([&] {
        usleep(200000);  // the send meets full buffers first
        char buf[65536];
        pollfd p = {peer, POLLIN, 0};
        while (got.size() < data.size() && poll(&p, 1, 10000) > 0) {
            ssize_t n = ::recv(peer, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    int sent = tcpip::send(s, data.data(), static_cast<int>(data.size()), 0);
    reader.join();
    EXPECT_EQ(sent, static_cast<int>(data.size()));
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    ::close(peer);
    EXPECT_EQ(tcpip::soclose(s), 0);
}

int sockopt(int s, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(s, level, name, &v, &len), 0);
    return v;
}

// A vanished peer must be noticed within minutes, whether the link is idle
// (keepalive probes) or has a command unacknowledged (the user timeout);
// the test hook changes the times of later sockets only.
TEST(Tcpip, SocketsHaveKeepalive)
{
    const struct {
        int idle, interval, count;
        bool hook;
    } cases[] = {{60, 10, 6, false}, {2, 1, 3, true}};
    for (const auto &c : cases) {
        if (c.hook)
            tcpip::set_keepalive_times(c.idle, c.interval, c.count);
        int s = tcpip::socket(2, 1, 0);
        ASSERT_GE(s, 0);
        EXPECT_EQ(sockopt(s, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(sockopt(s, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
        EXPECT_EQ(sockopt(s, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
        EXPECT_EQ(sockopt(s, IPPROTO_TCP, TCP_KEEPCNT), c.count);
        EXPECT_EQ(sockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT),
                  (c.idle + c.interval * c.count) * 1000);
        tcpip::soclose(s);
    }
    tcpip::set_keepalive_times(60, 10, 6);
}

// Small receives are served from the read-ahead in order, the pause does not
// wait while it holds data, and data that came before the peer closed is
// all handed out before the end is reported.
TEST(Tcpip, ReadAheadKeepsOrderAndEnd)
{
    Listener l;
    int s = tcpip::socket(2, 1, 0);
    ASSERT_GE(s, 0);
    tcpip::sockaddr_in a = loopback(l.port);
    ASSERT_EQ(tcpip::connect(s, &a, 16), 0);
    int peer = ::accept(l.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    std::string sent;
    for (int i = 0; i < 3000; i++)
        sent += static_cast<char>('a' + i % 26);
    ASSERT_EQ(::send(peer, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    ::close(peer);

    std::string got;
    char buf[1023];
    int r = 1;
    for (int i = 0; i < 100 && r > 0; i++) {
        tcpip::pause(s, 20000);
        r = tcpip::recv(s, buf, sizeof buf, 0);
        ASSERT_GE(r, 0);
        ASSERT_LE(r, 1023);
        got.append(buf, static_cast<std::size_t>(r));
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(got, sent);
    tcpip::soclose(s);
}

TEST(Tcpip, RefusedConnectionReportsEconnrefused)
{
    unsigned short port;
    {
        Listener l;
        port = l.port;
    }  // closed again: nothing listens there now
    int s = tcpip::socket(2, 1, 0);
    ASSERT_GE(s, 0);
    tcpip::sockaddr_in a = loopback(port);
    EXPECT_EQ(tcpip::connect(s, &a, 16), -1);
    EXPECT_EQ(tcpip::tcperrno(), 61);  // ECONNREFUSED in the BSD numbering
    tcpip::soclose(s);
}

TEST(Tcpip, PauseWithoutDataWaitsItsTime)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto t0 = std::chrono::steady_clock::now();
    tcpip::pause(sv[0], 50);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
    ::close(sv[0]);
    ::close(sv[1]);
}

}  // namespace
