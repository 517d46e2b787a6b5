// The latency benchmark's pipelined limit: the fastest fetch of a group we
// can write, to measure the clients against. It selects the group and asks
// for every article by number with ARTICLE, keeping WINDOW commands in
// flight, and throws the text away. Blocking socket, TCP_NODELAY, and
// TCP_QUICKACK before every receive (Linux drops it again).
//
// Usage: limit HOST PORT GROUP WINDOW
// Prints "articles N"; status 0, or 1 on failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>

#include "bench_client.h"

namespace {

using namespace bench;

// The next line, without its CR LF, NUL-terminated in place.
char *line()
{
    for (;;) {
        char *p = static_cast<char *>(memmem(buf + start, end - start, "\r\n", 2));
        if (p) {
            *p = '\0';
            char *l = buf + start;
            start = static_cast<size_t>(p - buf) + 2;
            return l;
        }
        receive();
    }
}

void send_line(const char *text)
{
    char out[128];
    int n = std::snprintf(out, sizeof out, "%s\r\n", text);
    if (send(sock, out, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
        fail("send failed");
}

}  // namespace

int main(int argc, char **argv)
{
    client_name = "limit";
    if (argc != 5) {
        std::fprintf(stderr, "usage: limit HOST PORT GROUP WINDOW\n");
        return 1;
    }
    long window = std::atol(argv[4]);
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1 || window < 1)
        fail("bad address or window");
    sock = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        fail("connect failed");
    if (line()[0] != '2')
        fail("refused greeting");

    char cmd[128];
    std::snprintf(cmd, sizeof cmd, "GROUP %s", argv[3]);
    send_line(cmd);
    long count, first, last;
    if (std::sscanf(line(), "211 %ld %ld %ld", &count, &first, &last) != 3)
        fail("GROUP refused");

    long next = first;  // next number to ask for
    long articles = 0;
    for (long done = first; done <= last; done++) {
        while (next <= last && next - done < window) {
            std::snprintf(cmd, sizeof cmd, "ARTICLE %ld", next++);
            send_line(cmd);
        }
        if (line()[0] != '2')
            continue;  // a gap in the numbers
        while (std::strcmp(line(), ".") != 0)
            ;
        articles++;
    }
    send_line("QUIT");
    std::printf("articles %ld\n", articles);
    return 0;
}
