// The library's own waits and the server's silence: when bytes last
// crossed TCP on the link's socket, and the waits (a send waiting for
// room, a connect, a layer's handshake) that end at the silence limit or
// at a stop signal.
#include "tcpip_impl.h"

#include <cerrno>
#include <poll.h>
#include <time.h>

#include "stops.h"

namespace tcpip {

using namespace impl;

namespace {

// When bytes last crossed TCP on the link's socket, either way: the
// server's silence is measured from there (quiet_ms).
struct {
    int sock = -1;
    timespec at;
} traffic;

}  // namespace

namespace impl {

int silence_limit_ms = 0;

void note_traffic(int s)
{
    if (s == traffic.sock)
        clock_gettime(CLOCK_MONOTONIC, &traffic.at);
}

void forget_traffic(int s)
{
    if (traffic.sock == s)
        traffic.sock = -1;
}

int wait_io(int s, short events)
{
    for (int look = 0; look < 2; look++) {
        if (plat_stop_signal()) {
            last_error = bsd_errno(EINTR);
            return -1;
        }
        if (silence_limit_ms > 0 && quiet_ms(s) >= silence_limit_ms) {
            last_error = bsd_errno(ETIMEDOUT);
            return -2;
        }
        // A signal cuts the poll short; the second look sees it at once.
        if (look == 0) {
            pollfd p;
            p.fd = s;
            p.events = events;
            p.revents = 0;
            poll(&p, 1, POLL_SLICE_MS);
        }
    }
    return 0;
}

long now_ms(void)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

void watch_traffic(int s)
{
    traffic.sock = s;
    note_traffic(s);
}

}  // namespace impl

int wait_below(const layer_at *at, bool for_write)
{
    return wait_io(at->sock, for_write ? POLLOUT : POLLIN);
}

void set_silence_limit(int ms)
{
    silence_limit_ms = ms;
}

long quiet_ms(int s)
{
    if (s != traffic.sock)
        return 0;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - traffic.at.tv_sec) * 1000L + (now.tv_nsec - traffic.at.tv_nsec) / 1000000L;
}

}  // namespace tcpip
