// The socket library's own waits, on loopback: a send waiting for room
// and a connect end at the silence limit or at a stop signal.
#include "stops.h"
#include "tcpip.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

long ms_since(clock_type::time_point t0)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count());
}

// A listening socket on 127.0.0.1 with a small receive buffer, and its port.
struct Listener {
    int fd = -1;
    unsigned short port = 0;
    explicit Listener(int backlog)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(fd, backlog);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
};

// Puts every knob back after a case.
struct Waits : ::testing::Test {
    void TearDown() override
    {
        tcpip::set_silence_limit(0);
        tcpip::set_connect_timeout(tcpip::CONNECT_TIMEOUT_MS);
        plat_note_stop(0);
    }
};

// Notes a stop signal after ms, as the handler would.
std::thread stop_after(int ms)
{
    return std::thread([ms] {
        usleep(static_cast<useconds_t>(ms) * 1000);
        plat_note_stop(SIGINT);
    });
}

struct SendCase {
    const char *name;
    int limit_ms;      // silence limit
    int stop_ms;       // a stop signal after this long; 0 none
    int read_every_ms; // the peer reads a piece this often; 0 never
    int result;        // -1, or the whole length
    int error;         // tcperrno after a failure
    long min_ms, max_ms;
};

// A peer that never reads: the send fills both sides' buffers and waits.
// Nothing crossing for the silence limit ends it, as a stop signal does;
// a peer that reads, however slowly, keeps it going to the end.
TEST_F(Waits, SendWaitingForRoomEndsAtSilenceOrStop)
{
    const SendCase cases[] = {
        {"silent peer, limit", 300, 0, 0, -1, ETIMEDOUT, 250, 3000},
        {"silent peer, stop", 0, 200, 0, -1, EINTR, 150, 1000},
        {"slow reader outlives the limit", 300, 0, 100, 1, 0, 0, 20000},
    };
    for (const SendCase &c : cases) {
        SCOPED_TRACE(c.name);
        Listener l(4);
        const char *canonical = nullptr;
        ASSERT_EQ(tcpip::lookup("127.0.0.1", &canonical), 1);
        int s = tcpip::connect_host(l.port);
        ASSERT_GE(s, 0);
        int peer = ::accept(l.fd, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        int one = 1;
        ASSERT_EQ(tcpip::ioctl(s, tcpip::FIONBIO_, reinterpret_cast<char *>(&one), 4), 0);
        int small = 4096;
        ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        tcpip::set_silence_limit(c.limit_ms);
        std::string data(c.read_every_ms ? 64 * 1024 : 4 << 20, 'x');
        std::thread stopper;
        if (c.stop_ms)
            stopper = stop_after(c.stop_ms);
        std::atomic<bool> done{false};
        std::thread reader([&] {
            char buf[16384];
            while (c.read_every_ms && !done) {
                usleep(static_cast<useconds_t>(c.read_every_ms) * 1000);
                if (::recv(peer, buf, sizeof buf, MSG_DONTWAIT) == 0)
                    break;
            }
        });
        auto t0 = clock_type::now();
        int r = tcpip::send(s, data.data(), static_cast<int>(data.size()), 0);
        long took = ms_since(t0);
        done = true;
        reader.join();
        if (stopper.joinable())
            stopper.join();
        EXPECT_EQ(r, c.result == 1 ? static_cast<int>(data.size()) : -1);
        if (c.result < 0) {
            EXPECT_EQ(tcpip::tcperrno(), tcpip::bsd_errno(c.error));
        }
        EXPECT_GE(took, c.min_ms);
        EXPECT_LE(took, c.max_ms);
        tcpip::set_silence_limit(0);
        plat_note_stop(0);
        ::close(peer);
        tcpip::soclose(s);
    }
}

// A listener whose accept queue is full: a connect to it gets no answer.
// Whether the kernel drops the SYN is checked first.
bool unanswered(const Listener &l, int fillers[2])
{
    ::sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(l.port);
    for (int i = 0; i < 2; i++) {
        fillers[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fillers[i], reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    usleep(50000);
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(probe, reinterpret_cast<sockaddr *>(&a), sizeof a);
    pollfd p = {probe, POLLOUT, 0};
    bool answered = ::poll(&p, 1, 300) > 0;
    ::close(probe);
    return !answered;
}

struct ConnectCase {
    const char *name;
    int limit_ms;
    int stop_ms;
    int error;
    long min_ms, max_ms;
};

// Connecting as a whole ends at the silence limit, or at once on a stop
// signal, long before the connect's own bound.
TEST_F(Waits, ConnectEndsAtSilenceLimitOrStop)
{
    const ConnectCase cases[] = {
        {"limit", 300, 0, ETIMEDOUT, 250, 2500},
        {"stop", 0, 200, EINTR, 150, 1000},
    };
    for (const ConnectCase &c : cases) {
        SCOPED_TRACE(c.name);
        Listener l(0);
        int fillers[2];
        if (!unanswered(l, fillers)) {
            for (int f : fillers)
                ::close(f);
            GTEST_SKIP() << "the kernel answers a full accept queue";
        }
        tcpip::set_connect_timeout(8000);
        tcpip::set_silence_limit(c.limit_ms);
        const char *canonical = nullptr;
        ASSERT_EQ(tcpip::lookup("127.0.0.1", &canonical), 1);
        std::thread stopper;
        if (c.stop_ms)
            stopper = stop_after(c.stop_ms);
        auto t0 = clock_type::now();
        int s = tcpip::connect_host(l.port);
        long took = ms_since(t0);
        if (stopper.joinable())
            stopper.join();
        EXPECT_EQ(s, -2);
        EXPECT_EQ(tcpip::tcperrno(), tcpip::bsd_errno(c.error));
        EXPECT_GE(took, c.min_ms);
        EXPECT_LE(took, c.max_ms);
        for (int f : fillers)
            ::close(f);
        tcpip::set_silence_limit(0);
        plat_note_stop(0);
    }
}

}  // namespace
