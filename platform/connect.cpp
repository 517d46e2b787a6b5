// A host's lookup and the connection to one of its addresses.
#include "tcpip_impl.h"

#include "stops.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace tcpip {

using namespace impl;

namespace {

// Keepalive of the link's socket: the first probe after keep_idle seconds
// of silence, then one every keep_interval seconds; keep_count unanswered
// probes end the connection. A peer that vanished is thus noticed within
// about two minutes, and a live one, however slow, still answers probes.
int keep_idle = 60;
int keep_interval = 10;
int keep_count = 6;

// What the last lookup found, for connect_host: the official name and the
// addresses in the resolver's order.
struct {
    char name[HOST_NAME_MAX_];
    int count;
    sockaddr_storage addrs[HOST_ADDRS_MAX];
    socklen_t lens[HOST_ADDRS_MAX];
} found;

// Each connect's bound (set_connect_timeout).
int connect_timeout_ms = CONNECT_TIMEOUT_MS;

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

// A TCP socket of the family, with the options connect_host promises, or
// -1 with the error set.
int open_socket(int family)
{
    int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        fail();
        return -1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_keepalive(s);
    return s;
}

// Waits for the connect under way on s to end, at most limit_ms, a slice
// at a time so that a stop signal ends it at once. 0, or the errno of the
// failure (EINTR after a stop signal).
int await_connect(int s, long limit_ms)
{
    long start = now_ms();
    for (;;) {
        if (plat_stop_signal())
            return EINTR;
        long left = limit_ms - (now_ms() - start);
        if (left <= 0)
            return ETIMEDOUT;
        pollfd p;
        p.fd = s;
        p.events = POLLOUT;
        p.revents = 0;
        int r = poll(&p, 1, static_cast<int>(left < POLL_SLICE_MS ? left : POLL_SLICE_MS));
        if (r < 0 && errno != EINTR)
            return errno;
        if (r <= 0)
            continue;
        int err = 0;
        socklen_t err_len = sizeof err;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &err_len) < 0)
            err = errno;
        // Only a connection that was made can be reset.
        if (err == ECONNRESET || err == EPIPE) {
            note_reset(s, err);
            err = 0;
        }
        return err;
    }
}

// Connects s to the address, waiting at most limit_ms: the socket does not
// block meanwhile, and blocks again afterwards. 0, or the errno of the
// failure.
int bounded_connect(int s, const sockaddr *addr, socklen_t len, long limit_ms)
{
    int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0)
        return errno;
    int err = 0;
    if (::connect(s, addr, len) < 0) {
        err = errno;
        if (err == EINPROGRESS || err == EINTR)
            err = await_connect(s, limit_ms);
    }
    if (err == 0 && fcntl(s, F_SETFL, flags) < 0)
        err = errno;
    return err;
}

// How long the try at the next address may take: its own bound, within
// what is left of the silence limit since start (all of connecting). 0 when
// nothing is left.
long next_bound(long start)
{
    long bound = connect_timeout_ms;
    if (silence_limit_ms > 0) {
        long left = silence_limit_ms - (now_ms() - start);
        if (left < bound)
            bound = left > 0 ? left : 0;
    }
    return bound;
}

}  // namespace

namespace impl {

bool bare_host(const char *host, char *out, std::size_t size)
{
    std::size_t len = std::strlen(host);
    if (len >= 2 && host[0] == '[' && host[len - 1] == ']') {
        host++;
        len -= 2;
    }
    if (len >= size)
        return false;
    std::memcpy(out, host, len);
    out[len] = '\0';
    return true;
}

}  // namespace impl

int sock_init(void)
{
    return 0;
}

int lookup(const char *host, const char **canonical)
{
    char name[HOST_NAME_MAX_];
    if (!bare_host(host, name, sizeof name))
        return -1;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res)
        return -1;
    const char *canon = res->ai_canonname ? res->ai_canonname : name;
    std::snprintf(found.name, sizeof found.name, "%s", canon);
    found.count = 0;
    int given = 0;
    for (addrinfo *a = res; a; a = a->ai_next) {
        if (a->ai_addrlen > sizeof found.addrs[0])
            continue;
        if (++given > HOST_ADDRS_MAX)
            continue;
        std::memcpy(&found.addrs[found.count], a->ai_addr, a->ai_addrlen);
        found.lens[found.count] = a->ai_addrlen;
        found.count++;
    }
    freeaddrinfo(res);
    *canonical = found.name;
    return given;
}

int connect_host(unsigned short port)
{
    int result = -1;
    last_error = bsd_errno(EDESTADDRREQ);  // no address at all
    long start = now_ms();
    for (int i = 0; i < found.count; i++) {
        long bound = next_bound(start);
        if (bound == 0 && i > 0)
            break;  // the last address's failure stands
        sockaddr_storage addr = found.addrs[i];
        if (addr.ss_family == AF_INET6)
            reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port = htons(port);
        else
            reinterpret_cast<::sockaddr_in *>(&addr)->sin_port = htons(port);
        int s = open_socket(addr.ss_family);
        if (s < 0) {
            result = -1;
            continue;
        }
        int err = bounded_connect(s, reinterpret_cast<const sockaddr *>(&addr), found.lens[i], bound);
        if (err == 0) {
            watch_traffic(s);
            return s;
        }
        close(s);
        last_error = bsd_errno(err);
        result = -2;
        if (err == EINTR)
            break;
    }
    return result;
}

void set_keepalive_times(int idle_s, int interval_s, int count)
{
    keep_idle = idle_s;
    keep_interval = interval_s;
    keep_count = count;
}

void set_connect_timeout(int ms)
{
    connect_timeout_ms = ms;
}

}  // namespace tcpip
