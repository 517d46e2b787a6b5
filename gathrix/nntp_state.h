// The server link's state, shared by the link's own sources and by no one
// else: nntp.cpp (the connection and its layers), nntp_send.cpp (command
// lines) and nntp_frame.cpp (reply framing from the receive buffer).
#ifndef GATHRIX_NNTP_STATE_H
#define GATHRIX_NNTP_STATE_H

#include <cstdint>

#include "nntp.h"

namespace link_state {

// Command lines collected between nntp_hold and nntp_flush, to leave in
// one send: a window's NEXT/ARTICLE pairs cost one system call, not four
// each.
constexpr int32_t OUT_BUF = 4096;

// Handle of the connection, set by nntp_init as soon as it is opened.
extern int32_t nntp_socket;

// Receive area. Bytes first .. last - 1 have arrived and not been handed
// out yet; a NUL stands at index last. last stays below MAX_LINE, so the
// NUL always fits and at most MAX_LINE - 1 bytes are ever held. A struct,
// so that no local hides the fields.
struct Incoming {
    char buffer[MAX_LINE + 1];
    int32_t first;
    int32_t last;
    int32_t buffered_chars;  // always last - first
};
extern Incoming incoming;

struct Outgoing {
    char buffer[OUT_BUF];
    int32_t len;
    bool holding;
    bool failed;  // a send of the collection failed
};
extern Outgoing outgoing;

// Set once the server has closed its side. The end of a stream is final,
// so every later call fails at once instead of waiting for data that
// cannot come.
extern bool host_closed;

// Set once a receive has failed: the connection is gone.
extern bool receive_failed;

// Set after a reply line too long for the buffer: its bytes are dropped as
// they arrive, up to and including its CR LF, so the next line read is the
// next reply and the link stays in step with the server.
extern bool skip_line;

// Set when the last wait failed on a reply line too long for the buffer
// (reported): the link is up and stays in step. Cleared by each wait and
// each command sent.
extern bool overflowed;

// The idle limit in seconds (0: none), and whether a wait has reached it.
extern int32_t idle_limit_s;
extern bool went_silent;

// Bytes received on the connection.
extern int64_t received_total;

// Empties the receive area and the collected commands, and forgets how
// the connection ended (nntp_frame.cpp, nntp_send.cpp).
void frame_reset(void);
void send_reset(void);

// Prints "Error: no reply from host in N seconds." for the idle limit.
void report_silence(void);

}  // namespace link_state

#endif
