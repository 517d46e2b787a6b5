// The compression layer: both directions of the connection as raw deflate
// streams (no zlib or gzip wrapper), over whatever layer lies below it.
#include <cerrno>
#include <cstring>
#include <zlib.h>

#include "tcpip.h"

namespace tcpip {

namespace {

// Compressed bytes taken from below at once, and compressed bytes passed
// down at once. Neither bounds what a receive hands out: that is the
// caller's len, so a stream that inflates without end costs time, never
// memory.
constexpr std::size_t DEFLATE_INPUT = 16384;
constexpr std::size_t DEFLATE_OUTPUT = 4096;

// The largest window deflate knows; negative for a raw stream.
constexpr int RAW_WINDOW_BITS = -15;
// The least memory for the deflater: what is sent is commands, a few bytes
// each, and a small hash table and block buffer keep the run's peak memory
// down (the window size, which the peer's inflater depends on, is kept).
constexpr int DEFLATE_MEM_LEVEL = 1;

// The one connection's compression. A stream that failed (corrupt input,
// a send that failed with part of the stream gone) cannot be taken up
// again, so broken makes every later call fail.
struct deflate_t {
    bool in_use;
    bool broken;
    bool ended;        // the stream from below has ended
    bool maybe_more;   // the last inflate filled the caller's buffer
    z_stream inflater;
    z_stream deflater;
    unsigned char input[DEFLATE_INPUT];
    unsigned char output[DEFLATE_OUTPUT];
} zs;

// Marks the stream broken: the connection is aborted. -1.
int break_stream(deflate_t *d)
{
    d->broken = true;
    layer_error(ECONNABORTED);
    return -1;
}

// Compresses len bytes and passes what comes out down. Data that ends a
// message (not more) is flushed to a byte boundary, so the peer can
// decompress all of it at once. len, or -1.
int deflate_send(void *self, const layer_at *at, const char *buf, int len, bool more)
{
    deflate_t *d = static_cast<deflate_t *>(self);
    if (d->broken)
        return break_stream(d);
    z_stream &z = d->deflater;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(buf));
    z.avail_in = static_cast<uInt>(len);
    int flush = more ? Z_NO_FLUSH : Z_SYNC_FLUSH;
    do {
        z.next_out = d->output;
        z.avail_out = sizeof d->output;
        int r = deflate(&z, flush);
        if (r != Z_OK && r != Z_BUF_ERROR)
            return break_stream(d);
        int made = static_cast<int>(sizeof d->output - z.avail_out);
        // A full output buffer means more of the same message follows.
        if (made > 0 && send_below(at, reinterpret_cast<const char *>(d->output), made,
                                   more || z.avail_out == 0) < 0) {
            // Part of the stream is lost: the peer can no longer follow it.
            d->broken = true;
            return -1;
        }
    } while (z.avail_out == 0);
    return len;
}

// Hands out up to len decompressed bytes, taking compressed input from
// below only when what it holds makes nothing. Bytes, 0 at the end of the
// connection, or -1.
int deflate_recv(void *self, const layer_at *at, char *buf, int len)
{
    deflate_t *d = static_cast<deflate_t *>(self);
    if (d->broken)
        return break_stream(d);
    z_stream &z = d->inflater;
    for (;;) {
        if (z.avail_in == 0 && !d->maybe_more) {
            // A stream cut off inside a block ends as the connection does.
            if (d->ended)
                return 0;
            int got = recv_below(at, reinterpret_cast<char *>(d->input), sizeof d->input);
            if (got < 0)
                return -1;
            if (got == 0) {
                d->ended = true;
                return 0;
            }
            z.next_in = d->input;
            z.avail_in = static_cast<uInt>(got);
        }
        uInt in_before = z.avail_in;
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = static_cast<uInt>(len);
        int r = inflate(&z, Z_SYNC_FLUSH);
        int made = len - static_cast<int>(z.avail_out);
        d->maybe_more = z.avail_out == 0;
        if (r == Z_STREAM_END) {
            // The peer closed its stream: nothing can follow it.
            d->ended = true;
            z.avail_in = 0;
            d->maybe_more = false;
        } else if (r != Z_OK && r != Z_BUF_ERROR) {
            // What came before the fault is good; the fault shows next.
            d->broken = true;
            if (made == 0)
                return break_stream(d);
        } else if (made == 0 && z.avail_in == in_before && z.avail_in > 0) {
            return break_stream(d);  // zlib makes no headway on this input
        }
        if (made > 0)
            return made;
        if (d->ended)
            return 0;
    }
}

// Input that a receive may work on without waiting below.
std::size_t deflate_buffered(const void *self)
{
    const deflate_t *d = static_cast<const deflate_t *>(self);
    if (d->broken)
        return 1;  // the failure is there to be taken
    return d->inflater.avail_in + (d->maybe_more ? 1 : 0);
}

// Frees zlib's state; the stream has no goodbye of its own.
void deflate_end(deflate_t *d)
{
    inflateEnd(&d->inflater);
    deflateEnd(&d->deflater);
    d->in_use = false;
}

void deflate_close(void *self, const layer_at *)
{
    deflate_end(static_cast<deflate_t *>(self));
}

const layer_ops deflate_ops = {deflate_send, deflate_recv, deflate_buffered, deflate_close, nullptr};

}  // namespace

int deflate_open(const layer_ops **ops, void **self)
{
    if (zs.in_use) {
        layer_error(EALREADY);
        return -1;
    }
    std::memset(&zs.inflater, 0, sizeof zs.inflater);
    std::memset(&zs.deflater, 0, sizeof zs.deflater);
    if (inflateInit2(&zs.inflater, RAW_WINDOW_BITS) != Z_OK) {
        layer_error(ENOMEM);
        return -1;
    }
    if (deflateInit2(&zs.deflater, Z_DEFAULT_COMPRESSION, Z_DEFLATED, RAW_WINDOW_BITS,
                     DEFLATE_MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK) {
        inflateEnd(&zs.inflater);
        layer_error(ENOMEM);
        return -1;
    }
    zs.in_use = true;
    zs.broken = zs.ended = zs.maybe_more = false;
    *ops = &deflate_ops;
    *self = &zs;
    return 0;
}

void deflate_discard(void *self)
{
    deflate_t *d = static_cast<deflate_t *>(self);
    if (d && d->in_use)
        deflate_end(d);
}

}  // namespace tcpip
