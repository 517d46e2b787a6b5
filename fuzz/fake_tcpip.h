// A socket library for the fuzz targets: no network, a connection that
// always succeeds, and a receive side scripted by the target as a queue of
// events (bytes, "nothing yet", a failure, the end of the connection).
#ifndef FUZZ_FAKE_TCPIP_H
#define FUZZ_FAKE_TCPIP_H

#include <cstddef>

#include "tcpip.h"

namespace fake_net {

enum event_kind { DATA, WOULD_BLOCK, FAILED, CLOSED };

// Longest queue of events and of queued bytes; more is a fault of the target.
constexpr std::size_t MAX_EVENTS = 8192;
constexpr std::size_t MAX_BYTES = 1 << 17;

// Empties the queue and forgets everything sent and received.
void reset(void);

// Queues one event; the bytes count only for DATA, and a DATA event of no
// bytes is dropped (a receive of 0 bytes is the end of the connection). A
// receive hands out
// at most what one DATA event holds, less when its buffer is smaller (the
// rest waits for the next receive). Once the queue is empty, every receive
// finds the connection closed.
void push(event_kind kind, const char *data = nullptr, std::size_t n = 0);

// Queues the events of a record script: a control byte 0xFD is a receive
// that finds nothing yet, 0xFE a receive that fails, 0xFF the end of the
// connection (and of the script); any other control byte c is followed by
// c + 1 bytes of data that arrive together (a short record takes what is
// left). Stops at MAX_EVENTS. The number of events queued.
std::size_t push_script(const unsigned char *data, std::size_t size);

// The kind of event the latest receive met, and how many receives there
// have been.
event_kind last_event(void);
std::size_t recv_calls(void);

// Every byte handed out by receives so far, in order.
const char *received(void);
std::size_t received_count(void);

// True when every queued event has been received.
bool drained(void);

// Called with each complete command line sent (without its CR LF).
extern void (*on_command)(const char *line);

}  // namespace fake_net

#endif
