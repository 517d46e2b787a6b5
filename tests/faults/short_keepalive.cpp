// Linked into a test build of gathrix: keepalive times of seconds instead
// of minutes, so that the fault tests see a vanished server noticed within
// a few seconds. The times are set before main runs.
#include "tcpip.h"

namespace {

// Idle, interval and probes: a silent peer is given up after 1 + 1 * 2 s.
const bool short_times = (tcpip::set_keepalive_times(1, 1, 2), true);

}  // namespace
