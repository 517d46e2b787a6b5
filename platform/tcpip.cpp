#include "tcpip.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tcpip {

namespace {

// Longest official host name kept, NUL included, and most addresses kept.
constexpr std::size_t HOST_NAME_MAX_ = 256;
constexpr int HOST_ADDRS_MAX = 16;

int last_error;  // what tcperrno gives: the BSD number of the last failure

// Keepalive of the link's socket: the first probe after keep_idle seconds
// of silence, then one every keep_interval seconds; keep_count unanswered
// probes end the connection. A peer that vanished is thus noticed within
// about two minutes, and a live one, however slow, still answers probes.
int keep_idle = 60;
int keep_interval = 10;
int keep_count = 6;

// Read-ahead of one socket: a receive takes everything the kernel holds in
// one system call, and the link's small receives are then served from
// memory. Bytes pos .. len - 1 of data belong to socket owner.
constexpr std::size_t READ_AHEAD = 65536;
struct {
    int owner = -1;
    std::size_t pos = 0;
    std::size_t len = 0;
    char data[READ_AHEAD];
} ahead;

// Hands out up to len bytes of read-ahead. The count given.
int take_ahead(char *buf, int len)
{
    std::size_t n = ahead.len - ahead.pos;
    if (n > static_cast<std::size_t>(len))
        n = static_cast<std::size_t>(len);
    std::memcpy(buf, ahead.data + ahead.pos, n);
    ahead.pos += n;
    return static_cast<int>(n);
}

// Receives from the kernel, first telling it to acknowledge at once.
ssize_t kernel_recv(int s, char *buf, std::size_t len, int flags)
{
    // Linux falls back to delayed ACKs by itself, so this is set every time.
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    ssize_t r;
    do
        r = ::recv(s, buf, len, flags);
    while (r < 0 && errno == EINTR);
    return r;
}

// The host entry gethostbyname hands out, until the next lookup.
char host_name[HOST_NAME_MAX_];
unsigned char host_addrs[HOST_ADDRS_MAX][4];
char *host_addr_ptrs[HOST_ADDRS_MAX + 1];
hostent host_entry;

void fail(void)
{
    last_error = bsd_errno(errno);
}

// Turns keepalive on for s. Probes are only sent while nothing we sent is
// unacknowledged; a command sent to a vanished peer is retransmitted
// instead, so the same bound is put on unacknowledged data, else that wait
// lasts about a quarter of an hour. The kernel then fails the socket with
// ETIMEDOUT. Best effort: without these a run still works.
void set_keepalive(int s)
{
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &keep_idle, sizeof keep_idle);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &keep_interval, sizeof keep_interval);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &keep_count, sizeof keep_count);
    unsigned int give_up_ms =
        static_cast<unsigned int>(keep_idle + keep_interval * keep_count) * 1000u;
    setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &give_up_ms, sizeof give_up_ms);
}

}  // namespace

int bsd_errno(int e)
{
    static const struct {
        int sys;
        int bsd;
    } table[] = {
        {EWOULDBLOCK, 35},     {EINPROGRESS, 36},     {EALREADY, 37},
        {ENOTSOCK, 38},        {EDESTADDRREQ, 39},    {EMSGSIZE, 40},
        {EPROTOTYPE, 41},      {ENOPROTOOPT, 42},     {EPROTONOSUPPORT, 43},
        {ESOCKTNOSUPPORT, 44}, {EOPNOTSUPP, 45},      {EPFNOSUPPORT, 46},
        {EAFNOSUPPORT, 47},    {EADDRINUSE, 48},      {EADDRNOTAVAIL, 49},
        {ENETDOWN, 50},        {ENETUNREACH, 51},     {ENETRESET, 52},
        {ECONNABORTED, 53},    {ECONNRESET, 54},      {ENOBUFS, 55},
        {EISCONN, 56},         {ENOTCONN, 57},        {ESHUTDOWN, 58},
        {ETOOMANYREFS, 59},    {ETIMEDOUT, 60},       {ECONNREFUSED, 61},
        {ELOOP, 62},           {ENAMETOOLONG, 63},    {EHOSTDOWN, 64},
        {EHOSTUNREACH, 65},    {ENOTEMPTY, 66},
    };
    for (const auto &row : table)
        if (row.sys == e)
            return row.bsd;
    return e;
}

int sock_init(void)
{
    return 0;
}

hostent *gethostbyname(const char *name)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res)
        return nullptr;
    const char *canon = res->ai_canonname ? res->ai_canonname : name;
    std::strncpy(host_name, canon, sizeof host_name - 1);
    host_name[sizeof host_name - 1] = '\0';
    int n = 0;
    for (addrinfo *a = res; a && n < HOST_ADDRS_MAX; a = a->ai_next) {
        const ::sockaddr_in *sin = reinterpret_cast<const ::sockaddr_in *>(a->ai_addr);
        std::memcpy(host_addrs[n], &sin->sin_addr, 4);
        host_addr_ptrs[n] = reinterpret_cast<char *>(host_addrs[n]);
        n++;
    }
    host_addr_ptrs[n] = nullptr;
    freeaddrinfo(res);
    host_entry.h_name = host_name;
    host_entry.h_addr_list = host_addr_ptrs;
    return &host_entry;
}

void endhostent(void)
{
}

int socket(int domain, int type, int protocol)
{
    if (domain != AF_INET_ || type != SOCK_STREAM_) {
        last_error = bsd_errno(EAFNOSUPPORT);
        return -1;
    }
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    if (s < 0) {
        fail();
        return -1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_keepalive(s);
    return s;
}

int connect(int s, const sockaddr_in *addr, int len)
{
    if (len != 16) {
        last_error = bsd_errno(EINVAL);
        return -1;
    }
    ::sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = addr->sin_port;
    std::memcpy(&sin.sin_addr, addr->sin_addr, 4);
    int r;
    do
        r = ::connect(s, reinterpret_cast<const sockaddr *>(&sin), sizeof sin);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        fail();
        return -1;
    }
    return 0;
}

int ioctl(int s, int request, char *arg, int len)
{
    if (request != FIONBIO_ || len != 4) {
        last_error = bsd_errno(EINVAL);
        return -1;
    }
    int on;
    std::memcpy(&on, arg, sizeof on);
    int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0) {
        fail();
        return -1;
    }
    return 0;
}

int send(int s, const char *buf, int len, int flags)
{
    // A command goes out as its text and then its line end: the kernel holds
    // the text until the line end follows, so the server gets one segment
    // and wakes once per command.
    int more = len > 0 && buf[len - 1] != '\n' ? MSG_MORE : 0;
    ssize_t r;
    do
        r = ::send(s, buf, static_cast<std::size_t>(len), flags | MSG_NOSIGNAL | more);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        fail();
        return -1;
    }
    return static_cast<int>(r);
}

int recv(int s, char *buf, int len, int flags)
{
    if (len <= 0)
        return 0;
    if (ahead.owner == s && ahead.pos < ahead.len)
        return take_ahead(buf, len);
    // The read-ahead serves one socket; any other, or a receive with flags,
    // goes straight to the kernel.
    bool use_ahead = flags == 0 && (ahead.owner == s || ahead.pos == ahead.len);
    ssize_t r = use_ahead ? kernel_recv(s, ahead.data, READ_AHEAD, 0)
                          : kernel_recv(s, buf, static_cast<std::size_t>(len), flags);
    if (r < 0) {
        fail();
        return -1;
    }
    if (!use_ahead)
        return static_cast<int>(r);
    ahead.owner = s;
    ahead.pos = 0;
    ahead.len = static_cast<std::size_t>(r);
    return take_ahead(buf, len);
}

int soclose(int s)
{
    if (ahead.owner == s) {
        ahead.owner = -1;
        ahead.pos = ahead.len = 0;
    }
    return close(s);
}

int tcperrno(void)
{
    return last_error;
}

void set_keepalive_times(int idle_s, int interval_s, int count)
{
    keep_idle = idle_s;
    keep_interval = interval_s;
    keep_count = count;
}

void pause(int s, int ms)
{
    if (ahead.owner == s && ahead.pos < ahead.len)
        return;  // already readable
    pollfd p;
    p.fd = s;
    p.events = POLLIN;
    p.revents = 0;
    poll(&p, 1, ms);
}

}  // namespace tcpip
