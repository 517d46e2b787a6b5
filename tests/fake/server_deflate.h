// The server's side of a compressed link, for the tests and fuzz targets
// that script one: a raw deflate stream (zlib, window bits -15) as a
// server keeps it, one pack after another.
#ifndef TESTS_FAKE_SERVER_DEFLATE_H
#define TESTS_FAKE_SERVER_DEFLATE_H

#include <cstring>
#include <string>
#include <zlib.h>

namespace fake_tcpip {

class ServerDeflate {
public:
    ServerDeflate()
    {
        std::memset(&z_, 0, sizeof z_);
        deflateInit2(&z_, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    }
    ~ServerDeflate() { deflateEnd(&z_); }
    ServerDeflate(const ServerDeflate &) = delete;
    ServerDeflate &operator=(const ServerDeflate &) = delete;

    // The stream's next bytes for plain, flushed to a byte boundary
    // (Z_SYNC_FLUSH) unless flush says otherwise (Z_NO_FLUSH: they may
    // wait for later packs).
    std::string pack(const std::string &plain, int flush = Z_SYNC_FLUSH)
    {
        std::string out;
        z_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
        z_.avail_in = static_cast<uInt>(plain.size());
        unsigned char chunk[4096];
        do {
            z_.next_out = chunk;
            z_.avail_out = sizeof chunk;
            deflate(&z_, flush);
            out.append(reinterpret_cast<char *>(chunk), sizeof chunk - z_.avail_out);
        } while (z_.avail_out == 0);
        return out;
    }

private:
    z_stream z_;
};

}  // namespace fake_tcpip

#endif
