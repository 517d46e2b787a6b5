// What the socket library's sources share among themselves. Not for the
// link: it uses tcpip.h alone.
#ifndef PLATFORM_TCPIP_IMPL_H
#define PLATFORM_TCPIP_IMPL_H

#include <cstddef>

#include "tcpip.h"

namespace tcpip {
namespace impl {

// Longest host name looked up or kept as official, NUL included.
constexpr std::size_t HOST_NAME_MAX_ = 256;

// What tcperrno gives: the BSD number of the last failure.
extern int last_error;

// Sets last_error from errno.
void fail(void);

// Waits up to a second for the socket to be ready for events (POLLIN or
// POLLOUT); the caller tries again either way, and a connection that has
// failed shows in that try.
void wait_ready(int s, short events);

// Copies host into out (size bytes) without the brackets an IPv6 address
// may be written in. False when it does not fit.
bool bare_host(const char *host, char *out, std::size_t size);

// s is the link's new connection: quiet_ms measures from now, on s.
void watch_traffic(int s);

// The peer reset s between its connect and the look at it: the first
// receive that meets the end of the stream fails with sys_errno instead.
void note_reset(int s, int sys_errno);

// Layers on s above TCP.
int layer_depth(int s);

// Takes the top layer off without closing it: a layer whose start failed.
void drop_top(void);

}  // namespace impl
}  // namespace tcpip

#endif
