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

// The silence limit (set_silence_limit), in milliseconds; 0 for none.
extern int silence_limit_ms;

// Waits at most POLL_SLICE_MS for s to be ready for events (POLLIN or
// POLLOUT); the caller tries again. As wait_below: 0, or -1 (EINTR) after
// a stop signal, or -2 (ETIMEDOUT) once s has been quiet for the silence
// limit.
int wait_io(int s, short events);

// Milliseconds on a clock that only goes forward.
long now_ms(void);

// Copies host into out (size bytes) without the brackets an IPv6 address
// may be written in. False when it does not fit.
bool bare_host(const char *host, char *out, std::size_t size);

// s is the link's new connection: quiet_ms measures from now, on s.
void watch_traffic(int s);

// Bytes crossed TCP on s just now.
void note_traffic(int s);

// s closes: quiet_ms no longer measures it.
void forget_traffic(int s);

// The peer reset s between its connect and the look at it: the first
// receive that meets the end of the stream fails with sys_errno instead.
void note_reset(int s, int sys_errno);

}  // namespace impl
}  // namespace tcpip

#endif
