// The server link's line framing under any byte stream, cut into any
// receives, with "nothing yet", receive failures and the end of the
// connection in between.
//
// Input: a sequence of records. A control byte 0xFD is a receive that
// finds nothing yet, 0xFE a receive that fails, 0xFF the end of the
// connection; any other control byte c is followed by c + 1 bytes of data
// that arrive together (a short record takes what is left).
//
// Checked after every call of nntp_get_host_msg:
// - the buffer's bookkeeping holds (first <= last < MAX_LINE, pending
//   count = last - first, empty buffer at offset 0, NUL after the data);
// - a line handed out is at most 1021 characters and holds no CR LF pair;
// - a call that hands out nothing leaves no complete line pending;
// - "nothing yet" comes only from a receive that found nothing, and a
//   failure without a failed or ended receive is the full-buffer overflow;
// and at the end: the lines handed out, each followed by the CR LF that
// ended it, then the pending bytes, are exactly the bytes received, with
// every NUL as a space (the link hands NULs out as spaces).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_net.h"

// The link keeps its buffer in its own unnamed namespace. Compiling its
// source into this file lets the target check that state's bookkeeping.
#include "nntp.cpp"

namespace {

const fake_tcpip::state_t &net = fake_tcpip::state;

constexpr int32_t LONGEST_LINE = MAX_LINE - 3;

char handed_out[fuzz_net::MAX_BYTES + 2 * fuzz_net::MAX_EVENTS];
std::size_t handed_count;

void fail(const char *what)
{
    std::fprintf(stderr, "server link framing: %s\n", what);
    std::abort();
}

char as_handed_out(char c)
{
    return c == '\0' ? ' ' : c;
}

bool has_crlf(const char *p, std::size_t n)
{
    for (std::size_t i = 0; i + 1 < n; i++)
        if (p[i] == '\r' && p[i + 1] == '\n')
            return true;
    return false;
}

void check_bookkeeping(void)
{
    if (first < 0 || first > last || last >= MAX_LINE)
        fail("offsets out of order");
    if (buffered_chars != last - first)
        fail("pending count is not last - first");
    if (buffered_chars == 0 && (first != 0 || last != 0))
        fail("empty buffer not back at offset 0");
    if (buffered_chars > 0 && incoming_buffer[last] != '\0')
        fail("no NUL after the pending data");
}

// The pending bytes, as the link would hand them out.
bool pending_has_crlf(void)
{
    return has_crlf(incoming_buffer + first, static_cast<std::size_t>(buffered_chars));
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
    // The link as it is after nntp_init: empty buffer, open connection.
    nntp_reset();
    fuzz_net::start(nullptr);
    handed_count = 0;

    std::size_t events = fuzz_net::push_records(data, size);

    // Every call either hands out a line or uses up at least one event,
    // so this bounds a link that would spin.
    std::size_t calls_left = 2 * (events + size) + 8;
    char line[MAX_LINE];
    for (;;) {
        if (calls_left-- == 0)
            fail("the link goes on without handing out or receiving anything");
        int recvs_before = net.recv_calls;
        int32_t r = nntp_get_host_msg(line);
        bool received = net.recv_calls != recvs_before;
        check_bookkeeping();
        if (r == 1) {
            std::size_t n = std::strlen(line);
            if (n > static_cast<std::size_t>(LONGEST_LINE))
                fail("line longer than 1021 characters");
            if (has_crlf(line, n))
                fail("line holds a CR LF pair");
            std::memcpy(handed_out + handed_count, line, n);
            handed_count += n;
            handed_out[handed_count++] = '\r';
            handed_out[handed_count++] = '\n';
            continue;
        }
        if (pending_has_crlf())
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
        if (received && net.last_kind == fake_tcpip::CLOSED)
            break;
        if (host_closed)
            break;  // closed before: fails at once, every time
        if (buffered_chars != MAX_LINE - 1)
            fail("failure without a failed receive or a full buffer");
        break;
    }
    // A closed link stays closed: the next call fails without receiving.
    if (host_closed) {
        int recvs_before = net.recv_calls;
        if (nntp_get_host_msg(line) != -1 || net.recv_calls != recvs_before)
            fail("the link receives again after the end of the connection");
    }

    const char *got = net.received.data();
    std::size_t got_count = net.received.size();
    std::size_t pending = static_cast<std::size_t>(buffered_chars);
    if (handed_count + pending != got_count)
        fail("bytes handed out plus pending differ from bytes received");
    for (std::size_t i = 0; i < handed_count; i++)
        if (handed_out[i] != as_handed_out(got[i]))
            fail("handed-out lines differ from the bytes received");
    for (std::size_t i = 0; i < pending; i++)
        if (as_handed_out(incoming_buffer[first + i]) != as_handed_out(got[handed_count + i]))
            fail("pending bytes differ from the bytes received");
    return 0;
}
