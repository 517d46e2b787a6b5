// The server link's reply framing: reply lines and article text handed out
// of the fixed receive buffer, and the waits for them.
//
// The buffer's consistency checks guard the framing against a silent
// loss of step with the server, so they stay in every build.
#undef NDEBUG
#include <cassert>

#include "nntp.h"

#include <cstdio>
#include <cstring>

#include "nntp_state.h"
#include "stops.h"
#include "tcpip.h"

using namespace link_state;

namespace {

// Pause between receive attempts while no complete line is there.
constexpr int POLL_PAUSE_MS = 100;
// The first pause of a wait: a stream of replies goes on within it, and
// the console is not written for it.
constexpr int FIRST_PAUSE_MS = 10;

// Index of the CR of the first CR LF pair among the pending bytes, or -1.
// Goes by count, so a NUL among them hides nothing.
int32_t find_crlf(void)
{
    int32_t from = incoming.first;
    while (from < incoming.last - 1) {
        const char *cr = static_cast<const char *>(
            std::memchr(incoming.buffer + from, '\r',
                        static_cast<std::size_t>(incoming.last - 1 - from)));
        if (!cr)
            return -1;
        int32_t at = static_cast<int32_t>(cr - incoming.buffer);
        if (incoming.buffer[at + 1] == '\n')
            return at;
        from = at + 1;
    }
    return -1;
}

// Marks the pending bytes before index upto as handed out; an empty
// buffer starts again at offset 0.
void consume(int32_t upto)
{
    incoming.buffered_chars = incoming.last - upto;
    assert(incoming.buffered_chars >= 0);
    if (incoming.buffered_chars == 0) {
        incoming.first = 0;
        incoming.last = 0;
        incoming.buffer[incoming.last] = '\0';
    } else {
        incoming.first = upto;
        assert(incoming.first <= incoming.last);
    }
}

// Copies len pending bytes from first into buf as NUL-terminated text.
// A NUL byte goes out as a space, so the text is never cut short.
void hand_out(char *buf, int32_t len)
{
    std::memcpy(buf, incoming.buffer + incoming.first, static_cast<std::size_t>(len));
    for (int32_t i = 0; i < len; i++)
        if (buf[i] == '\0')
            buf[i] = ' ';
    buf[len] = '\0';
}

// The full buffer up to, not including, a CR in its last byte: that CR
// may begin the CR LF that ends the line, so it waits for the next byte.
int32_t full_without_last_cr(void)
{
    return incoming.buffer[incoming.last - 1] == '\r' ? incoming.last - 1 : incoming.last;
}

// Moves the unfinished line to the front, so it can grow to the whole
// buffer.
void to_front(void)
{
    std::memmove(incoming.buffer, incoming.buffer + incoming.first,
                 static_cast<std::size_t>(incoming.buffered_chars));
    incoming.first = 0;
    incoming.last = incoming.buffered_chars;
    incoming.buffer[incoming.last] = '\0';
}

// A full buffer without a line end: for article text (more not null) a
// piece, else a line too long for the buffer.
LineTake take_full(char *buf, int32_t *more)
{
    // At most MAX_LINE - 1 bytes, so the piece and its NUL fit.
    int32_t len = full_without_last_cr();
    hand_out(buf, len);
    consume(len);
    if (more) {
        *more = 1;
        return LINE_TAKEN;
    }
    // The line's head has gone out all the same: the caller judges
    // whether an article's text follows it, to read that past too.
    nntp_report_overflow();
    skip_line = true;
    return LINE_FAILED;
}

// nntp_get_host_msg and nntp_get_host_text in one: with more null a line
// too long for the buffer is an error, else it is handed out in pieces.
LineTake take_line(char *buf, int32_t *more)
{
    for (;;) {
        if (incoming.buffered_chars != 0) {
            // A CR at last - 1 has no LF after it yet.
            int32_t cr = find_crlf();
            if (skip_line) {
                if (cr >= 0) {
                    skip_line = false;
                    consume(cr + 2);
                    continue;
                }
                consume(full_without_last_cr());
            } else if (cr >= 0) {
                incoming.buffer[cr] = '\0';
                incoming.buffer[cr + 1] = '\0';
                // cr < last < MAX_LINE, so the line and its NUL fit in buf.
                hand_out(buf, cr - incoming.first);
                consume(cr + 2);
                if (more)
                    *more = 0;
                return LINE_TAKEN;
            }
            if (incoming.buffered_chars != 0 && incoming.first != 0)
                to_front();
        }

        if (host_closed) {
            puts("Error: connection closed by host.");
            return LINE_FAILED;
        }

        assert(!incoming.first);
        if (incoming.last > MAX_LINE - 2)
            return take_full(buf, more);

        int received = tcpip::recv(nntp_socket, incoming.buffer + incoming.last,
                                   MAX_LINE - 1 - incoming.last, 0);
        if (received < 0) {
            if (tcpip::tcperrno() == tcpip::SOCEWOULDBLOCK)
                return LINE_NOT_YET;
            receive_failed = true;
            spew_error("receiving from host", __FILE_NAME__, __LINE__);
            return LINE_FAILED;
        }
        if (received == 0) {
            host_closed = true;
            puts("Error: connection closed by host.");
            return LINE_FAILED;
        }
        received_total += received;
        incoming.buffered_chars += received;
        incoming.last += received;
        assert(incoming.last < MAX_LINE);
        incoming.buffer[incoming.last] = '\0';
    }
}

// get_next_message and get_next_text in one: calls take_line until it has
// a line or fails, pausing after each "nothing yet". The silence is the
// platform's to measure: it sees every byte cross, whatever layer holds it.
LinkResult wait_for_line(char *buf, int32_t *more)
{
    overflowed = false;
    if (went_silent)
        return LINK_FAILED;
    for (bool first_pause = true;; first_pause = false) {
        LineTake r = take_line(buf, more);
        if (r == LINE_FAILED)
            return LINK_FAILED;
        if (r == LINE_TAKEN)
            return LINK_OK;
        if (idle_limit_s > 0 && tcpip::quiet_ms(nntp_socket) >= idle_limit_s * 1000L) {
            report_silence();
            went_silent = true;
            return LINK_FAILED;
        }
        // A stop signal ends a wait, never a stream of replies that are
        // already coming: the run stops between articles where it can.
        if (plat_stop_signal())
            return LINK_FAILED;
        // What has been printed shows while nothing else happens: the
        // console is written when the link has waited a moment, not after
        // every update nor in each short wait of a stream of replies.
        if (!first_pause)
            fflush(stdout);
        tcpip::pause(nntp_socket, first_pause ? FIRST_PAUSE_MS : POLL_PAUSE_MS);
    }
}

}  // namespace

void link_state::frame_reset(void)
{
    incoming.first = incoming.last = incoming.buffered_chars = 0;
    incoming.buffer[0] = '\0';
    host_closed = false;
    receive_failed = false;
    skip_line = false;
    overflowed = false;
}

// A layer starts at the byte after the line that announced it, so what
// the buffer holds past that line is the layer's, not the link's.
LinkResult nntp_push_layer(const tcpip::layer_ops *ops, void *self)
{
    static_assert(MAX_LINE - 1 <= tcpip::PUSH_EARLY_MAX, "the buffer fits the hand-over");
    if (tcpip::push_layer(nntp_socket, ops, self, incoming.buffer + incoming.first,
                          incoming.buffered_chars) != 0) {
        spew_error("adding a connection layer", __FILE_NAME__, __LINE__);
        return LINK_FAILED;
    }
    consume(incoming.last);
    return LINK_OK;
}

nntp_buffer_view nntp_buffer_state(void)
{
    return {incoming.buffer, incoming.first, incoming.last,
            incoming.buffered_chars, host_closed, skip_line};
}

// A line too long for the buffer is reported and dropped up to its CR LF
// (receiving as much as it takes), so the link stays in step.
LineTake nntp_get_host_msg(char *buf)
{
    return take_line(buf, nullptr);
}

// Article text may hold lines of any length: a full buffer without a line
// end goes out as a piece, so memory stays flat.
LineTake nntp_get_host_text(char *buf, int32_t *more)
{
    return take_line(buf, more);
}

LinkResult get_next_message(char *buf)
{
    return wait_for_line(buf, nullptr);
}

LinkResult get_next_text(char *buf, int32_t *more)
{
    return wait_for_line(buf, more);
}

LinkResult get_next_reply_cut(char *buf, bool *cut)
{
    static char rest[MAX_LINE];
    int32_t more = 0;
    if (wait_for_line(buf, &more))
        return LINK_FAILED;
    *cut = more != 0;
    while (more)
        if (wait_for_line(rest, &more))
            return LINK_FAILED;
    return LINK_OK;
}

void nntp_report_overflow(void)
{
    overflowed = true;
    printf("Error: buffer overflow on receive.");
}

bool nntp_reply_overflowed(void)
{
    return overflowed;
}

