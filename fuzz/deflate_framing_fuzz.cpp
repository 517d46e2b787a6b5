// The server link's framing over the compression layer, under any stream.
//
// Input: a mode byte, then a record script as fuzz_net::push_records reads
// it (data, "nothing yet", failures, the end).
// - Even mode: the records' data is what the server means to say. It is
//   deflated, record by record, each record flushed or not as its length
//   is odd or even (so blocks span receives), and the link reads it
//   through the layer; it reads the same records plain as well. Checked:
//   what the link hands out (reply lines, reports of lines too long, or
//   article text in pieces) is the same both ways, byte for byte.
// - Odd mode: the records' bytes arrive as the compressed stream itself,
//   mostly not deflate at all. Checked: the link never spins, and once a
//   call has failed on a corrupt stream every later call fails at once,
//   without a receive.
// Sanitizers catch the rest (the layer's buffers, zlib's state).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <zlib.h>

#include "fuzz_net.h"
#include "nntp.h"
#include "server_deflate.h"

namespace {

const fake_tcpip::state_t &net = fake_tcpip::state;

// What a link reading through a stream that inflates far may hand out
// before the target stops reading: enough for every path of the link.
constexpr std::size_t MOST_HANDED_OUT = 1 << 20;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "framing over compression: %s\n", what);
    std::abort();
}

// What the link handed out: lines and pieces, a piece whose line goes on
// followed by a NUL, a whole line by CR LF, a report by a NUL alone.
std::string handed_plain;
std::string handed_packed;

// How a reading ended.
enum Ending { ENDED, ABORTED, PLENTY };

// The BSD number of a connection aborted: what a corrupt stream fails with.
constexpr int CONNECTION_ABORTED = 53;

// Reads with the link until the connection ends or the stream fails (or
// a link that spins is caught), recording into out. text picks article
// text over reply lines.
Ending read_all(bool text, std::size_t steps, std::size_t size, std::string *out)
{
    std::size_t calls_left = 4 * (steps + size) + 16;
    char line[MAX_LINE];
    for (;;) {
        int recvs_before = net.recv_calls;
        int32_t more = 0;
        int32_t r = text ? nntp_get_host_text(line, &more) : nntp_get_host_msg(line);
        bool received = net.recv_calls != recvs_before;
        if (r == 1) {
            out->append(line);
            out->append(more ? std::string(1, '\0') : std::string("\r\n"));
            if (out->size() > MOST_HANDED_OUT)
                return PLENTY;
            continue;
        }
        if (calls_left-- == 0)
            fail("the link goes on without handing out anything");
        if (r == 0)
            continue;
        if (received && net.error == CONNECTION_ABORTED)
            return ABORTED;
        if (received && net.last_kind == fake_tcpip::FAILED)
            continue;
        if (nntp_buffer_state().host_closed || (received && net.last_kind == fake_tcpip::CLOSED))
            return ENDED;
        if (!nntp_buffer_state().skip_line)
            fail("a failure that is neither the stream's, a receive's nor a line's length");
        out->push_back('\0');
    }
}

// Deflates the data records of the script the fake holds in place, each
// flushed when its length is odd; what a record leaves unflushed goes out
// flushed before the end (or at the end of the script). Records that come
// to nothing are left out: an empty receive is the end of the connection.
void deflate_script(void)
{
    fake_tcpip::ServerDeflate server;
    std::deque<fake_tcpip::recv_step> packed;
    auto pack = [&](const std::string &plain, int flush) {
        std::string out = server.pack(plain, flush);
        if (!out.empty())
            packed.push_back(fake_tcpip::bytes(out));
    };
    for (const fake_tcpip::recv_step &step : fake_tcpip::state.script) {
        if (step.kind == fake_tcpip::DATA) {
            pack(step.bytes, step.bytes.size() % 2 ? Z_SYNC_FLUSH : Z_NO_FLUSH);
        } else {
            if (step.kind == fake_tcpip::CLOSED)
                pack("", Z_SYNC_FLUSH);
            packed.push_back(step);
        }
    }
    if (packed.empty() || packed.back().kind != fake_tcpip::CLOSED)
        pack("", Z_SYNC_FLUSH);
    fake_tcpip::state.script = packed;
}

// A fresh link with the compression layer on, as after a 206 line.
void compressed_link(void)
{
    if (nntp_compress_prepare() != 0 || nntp_compress_start() != 0)
        fail("the layer does not go on");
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
    if (size == 0)
        return 0;
    bool raw = data[0] & 1;
    bool text = data[0] & 2;
    data++;
    size--;
    if (raw) {
        nntp_reset();
        fuzz_net::start(nullptr);
        compressed_link();
        std::size_t steps = fuzz_net::push_records(data, size);
        handed_packed.clear();
        if (read_all(text, steps, size, &handed_packed) == ABORTED) {
            // A corrupt stream fails for good, without a look below.
            std::size_t left = net.script.size();
            std::size_t taken = net.taken;
            char line[MAX_LINE];
            int32_t more = 0;
            if (nntp_get_host_msg(line) != -1 || nntp_get_host_text(line, &more) != -1)
                fail("the link reads on after a corrupt stream");
            if (net.script.size() != left || net.taken != taken || net.error != CONNECTION_ABORTED)
                fail("the layer receives again after a corrupt stream");
        }
        fake_tcpip::reset();
        return 0;
    }

    nntp_reset();
    fuzz_net::start(nullptr);
    std::size_t steps = fuzz_net::push_records(data, size);
    handed_plain.clear();
    Ending plain_end = read_all(text, steps, size, &handed_plain);

    nntp_reset();
    fuzz_net::start(nullptr);
    compressed_link();
    steps = fuzz_net::push_records(data, size);
    deflate_script();
    handed_packed.clear();
    Ending packed_end = read_all(text, steps + net.script.size(), size, &handed_packed);
    fake_tcpip::reset();

    if (plain_end == ABORTED || packed_end == ABORTED)
        fail("a stream deflated whole is taken for a corrupt one");
    if (handed_plain != handed_packed)
        fail("the link hands out something else through the layer");
    return 0;
}
