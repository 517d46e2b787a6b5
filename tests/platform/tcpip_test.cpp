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

// A socket of the library connected to port on 127.0.0.1, or -1.
int connect_loopback(unsigned short port)
{
    const char *canonical = nullptr;
    if (tcpip::lookup("127.0.0.1", &canonical) != 1)
        return -1;
    return tcpip::connect_host(port);
}

// Connects *s to l's port and makes it non-blocking. The peer's end, or -1.
int connect_peer(const Listener &l, int *s)
{
    *s = connect_loopback(l.port);
    if (*s < 0)
        return -1;
    int peer = ::accept(l.fd, nullptr, nullptr);
    int one = 1;
    if (peer < 0 || tcpip::ioctl(*s, tcpip::FIONBIO_, reinterpret_cast<char *>(&one), 4) != 0)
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

// Names and addresses of both families; an IPv6 address also in brackets,
// which the official name drops.
TEST(Tcpip, LookupGivesTheOfficialNameAndTheAddresses)
{
    const struct {
        const char *host;
        int count;  // -1: not found
        const char *official;
    } cases[] = {
        {"127.0.0.1", 1, "127.0.0.1"},
        {"::1", 1, "::1"},
        {"[::1]", 1, "::1"},
        {"no-such-host.invalid", -1, nullptr},
        {"[no-such-host.invalid]", -1, nullptr},
        {"[]", -1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        const char *official = nullptr;
        EXPECT_EQ(tcpip::lookup(c.host, &official), c.count);
        if (c.official) {
            ASSERT_NE(official, nullptr);
            EXPECT_STREQ(official, c.official);
        }
    }
    std::string too_long(300, 'a');
    const char *official = nullptr;
    EXPECT_EQ(tcpip::lookup(too_long.c_str(), &official), -1);
}

TEST(Tcpip, ConnectSendReceiveClose)
{
    Listener l;
    int s = -1;
    int peer = connect_peer(l, &s);
    ASSERT_GE(peer, 0);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);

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
    int s = -1;
    int peer = connect_peer(l, &s);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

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
    Listener l;
    for (const auto &c : cases) {
        if (c.hook)
            tcpip::set_keepalive_times(c.idle, c.interval, c.count);
        int s = connect_loopback(l.port);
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
    int s = connect_loopback(l.port);
    ASSERT_GE(s, 0);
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
    EXPECT_EQ(connect_loopback(port), -2);
    EXPECT_EQ(tcpip::tcperrno(), 61);  // ECONNREFUSED in the BSD numbering
}

// A test layer: shifts each byte it receives up by shift and each byte it
// sends down by shift, reports as buffered what it is told to, and notes
// its name when closed.
struct shifter {
    int shift;
    char name;
    std::size_t buffered;
    std::string *closed;
};

int shift_send(void *self, const tcpip::layer_at *at, const char *buf, int len, bool more)
{
    const shifter *sh = static_cast<const shifter *>(self);
    std::string out(buf, static_cast<std::size_t>(len));
    for (char &c : out)
        c = static_cast<char>(c - sh->shift);
    return tcpip::send_below(at, out.data(), len, more);
}

int shift_recv(void *self, const tcpip::layer_at *at, char *buf, int len)
{
    const shifter *sh = static_cast<const shifter *>(self);
    int r = tcpip::recv_below(at, buf, len);
    for (int i = 0; i < r; i++)
        buf[i] = static_cast<char>(buf[i] + sh->shift);
    return r;
}

std::size_t shift_buffered(const void *self)
{
    return static_cast<const shifter *>(self)->buffered;
}

void shift_close(void *self, const tcpip::layer_at *)
{
    const shifter *sh = static_cast<const shifter *>(self);
    *sh->closed += sh->name;
}

const tcpip::layer_ops shift_ops = {shift_send, shift_recv, shift_buffered, shift_close, nullptr};

std::string shifted(const std::string &text, int shift)
{
    std::string out = text;
    for (char &c : out)
        c = static_cast<char>(c + shift);
    return out;
}

// Receives n bytes from s, in receives of at most 1023 bytes, stopping
// early when nothing comes for 5 s or the connection ends.
std::string receive(int s, std::size_t n)
{
    std::string got;
    char buf[1023];
    while (got.size() < n) {
        tcpip::pause(s, 5000);
        std::size_t want = n - got.size() < sizeof buf ? n - got.size() : sizeof buf;
        int r = tcpip::recv(s, buf, static_cast<int>(want), 0);
        if (r <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

// Layers put on a live connection one after the other: each takes as its
// first input what was handed down and what had been read ahead above the
// layer below, so bytes read before a layer came skip it, and bytes read
// ahead through the first layer skip only that one. Sends go down through
// both; the close closes the top one first.
TEST(Layers, EachLayerGetsTheBytesReadPastItsPointInOrder)
{
    Listener l;
    int s = -1;
    int peer = connect_peer(l, &s);
    ASSERT_GE(peer, 0);
    std::string before;
    for (int i = 0; i < 3000; i++)
        before += static_cast<char>('a' + i % 26);
    ASSERT_EQ(::send(peer, before.data(), before.size(), 0), static_cast<ssize_t>(before.size()));

    std::string closed;
    shifter a = {1, 'a', 0, &closed}, b = {1, 'b', 0, &closed};
    EXPECT_EQ(receive(s, 10), before.substr(0, 10));
    ASSERT_EQ(tcpip::push_layer(s, &shift_ops, &a, nullptr, 0), 0);
    char ten[10];
    ASSERT_EQ(tcpip::recv(s, ten, sizeof ten, 0), 10);
    EXPECT_EQ(std::string(ten, 10), shifted(before.substr(10, 10), 1));
    ASSERT_EQ(tcpip::push_layer(s, &shift_ops, &b, "XY", 2), 0);

    const std::string after(500, 'k');
    ASSERT_EQ(::send(peer, after.data(), after.size(), 0), static_cast<ssize_t>(after.size()));
    std::string want = "YZ" + shifted(before.substr(20), 2) + shifted(after, 2);
    EXPECT_EQ(receive(s, want.size()), want);

    EXPECT_EQ(tcpip::send(s, "QUIT\r\n", 6, 0), 6);
    char sent[6];
    ASSERT_EQ(::recv(peer, sent, sizeof sent, MSG_WAITALL), 6);
    EXPECT_EQ(std::string(sent, 6), shifted("QUIT\r\n", -2));

    EXPECT_EQ(tcpip::soclose(s), 0);
    EXPECT_EQ(closed, "ba");
    ::close(peer);
}

// The pause does not wait while any layer holds bytes: its own, or those
// handed down to it; with none, it waits for the socket.
TEST(Layers, PauseCountsEveryLayersBytes)
{
    const struct {
        const char *name;
        std::size_t lower, upper;  // what each layer says it holds
        int early;                 // bytes handed down to the upper one
        bool waits;
    } cases[] = {
        {"nothing anywhere", 0, 0, 0, true},
        {"the lower layer holds bytes", 7, 0, 0, false},
        {"the upper layer holds bytes", 0, 1, 0, false},
        {"bytes handed down", 0, 0, 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Listener l;
        int s = -1;
        int peer = connect_peer(l, &s);
        ASSERT_GE(peer, 0);
        std::string closed;
        shifter lower = {0, 'l', c.lower, &closed}, upper = {0, 'u', c.upper, &closed};
        ASSERT_EQ(tcpip::push_layer(s, &shift_ops, &lower, nullptr, 0), 0);
        ASSERT_EQ(tcpip::push_layer(s, &shift_ops, &upper, "ab", c.early), 0);
        auto t0 = std::chrono::steady_clock::now();
        tcpip::pause(s, c.waits ? 50 : 20000);
        auto waited = std::chrono::steady_clock::now() - t0;
        if (c.waits)
            EXPECT_GE(waited, std::chrono::milliseconds(45));
        else
            EXPECT_LT(waited, std::chrono::seconds(10));
        tcpip::soclose(s);
        ::close(peer);
    }
}

// What push_layer refuses; the stack is as it was afterwards.
TEST(Layers, PushRefusals)
{
    Listener l;
    int s = -1, other = -1;
    int peer = connect_peer(l, &s);
    int other_peer = connect_peer(l, &other);
    ASSERT_GE(peer, 0);
    ASSERT_GE(other_peer, 0);
    std::string closed;
    shifter sh[tcpip::MAX_LAYERS + 1];
    for (shifter &one : sh)
        one = {1, 'x', 0, &closed};
    static char early[tcpip::PUSH_EARLY_MAX + 1];

    EXPECT_EQ(tcpip::push_layer(s, &shift_ops, &sh[0], early, tcpip::PUSH_EARLY_MAX + 1), -1);
    EXPECT_EQ(tcpip::tcperrno(), 40);  // EMSGSIZE
    EXPECT_EQ(tcpip::push_layer(s, &shift_ops, &sh[0], early, -1), -1);
    EXPECT_EQ(tcpip::tcperrno(), 40);
    for (int i = 0; i < tcpip::MAX_LAYERS; i++)
        ASSERT_EQ(tcpip::push_layer(s, &shift_ops, &sh[i], nullptr, 0), 0);
    EXPECT_EQ(tcpip::push_layer(s, &shift_ops, &sh[tcpip::MAX_LAYERS], nullptr, 0), -1);
    EXPECT_EQ(tcpip::tcperrno(), 59);  // ETOOMANYREFS
    EXPECT_EQ(tcpip::push_layer(other, &shift_ops, &sh[0], nullptr, 0), -1);
    EXPECT_EQ(tcpip::tcperrno(), 37);  // EALREADY

    // Through every layer that is on, and no other.
    ASSERT_EQ(::send(peer, "a", 1, 0), 1);
    EXPECT_EQ(receive(s, 1), shifted("a", tcpip::MAX_LAYERS));
    EXPECT_EQ(tcpip::soclose(s), 0);
    EXPECT_EQ(closed, std::string(tcpip::MAX_LAYERS, 'x'));

    // The other socket may have layers once the first is closed.
    EXPECT_EQ(tcpip::push_layer(other, &shift_ops, &sh[0], nullptr, 0), 0);
    EXPECT_EQ(tcpip::soclose(other), 0);
    ::close(peer);
    ::close(other_peer);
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
