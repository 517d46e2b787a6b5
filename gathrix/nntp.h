// The server link: one connection to the NNTP server at a time, command
// sending, reply-line framing from a fixed receive buffer, reply
// classification and network error reports. Its sources: nntp.cpp (the
// connection and its layers), nntp_send.cpp (command lines),
// nntp_frame.cpp (reply framing), nntp_reply.cpp (the link's words).
#ifndef GATHRIX_NNTP_H
#define GATHRIX_NNTP_H

#include <cstdint>

#include "numbers.h"

namespace tcpip {
struct layer_ops;
}

// Size of the receive area; a server line is at most MAX_LINE - 3 characters
// and callers hand in buffers of MAX_LINE bytes for one.
constexpr int MAX_LINE = 1024;

// What the link's calls give. Plain enums, so that a caller may still
// test them as numbers (0 is success, a failure is below 0).
enum LinkResult {
    LINK_OK = 0,
    LINK_FAILED = -1,  // reported on stdout unless the call says otherwise
};

// What nntp_init gives.
enum LinkOpen {
    OPEN_DONE = 0,          // connected
    OPEN_NO_HOST = -1,      // host unknown, library or socket failure
    OPEN_FAILED = -2,       // connect or TLS handshake failed, or silence
    OPEN_NO_NONBLOCK = -3,  // non-blocking mode could not be set
};

// What taking a line out of the receive buffer gives.
enum LineTake {
    LINE_TAKEN = 1,    // a line (or a piece of article text) was copied
    LINE_NOT_YET = 0,  // none is complete yet
    LINE_FAILED = -1,  // reported on stdout
};

// How check_result judges a reply.
enum Verdict {
    VERDICT_REFUSED = 0,  // 400 or above
    VERDICT_OK = 1,       // below 400
};

// Resolves server (a name, an IPv4 or IPv6 address, the latter also in
// brackets), connects to port (its low 16 bits) on the first of the host's
// addresses that answers, trying each in turn, and makes the socket
// non-blocking, printing progress and failures on stdout (a failure to
// connect is the last address's); with tls, runs the TLS handshake in
// between, verifying the server's certificate for the name server. OPEN_DONE
// when connected; OPEN_NO_HOST host unknown, library or socket failure;
// OPEN_FAILED connect or TLS handshake failed (or the server stayed
// silent in it for the idle limit:
// "Error: no reply from host in N seconds."); OPEN_NO_NONBLOCK
// non-blocking mode could not be set (after OPEN_FAILED and
// OPEN_NO_NONBLOCK no socket is left open). Reads nothing from
// the server and leaves the receive buffer alone.
LinkOpen nntp_init(const char *server, int32_t port, bool tls = false);

// The idle limit: the longest the link waits with nothing at all arriving
// from the server (in the TLS handshake, for a reply line or for article
// text), in seconds; 0 waits for ever, as after nntp_reset. Set it before
// nntp_init. A wait that reaches it prints "Error: no reply from host in N
// seconds." and fails; from then on every wait on the connection fails at
// once without a word, as the server is taken to be gone. A server that
// keeps sending, however slowly, never reaches it.
// Once a stop signal has been noted (plat_stop_signal), a wait that finds
// nothing to read fails without a word instead of pausing; lines already
// arriving are still handed out.
void nntp_set_idle_limit(int32_t seconds);

// Bytes received from the server on the connection so far (inside TLS,
// when it is on).
int64_t nntp_received_bytes(void);

// Closes the connection. Nothing is sent or read; the result is ignored.
void nntp_quit(void);

// Closes the connection after it was lost and forgets everything of it
// (the receive buffer, lines collected, the compression layer, a wait that
// reached the idle limit), keeping the idle limit and the bytes counted, so
// that nntp_init can open the next one in the same run.
void nntp_drop(void);

// Waits ms milliseconds with no connection, or less when a stop signal is
// noted. false when a stop signal ended it.
bool nntp_pause_ms(int32_t ms);

// Puts the link back to its state at program start: no connection, nothing
// received, not closed. Closes nothing; for harnesses that run the link
// many times in one process.
void nntp_reset(void);

// Sends text as one command line: the text, then CR LF, in two sends that
// are both always made; nothing at all for empty text. LINK_OK when sent, LINK_FAILED
// when either send failed (no message of its own). Between nntp_hold and
// nntp_flush the line is only collected (0), to leave with the others.
LinkResult nntp_send_host_msg(const char *text);

// Sends cmd as nntp_send_host_msg does, then waits for its reply line as
// get_next_message does. LINK_OK with the reply in reply (MAX_LINE bytes), LINK_FAILED
// when the send or the wait failed (nothing is read after a failed send).
LinkResult nntp_command(const char *cmd, char *reply);

// Collects the command lines sent from now on, so that a batch of them
// leaves in one send at nntp_flush (a full collection leaves early).
void nntp_hold(void);

// Sends the lines collected since nntp_hold in one send and stops
// collecting. LINK_OK, or LINK_FAILED when a send of the batch failed: then some of its
// lines may not have reached the server.
LinkResult nntp_flush(void);

// Copies one complete server line, without its CR LF, into buf (MAX_LINE
// bytes); a NUL byte inside the line comes out as a space. Receives only
// when no complete line is pending. LINE_TAKEN when a line was copied,
// LINE_NOT_YET when none is complete yet, LINE_FAILED on failure
// (reported on stdout): a receive error, a
// line too long for the buffer, or the server closed the connection. Of a
// line too long its first characters (at most MAX_LINE - 1) are in buf all
// the same, and the rest is dropped up to its CR LF, so the next call hands
// out the line after it; a closed connection makes every later call fail
// alike.
LineTake nntp_get_host_msg(char *buf);

// As nntp_get_host_msg, for article text, whose lines may be of any
// length: a line that does not fit the buffer is handed out in pieces of at
// most MAX_LINE - 1 characters with *more set to 1, then its last piece
// (possibly empty) with *more set to 0. A line that fits comes whole, with
// *more 0. Never fails for a line's length.
LineTake nntp_get_host_text(char *buf, int32_t *more);

// Waits as long as it takes for the next server line and copies it into
// buf (MAX_LINE bytes), pausing up to 100 ms between attempts (less when
// data arrives); standard output is flushed before each pause. LINK_OK with
// the line in buf, LINK_FAILED when the link failed.
LinkResult get_next_message(char *buf);

// As get_next_message, for the next piece of article text (see
// nntp_get_host_text): LINK_OK with the piece in buf and *more set, LINK_FAILED when the
// link failed.
LinkResult get_next_text(char *buf, int32_t *more);

// As get_next_message, but a line too long for the buffer is no failure:
// its first MAX_LINE - 1 characters come out in buf with *cut set, the rest
// is read away, and nothing is printed (see nntp_report_overflow). For a
// reply read ahead of its turn, whose failure is reported at the turn.
LinkResult get_next_reply_cut(char *buf, bool *cut);

// Prints what get_next_message prints for a line too long for the buffer.
void nntp_report_overflow(void);

// Whether the last wait for a line failed on a reply line too long for the
// buffer (nntp_report_overflow was called since that wait, or since the
// last command sent): the link is up and in step, and what the reply
// starts (an article's text) is the caller's to read past.
bool nntp_reply_overflowed(void);

// false once the connection is gone: the server closed it, a receive
// failed or the idle limit was reached. A reply too long for the buffer
// leaves it up and in step.
bool nntp_link_up(void);

// Judges a reply by its leading decimal number, read as atoi reads it
// (none: 0; out of the 32-bit range: clamped); stores the number in
// *status when status is not null. VERDICT_OK when below 400, else
// VERDICT_REFUSED (printing "Error: <line>" unless the status is 421, the silent "no next article").
Verdict check_result(const char *line, int32_t *status);

// The server's text as it may reach the console: line (at most MAX_LINE - 1
// characters) with every C0 control character but TAB, DEL, and every C1
// control, as a byte 0x80-0x9F outside a valid UTF-8 sequence or as the
// UTF-8 encoding of U+0080-U+009F, shown as one "?", so that a server
// cannot steer the user's terminal; other UTF-8 text, and any other byte,
// passes unchanged. The result lives in a static buffer until the next
// call.
const char *printable(const char *line);

// The leading number of a reply line as check_result reads it (none: 0;
// out of the 32-bit range: clamped). Prints nothing.
int32_t reply_status(const char *line);

// Puts a connection layer (ops, with its state self, as tcpip::push_layer
// takes them) on the connection, right after the line that announced it
// was handed out: the bytes received and not handed out yet, then those the
// socket library has read ahead, become the layer's first input, in order,
// and the receive buffer is left empty. LINK_OK, or LINK_FAILED (reported on stdout) when
// the socket library refuses; the buffer is then as it was.
LinkResult nntp_push_layer(const tcpip::layer_ops *ops, void *self);

// Sets up the compression layer (raw deflate both ways, the socket
// library's) ahead of the command that asks the server for it, so that a
// failure leaves the link as it was. LINK_OK, or LINK_FAILED (reported on stdout).
LinkResult nntp_compress_prepare(void);

// Puts the layer nntp_compress_prepare set up on the connection, as
// nntp_push_layer does, right after the line that announced it: from the
// next byte on, both directions are compressed. LINK_OK, or LINK_FAILED (reported on
// stdout; the layer is given up).
LinkResult nntp_compress_start(void);

// Gives up the layer nntp_compress_prepare set up, when it is not to be put
// on; nothing when none is set up.
void nntp_compress_cancel(void);

// Test hook, for the fuzz target that checks the framing: the receive
// buffer's bookkeeping as it stands, to read only. The program never
// calls it.
struct nntp_buffer_view {
    const char *buffer;  // the receive area, MAX_LINE + 1 bytes
    int32_t first;
    int32_t last;
    int32_t buffered_chars;
    bool host_closed;
    bool skip_line;  // the rest of a reply line too long is being dropped
};
nntp_buffer_view nntp_buffer_state(void);

// Prints the network error report for the failed step msg: a head naming
// the step and the reporting source file and line, then the socket
// library's text for its current error number, or "Unknown error <n>".
void spew_error(const char *msg, const char *file, int32_t line);

#endif
