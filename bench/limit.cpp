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

namespace {

constexpr size_t BUF_SIZE = 1 << 20;
char buf[BUF_SIZE];
size_t start = 0;  // first byte not yet consumed
size_t end = 0;    // one past the last byte received
int sock = -1;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "limit: %s\n", what);
    std::exit(1);
}

void receive()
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
    ssize_t n = recv(sock, buf + end, BUF_SIZE - end, 0);
    if (n <= 0)
        fail(n == 0 ? "connection closed by the server" : "recv failed");
    end += static_cast<size_t>(n);
}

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
