// The server link over the real socket library, on loopback: connecting,
// the non-blocking socket, one exchange, the server closing, an unknown
// host and a refused connection. Each case runs in a child process of its
// own with the program's text console on stdout.
#include "nntp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <vector>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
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

// A socket bound to address (IPv4 or IPv6, the latter for IPv6 alone) on
// port, a free one when 0; listening when asked.
struct Endpoint {
    int fd = -1;
    unsigned short port = 0;
    explicit Endpoint(bool listening, const char *address = "127.0.0.1", unsigned short at = 0)
    {
        addrinfo hints;
        std::memset(&hints, 0, sizeof hints);
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *res = nullptr;
        std::string service = std::to_string(at);
        if (getaddrinfo(address, service.c_str(), &hints, &res) != 0) {
            ADD_FAILURE() << "no address " << address;
            return;
        }
        fd = ::socket(res->ai_family, SOCK_STREAM, 0);
        int one = 1;
        if (res->ai_family == AF_INET6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        EXPECT_EQ(::bind(fd, res->ai_addr, res->ai_addrlen), 0) << address << " " << at;
        freeaddrinfo(res);
        if (listening) {
            EXPECT_EQ(::listen(fd, 4), 0);
        }
        sockaddr_storage a;
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port
                                             : reinterpret_cast<sockaddr_in *>(&a)->sin_port);
    }
    ~Endpoint() { ::close(fd); }
};

void set_timeout(int fd)
{
    timeval tv{PEER_TIMEOUT_S, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// What the peer receives until n bytes came, the link closed or the
// peer's timeout passed.
std::string peer_receive(int peer, std::size_t n)
{
    std::string got;
    char chunk[64];
    while (got.size() < n) {
        ssize_t r = ::recv(peer, chunk, sizeof chunk, 0);
        if (r <= 0)
            break;
        got.append(chunk, static_cast<std::size_t>(r));
    }
    return got;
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

std::string lines_for(unsigned short port, const std::string &host = "127.0.0.1")
{
    return "Attempting to connect to " + host + " (" + std::to_string(port) + ")\r\r\n";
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
        EXPECT_EQ(peer_receive(peer, 6), "QUIT\r\n");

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
                                    scrambler_close, nullptr};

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
        EXPECT_EQ(peer_receive(peer, 6), scrambled("QUIT\r\n"));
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

// --- every address of a host -------------------------------------------------

// A name of the test's own with the addresses given, in a private copy of
// /etc/hosts: this child process gets a mount namespace of its own, and
// with network a network namespace of its own too, with its loopback up.
// Root only. False, with the failure added, when the system refuses.
bool private_hosts(const std::string &name, const std::vector<std::string> &addresses,
                   bool network)
{
    if (unshare(CLONE_NEWNS | (network ? CLONE_NEWNET : 0)) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ADD_FAILURE() << "no namespace of our own: " << std::strerror(errno);
        return false;
    }
    if (network && std::system("ip link set lo up") != 0) {
        ADD_FAILURE() << "loopback not up";
        return false;
    }
    char path[] = "/tmp/gathrix-hosts.XXXXXX";
    int fd = mkstemp(path);
    std::string text;
    for (const std::string &a : addresses)
        text += a + " " + name + "\n";
    bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        close(fd);
    bool mounted = written && mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    unlink(path);
    if (!mounted)
        ADD_FAILURE() << "no private /etc/hosts: " << std::strerror(errno);
    return mounted;
}

// The addresses of name in the order the resolver gives them.
std::vector<std::string> resolved(const char *name)
{
    std::vector<std::string> out;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0)
        return out;
    for (addrinfo *a = res; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN];
        const void *where = a->ai_family == AF_INET6
                                ? static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(a->ai_addr)->sin6_addr)
                                : static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr);
        if (inet_ntop(a->ai_family, where, text, sizeof text))
            out.push_back(text);
    }
    freeaddrinfo(res);
    return out;
}

// Whether the machine lets a test make namespaces and drop packets in them.
bool may_make_namespaces()
{
    return geteuid() == 0 && access("/usr/sbin/nft", X_OK) == 0;
}

// An IPv6 address, bare or in brackets, as the official name without them.
TEST(Addresses, Ipv6AddressBareOrInBrackets)
{
    for (const char *host : {"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        isolated([&] {
            Endpoint server(true, "::1");
            int32_t r = -9;
            std::string out = capture([&] { r = nntp_init(host, server.port); });
            EXPECT_EQ(r, 0);
            EXPECT_EQ(out, lines_for(server.port, "::1") + "Connected to ::1\r\r\n");
            int peer = ::accept(server.fd, nullptr, nullptr);
            EXPECT_GE(peer, 0);
            nntp_quit();
            ::close(peer);
        });
    }
}

// A name of several addresses: the link goes on to the next while one
// refuses or does not answer, prints one attempt and one connection, and
// when none answers reports the last address's error, leaving no socket
// open.
TEST(Addresses, EachAddressInTurn)
{
    if (!may_make_namespaces())
        GTEST_SKIP() << "needs root and nft";
    const struct {
        const char *name;
        std::vector<std::string> addresses;
        bool first_silent;  // its SYN is dropped (else it refuses)
        bool second_answers;
    } cases[] = {
        {"only an IPv6 address", {"::1"}, false, false},
        {"the first refuses", {"127.0.0.1", "::1"}, false, true},
        {"the first does not answer", {"127.0.0.1", "::1"}, true, true},
        {"every address refuses", {"127.0.0.1", "::1"}, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        isolated([&] {
            // A network of its own in every case: no listener of another
            // test can sit on the port at the first address.
            ASSERT_TRUE(private_hosts("several.test", c.addresses, true));
            std::vector<std::string> order = resolved("several.test");
            ASSERT_EQ(order.size(), c.addresses.size());
            // One address alone answers; with several, the second does if
            // the case says so (bound, not listening, it refuses). Nothing
            // listens on the first at that port.
            bool alone = order.size() == 1;
            Endpoint server(alone || c.second_answers, order[alone ? 0 : 1].c_str());
            if (c.first_silent) {
                std::string family = order[0].find(':') != std::string::npos ? "ip6" : "ip";
                std::string rule = "nft add table inet silent && "
                                   "nft add chain inet silent input "
                                   "'{ type filter hook input priority 0; policy accept; }' && "
                                   "nft add rule inet silent input " + family + " daddr " +
                                   order[0] + " tcp dport " + std::to_string(server.port) + " drop";
                ASSERT_EQ(std::system(rule.c_str()), 0);
                tcpip::set_connect_timeout(1000);
            }
            int fds = open_fds();
            int32_t r = -9;
            std::string out = capture([&] { r = nntp_init("several.test", server.port); });
            const std::string head = lines_for(server.port, "several.test");
            if (alone || c.second_answers) {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(out, head + "Connected to several.test\r\r\n");
                nntp_quit();
            } else {
                EXPECT_EQ(r, -2);
                ASSERT_EQ(out.substr(0, head.size()), head) << out;
                expect_report(out.substr(head.size()), "connecting", "Connection refused.\r\n");
            }
            EXPECT_EQ(open_fds(), fds) << "a socket was left open";
        });
    }
}

}  // namespace
