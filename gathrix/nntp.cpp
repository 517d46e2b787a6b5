// The server link: owns the one connection to the NNTP server, sends
// command lines and hands reply lines out of a fixed receive buffer.
//
// The buffer's consistency checks guard the framing against a silent
// loss of step with the server, so they stay in every build.
#undef NDEBUG
#include <cassert>

#include "nntp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stops.h"
#include "tcpip.h"

namespace {

// Pause between receive attempts while no complete line is there.
constexpr int POLL_PAUSE_MS = 100;
// The first pause of a wait: a stream of replies goes on within it, and
// the console is not written for it.
constexpr int FIRST_PAUSE_MS = 10;


// Handle of the connection, set by nntp_init as soon as it is opened.
int32_t nntp_socket;

// Receive area. Bytes first .. last - 1 have arrived and not been handed
// out yet; a NUL stands at index last. last stays below MAX_LINE, so the
// NUL always fits and at most MAX_LINE - 1 bytes are ever held. A struct,
// so that no local of a unit that includes this source hides the fields.
struct {
    char buffer[MAX_LINE + 1];
    int32_t first;
    int32_t last;
    int32_t buffered_chars;  // always last - first
} incoming;

// Command lines collected between nntp_hold and nntp_flush, to leave in
// one send: a window's NEXT/ARTICLE pairs cost one system call, not four
// each.
constexpr int32_t OUT_BUF = 4096;
struct {
    char buffer[OUT_BUF];
    int32_t len;
    bool holding;
    bool failed;  // a send of the collection failed
} outgoing;

// Set once the server has closed its side. The end of a stream is final,
// so every later call fails at once instead of waiting for data that
// cannot come.
bool host_closed;

// Set once a receive has failed: the connection is gone.
bool receive_failed;

// The compression layer set up and not put on yet (null: none).
struct {
    const tcpip::layer_ops *ops;
    void *self;
} compression;

// Set after a reply line too long for the buffer: its bytes are dropped as
// they arrive, up to and including its CR LF, so the next line read is the
// next reply and the link stays in step with the server.
bool skip_line;

// Set when the last wait failed on a reply line too long for the buffer
// (reported): the link is up and stays in step. Cleared by each wait and
// each command sent.
bool overflowed;

// The idle limit in seconds (0: none), and whether a wait has reached it.
int32_t idle_limit_s;
bool went_silent;

// Bytes received on the connection.
int64_t received_total;

}  // namespace

void nntp_reset(void)
{
    idle_limit_s = 0;
    went_silent = false;
    received_total = 0;
    nntp_socket = 0;
    incoming.first = incoming.last = incoming.buffered_chars = 0;
    incoming.buffer[0] = '\0';
    host_closed = false;
    receive_failed = false;
    skip_line = false;
    overflowed = false;
    compression.ops = nullptr;
    compression.self = nullptr;
    outgoing.len = 0;
    outgoing.holding = false;
    outgoing.failed = false;
}

namespace {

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

// nntp_get_host_msg and nntp_get_host_text in one: with more null a line
// too long for the buffer is an error, else it is handed out in pieces.
int32_t take_line(char *buf, int32_t *more)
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
                return 1;
            }
            if (incoming.buffered_chars != 0 && incoming.first != 0) {
                // The unfinished line goes to the front, so it can grow
                // to the whole buffer.
                std::memmove(incoming.buffer, incoming.buffer + incoming.first,
                             static_cast<std::size_t>(incoming.buffered_chars));
                incoming.first = 0;
                incoming.last = incoming.buffered_chars;
                incoming.buffer[incoming.last] = '\0';
            }
        }

        if (host_closed) {
            puts("Error: connection closed by host.");
            return -1;
        }

        assert(!incoming.first);
        if (incoming.last > MAX_LINE - 2) {
            if (more) {
                // At most MAX_LINE - 1 bytes, so the piece and its NUL fit.
                int32_t len = full_without_last_cr();
                hand_out(buf, len);
                consume(len);
                *more = 1;
                return 1;
            }
            // The line's head goes out all the same: the caller judges
            // whether an article's text follows it, to read that past too.
            int32_t len = full_without_last_cr();
            hand_out(buf, len);
            nntp_report_overflow();
            skip_line = true;
            consume(len);
            return -1;
        }

        int received = tcpip::recv(nntp_socket, incoming.buffer + incoming.last,
                                   MAX_LINE - 1 - incoming.last, 0);
        if (received < 0) {
            if (tcpip::tcperrno() == tcpip::SOCEWOULDBLOCK)
                return 0;
            receive_failed = true;
            spew_error("receiving from host", __FILE_NAME__, __LINE__);
            return -1;
        }
        if (received == 0) {
            host_closed = true;
            puts("Error: connection closed by host.");
            return -1;
        }
        received_total += received;
        incoming.buffered_chars += received;
        incoming.last += received;
        assert(incoming.last < MAX_LINE);
        incoming.buffer[incoming.last] = '\0';
    }
}

// Reports a server silent for the idle limit.
void report_silence(void)
{
    printf("Error: no reply from host in %ld second%s.\r\n", static_cast<long>(idle_limit_s),
           idle_limit_s == 1 ? "" : "s");
}

// get_next_message and get_next_text in one: calls take_line until it has
// a line or fails, pausing after each "nothing yet". The silence is the
// platform's to measure: it sees every byte cross, whatever layer holds it.
int32_t wait_for_line(char *buf, int32_t *more)
{
    overflowed = false;
    if (went_silent)
        return -1;
    for (bool first_pause = true;; first_pause = false) {
        int32_t r = take_line(buf, more);
        if (r < 0)
            return r;
        if (r > 0)
            return 0;
        if (idle_limit_s > 0 && tcpip::quiet_ms(nntp_socket) >= idle_limit_s * 1000L) {
            report_silence();
            went_silent = true;
            return -1;
        }
        // A stop signal ends a wait, never a stream of replies that are
        // already coming: the run stops between articles where it can.
        if (plat_stop_signal())
            return -1;
        // What has been printed shows while nothing else happens: the
        // console is written when the link has waited a moment, not after
        // every update nor in each short wait of a stream of replies.
        if (!first_pause)
            fflush(stdout);
        tcpip::pause(nntp_socket, first_pause ? FIRST_PAUSE_MS : POLL_PAUSE_MS);
    }
}

}  // namespace

int32_t nntp_init(const char *server, int32_t port, bool tls)
{
    const char *official = nullptr;
    int addresses = tcpip::lookup(server, &official);
    if (addresses < 0) {
        printf("Could not locate host %s\r\n", server);
        return -1;
    }
    printf("Attempting to connect to %s (%d)\r\n", official, static_cast<int>(port));
    if (addresses > tcpip::HOST_ADDRS_MAX)
        printf("%s has %d addresses; only the first %d are tried.\r\n", official, addresses,
               tcpip::HOST_ADDRS_MAX);

    if (tcpip::sock_init() != 0) {
        spew_error("initializing socket API", __FILE_NAME__, __LINE__);
        return -1;
    }

    // Every address of the host is tried in turn; a failure is the last
    // address's.
    nntp_socket = tcpip::connect_host(static_cast<unsigned short>(port & 0xFFFF));
    if (nntp_socket == -1) {
        spew_error("opening local socket", __FILE_NAME__, __LINE__);
        return -1;
    }
    if (nntp_socket < 0) {
        // A stop signal ends connecting as it ends a wait: without a word.
        if (!plat_stop_signal())
            spew_error("connecting", __FILE_NAME__, __LINE__);
        return -2;
    }
    printf("Connected to %s\r\n", official);

    // The handshake runs while the socket still blocks; afterwards TLS is
    // invisible here.
    int tls_result = tls ? tcpip::tls_start(nntp_socket, server) : 0;
    if (tls_result != 0) {
        if (tls_result == -2)
            report_silence();
        else if (!plat_stop_signal())
            printf("TLS handshake with %s failed: %s\r\n", server, tcpip::tls_error());
        tcpip::soclose(nntp_socket);
        return -2;
    }

    // Non-blocking, so the receive can tell "nothing yet" from data.
    int32_t no_block = 1;
    if (tcpip::ioctl(nntp_socket, tcpip::FIONBIO_, reinterpret_cast<char *>(&no_block),
                     sizeof no_block) != 0) {
        spew_error("placing socket in non-blocking mode", __FILE_NAME__, __LINE__);
        tcpip::soclose(nntp_socket);
        return -3;
    }
    return 0;
}

// A layer starts at the byte after the line that announced it, so what
// the buffer holds past that line is the layer's, not the link's.
int32_t nntp_push_layer(const tcpip::layer_ops *ops, void *self)
{
    static_assert(MAX_LINE - 1 <= tcpip::PUSH_EARLY_MAX, "the buffer fits the hand-over");
    if (tcpip::push_layer(nntp_socket, ops, self, incoming.buffer + incoming.first,
                          incoming.buffered_chars) != 0) {
        spew_error("adding a connection layer", __FILE_NAME__, __LINE__);
        return -1;
    }
    consume(incoming.last);
    return 0;
}

int32_t nntp_compress_prepare(void)
{
    if (tcpip::deflate_open(&compression.ops, &compression.self) != 0) {
        compression.ops = nullptr;
        compression.self = nullptr;
        spew_error("starting compression", __FILE_NAME__, __LINE__);
        return -1;
    }
    return 0;
}

int32_t nntp_compress_start(void)
{
    const tcpip::layer_ops *ops = compression.ops;
    compression.ops = nullptr;
    if (!ops || nntp_push_layer(ops, compression.self) != 0) {
        nntp_compress_cancel();
        return -1;
    }
    compression.self = nullptr;
    return 0;
}

void nntp_compress_cancel(void)
{
    if (compression.self)
        tcpip::deflate_discard(compression.self);
    compression.ops = nullptr;
    compression.self = nullptr;
}

void nntp_set_idle_limit(int32_t seconds)
{
    idle_limit_s = seconds;
    tcpip::set_silence_limit(static_cast<int>(seconds * 1000L));
}

int64_t nntp_received_bytes(void)
{
    return received_total;
}

nntp_buffer_view nntp_buffer_state(void)
{
    return {incoming.buffer, incoming.first, incoming.last,
            incoming.buffered_chars, host_closed, skip_line};
}

void nntp_quit(void)
{
    tcpip::soclose(nntp_socket);
}

void nntp_drop(void)
{
    tcpip::soclose(nntp_socket);
    nntp_compress_cancel();
    int32_t limit = idle_limit_s;
    int64_t received = received_total;
    nntp_reset();
    // No descriptor of someone else's is closed or written by mistake.
    nntp_socket = -1;
    idle_limit_s = limit;
    received_total = received;
}

bool nntp_pause_ms(int32_t ms)
{
    fflush(stdout);
    // Short steps: a stop signal is seen within one of them.
    for (int32_t left = ms; left > 0; left -= POLL_PAUSE_MS) {
        if (plat_stop_signal())
            return false;
        tcpip::pause(-1, left < POLL_PAUSE_MS ? left : POLL_PAUSE_MS);
    }
    return !plat_stop_signal();
}

// The platform layer joins the two sends into one segment; the second is
// made even when the first failed, as the link always has.
namespace {

// One send of the link. A send that waited for room until the idle limit
// passed with nothing crossing is reported as a silent receive is, and
// every later wait on the connection fails at once.
int send_now(const char *buf, int len)
{
    int sent = tcpip::send(nntp_socket, buf, len, 0);
    if (sent < 0 && !went_silent && idle_limit_s > 0 &&
        tcpip::quiet_ms(nntp_socket) >= idle_limit_s * 1000L) {
        report_silence();
        went_silent = true;
    }
    return sent;
}

// Sends what has been collected, as one send. false when it failed.
bool send_collected(void)
{
    int32_t n = outgoing.len;
    outgoing.len = 0;
    if (n > 0 && send_now(outgoing.buffer, n) < 0)
        outgoing.failed = true;
    return !outgoing.failed;
}

}  // namespace

int32_t nntp_send_host_msg(const char *text)
{
    overflowed = false;
    int len = static_cast<int>(std::strlen(text));
    if (len == 0)
        return 0;
    if (outgoing.holding) {
        // What was collected leaves first, so the lines keep their order.
        if (outgoing.len + len + 2 > OUT_BUF)
            send_collected();
        if (len + 2 <= OUT_BUF) {
            std::memcpy(outgoing.buffer + outgoing.len, text, static_cast<std::size_t>(len));
            std::memcpy(outgoing.buffer + outgoing.len + len, "\r\n", 2);
            outgoing.len += len + 2;
            return 0;
        }
    }
    int sent_text = send_now(text, len);
    int sent_end = send_now("\r\n", 2);
    return sent_text < 0 || sent_end < 0 ? -1 : 0;
}

int32_t nntp_command(const char *cmd, char *reply)
{
    return nntp_send_host_msg(cmd) || get_next_message(reply) ? -1 : 0;
}

void nntp_hold(void)
{
    outgoing.holding = true;
    outgoing.failed = false;
}

int32_t nntp_flush(void)
{
    outgoing.holding = false;
    return send_collected() ? 0 : -1;
}

// A line too long for the buffer is reported and dropped up to its CR LF
// (receiving as much as it takes), so the link stays in step.
int32_t nntp_get_host_msg(char *buf)
{
    return take_line(buf, nullptr);
}

// Article text may hold lines of any length: a full buffer without a line
// end goes out as a piece, so memory stays flat.
int32_t nntp_get_host_text(char *buf, int32_t *more)
{
    return take_line(buf, more);
}

int32_t get_next_message(char *buf)
{
    return wait_for_line(buf, nullptr);
}

int32_t get_next_text(char *buf, int32_t *more)
{
    return wait_for_line(buf, more);
}

int32_t get_next_reply_cut(char *buf, bool *cut)
{
    static char rest[MAX_LINE];
    int32_t more = 0;
    if (wait_for_line(buf, &more))
        return -1;
    *cut = more != 0;
    while (more)
        if (wait_for_line(rest, &more))
            return -1;
    return 0;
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

bool nntp_link_up(void)
{
    return !host_closed && !receive_failed && !went_silent;
}
