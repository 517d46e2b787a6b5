// The server link's line framing under any byte stream, cut into any
// receives, with "nothing yet", receive failures and the end of the
// connection in between, read once as reply lines (nntp_get_host_msg) and
// once as article text (nntp_get_host_text).
//
// Input: a sequence of records. A control byte 0xFD is a receive that
// finds nothing yet, 0xFE a receive that fails, 0xFF the end of the
// connection; any other control byte c is followed by c + 1 bytes of data
// that arrive together (a short record takes what is left).
//
// Checked after every call:
// - the buffer's bookkeeping holds (first <= last < MAX_LINE, pending
//   count = last - first, empty buffer at offset 0, NUL after the data);
// - what is handed out holds no CR LF pair and is at most MAX_LINE - 1
//   characters, a reply line or the last piece of a text line at most
//   1021;
// - a call that hands out nothing leaves no complete line pending (unless
//   it is the rest of a reply line being dropped);
// - "nothing yet" comes only from a receive that found nothing; a failure
//   without a failed or ended receive is a reply line too long, and never
//   happens to text;
// and at the end, against a model of the stream cut at its CR LF pairs,
// every NUL counted as a space (the link hands NULs out as spaces):
// - reply lines: each line of at most 1021 characters was handed out, each
//   longer one was reported once instead, in order; an unfinished line
//   that filled the buffer was reported and leaves at most its last CR
//   pending, any other is pending whole;
// - text: each line was handed out in pieces of the full buffer's 1023
//   bytes (1022 when the last of them is a CR, which may begin the line
//   end), then its last piece, and the unfinished line the same way, the
//   rest of it pending.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_net.h"
#include "nntp.h"

namespace {

const fake_tcpip::state_t &net = fake_tcpip::state;

constexpr std::size_t LONGEST_LINE = MAX_LINE - 3;
constexpr std::size_t FULL = MAX_LINE - 1;
// In the record of what came out: after a piece of text, that its line
// goes on; in place of a reply line, that it was reported as too long.
// Never part of what the link hands out (a NUL goes out as a space).
constexpr char MARK = '\0';

// What came out: lines and pieces, each line or last piece followed by
// CR LF, any other piece by MARK; for reply lines, a MARK for each report.
char handed_out[fuzz_net::MAX_BYTES + 3 * fuzz_net::MAX_EVENTS];
std::size_t handed_count;
// The same, as the model has it.
char expected[sizeof handed_out];
std::size_t expected_count;

void fail(const char *what)
{
    std::fprintf(stderr, "server link framing: %s\n", what);
    std::abort();
}

char as_handed_out(char c)
{
    return c == '\0' ? ' ' : c;
}

// Index of the first CR LF pair in p[0 .. n - 1], or n.
std::size_t crlf_at(const char *p, std::size_t n)
{
    for (std::size_t i = 0; i + 1 < n; i++)
        if (p[i] == '\r' && p[i + 1] == '\n')
            return i;
    return n;
}

void check_bookkeeping(void)
{
    const nntp_buffer_view b = nntp_buffer_state();
    if (b.first < 0 || b.first > b.last || b.last >= MAX_LINE)
        fail("offsets out of order");
    if (b.buffered_chars != b.last - b.first)
        fail("pending count is not last - first");
    if (b.buffered_chars == 0 && (b.first != 0 || b.last != 0))
        fail("empty buffer not back at offset 0");
    if (b.buffered_chars > 0 && b.buffer[b.last] != '\0')
        fail("no NUL after the pending data");
}

// The pending bytes, as the link would hand them out.
bool pending_has_crlf(void)
{
    const nntp_buffer_view b = nntp_buffer_state();
    std::size_t n = static_cast<std::size_t>(b.buffered_chars);
    return crlf_at(b.buffer + b.first, n) != n;
}

void record(const char *p, std::size_t n)
{
    std::memcpy(handed_out + handed_count, p, n);
    handed_count += n;
}

void expect(const char *p, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++)
        expected[expected_count++] = as_handed_out(p[i]);
}

// Calls the link until the connection ends, checking each call; text
// picks article text over reply lines.
void read_all(bool text, std::size_t steps, std::size_t size)
{
    // Every call hands out something, uses up at least one step, or skips
    // part of a long line (at most one call per received byte), so this
    // bounds a link that would spin.
    std::size_t calls_left = 2 * (steps + size) + 8;
    char line[MAX_LINE];
    for (;;) {
        if (calls_left-- == 0)
            fail("the link goes on without handing out or receiving anything");
        int recvs_before = net.recv_calls;
        int32_t more = 0;
        int32_t r = text ? nntp_get_host_text(line, &more) : nntp_get_host_msg(line);
        bool received = net.recv_calls != recvs_before;
        check_bookkeeping();
        if (r == 1) {
            std::size_t n = std::strlen(line);
            if (crlf_at(line, n) != n)
                fail("line holds a CR LF pair");
            if (more != 0 && more != 1)
                fail("the flag of a piece is neither 0 nor 1");
            if (n > (more ? FULL : LONGEST_LINE))
                fail("a line or piece longer than the buffer allows");
            record(line, n);
            if (more)
                record(&MARK, 1);
            else
                record("\r\n", 2);
            continue;
        }
        const nntp_buffer_view b = nntp_buffer_state();
        if (!b.skip_line && pending_has_crlf())
            fail("a complete line is pending but was not handed out");
        if (r == 0) {
            if (!received || net.last_kind != fake_tcpip::WOULD_BLOCK)
                fail("nothing yet without a receive that found nothing");
            continue;
        }
        if (r != -1)
            fail("result is not 1, 0 or -1");
        if (received && net.last_kind == fake_tcpip::FAILED)
            continue;  // the pending data stays; the link may be asked again
        if ((received && net.last_kind == fake_tcpip::CLOSED) || b.host_closed)
            break;
        if (text)
            fail("article text failed for a line's length");
        if (!b.skip_line)
            fail("failure without a failed receive or a line too long");
        record(&MARK, 1);
    }
    // A closed link stays closed: the next call fails without receiving.
    int recvs_before = net.recv_calls;
    if (nntp_get_host_msg(line) != -1 || net.recv_calls != recvs_before)
        fail("the link receives again after the end of the connection");
}

// The pieces of text from p on that fill the buffer, as expected; n bytes
// are left of the line, with its CR LF when ended. How many bytes the
// pieces took.
std::size_t expect_full_pieces(const char *p, std::size_t n, bool ended)
{
    // A full buffer that holds the CR LF holds the line's last piece.
    std::size_t most_left = ended ? FULL : FULL - 1;
    std::size_t at = 0;
    while (n - at > most_left) {
        std::size_t len = p[at + FULL - 1] == '\r' ? FULL - 1 : FULL;
        expect(p + at, len);
        expected[expected_count++] = MARK;
        at += len;
    }
    return at;
}

// Builds in expected what read_all must have recorded for the bytes
// received, compares, and checks the pending bytes. text as in read_all.
void check_against_model(bool text)
{
    const char *got = net.received.data();
    std::size_t n = net.received.size();
    expected_count = 0;
    std::size_t at = 0;
    for (;;) {
        std::size_t end = at + crlf_at(got + at, n - at);
        if (end == n)
            break;
        if (text) {
            std::size_t cut = at + expect_full_pieces(got + at, end + 2 - at, true);
            expect(got + cut, end + 2 - cut);
        } else if (end - at <= LONGEST_LINE) {
            expect(got + at, end + 2 - at);
        } else {
            expected[expected_count++] = MARK;
        }
        at = end + 2;
    }
    // The unfinished line.
    std::size_t rest = n - at;
    const nntp_buffer_view b = nntp_buffer_state();
    std::size_t pending = static_cast<std::size_t>(b.buffered_chars);
    if (text) {
        if (pending != rest - expect_full_pieces(got + at, rest, false))
            fail("the unfinished line's pieces and pending bytes differ from the model");
    } else if (rest >= FULL) {
        expected[expected_count++] = MARK;
        if (pending > 1 || (pending == 1 && got[n - 1] != '\r'))
            fail("more than a last CR pending after a reply line too long");
    } else if (pending != rest) {
        fail("the unfinished line is not what is pending");
    }
    if (expected_count != handed_count ||
        std::memcmp(expected, handed_out, handed_count) != 0)
        fail("what came out differs from the model");
    for (std::size_t i = 0; i < pending; i++)
        if (as_handed_out(b.buffer[b.first + i]) != as_handed_out(got[n - pending + i]))
            fail("pending bytes differ from the bytes received");
}

}  // namespace
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The link reports on stdout; only the checks matter here.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    for (bool text : {false, true}) {
        // The link as it is after nntp_init: empty buffer, open connection.
        nntp_reset();
        fuzz_net::start(nullptr);
        handed_count = 0;
        std::size_t steps = fuzz_net::push_records(data, size);
        read_all(text, steps, size);
        check_against_model(text);
    }
    return 0;
}
