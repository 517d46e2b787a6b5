// What the benchmark's own clients (the yardstick and the pipelined limit)
// share: one blocking socket and one big receive buffer whose pending bytes
// move to the front only when it is full.
#ifndef BENCH_CLIENT_H
#define BENCH_CLIENT_H

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

constexpr size_t BUF_SIZE = 1 << 20;
inline char buf[BUF_SIZE];
inline size_t start = 0;  // first byte not yet consumed
inline size_t end = 0;    // one past the last byte received
inline int sock = -1;
inline const char *client_name = "client";  // prefix of failure messages

// Prints what failed, prefixed by the client's name, and ends with status 1.
[[noreturn]] inline void fail(const char *what)
{
    std::fprintf(stderr, "%s: %s\n", client_name, what);
    std::exit(1);
}

// Receives at most most bytes after what is pending, first telling the
// kernel to acknowledge at once (Linux drops TCP_QUICKACK again by itself).
inline void receive(size_t most = BUF_SIZE)
{
    if (end == BUF_SIZE) {
        if (start == 0)
            fail("line longer than the buffer");
        std::memmove(buf, buf + start, end - start);
        end -= start;
        start = 0;
    }
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    size_t room = BUF_SIZE - end;
    ssize_t n = recv(sock, buf + end, room < most ? room : most, 0);
    if (n <= 0)
        fail(n == 0 ? "connection closed by the server" : "recv failed");
    end += static_cast<size_t>(n);
}

}  // namespace bench

#endif
