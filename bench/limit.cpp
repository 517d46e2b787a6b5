// The latency benchmark's pipelined limit: the fastest fetch we can write,
// to measure the clients against. It keeps WINDOW commands in flight and
// throws the article text away. Blocking socket, TCP_NODELAY, and
// TCP_QUICKACK before every receive (Linux drops it again).
//
// Two modes:
//   limit HOST PORT GROUP WINDOW
//     selects GROUP, then asks for every article of it by number with
//     ARTICLE (the numbers come from the GROUP reply, one round trip).
//   limit HOST PORT @LIST WINDOW
//     LIST is a file of lines "GROUP FIRST LAST": for each line in order it
//     sends GROUP and ARTICLE FIRST to ARTICLE LAST, all of them through the
//     one window, never waiting for a GROUP reply before the commands after
//     it (the numbers are known beforehand). Every GROUP must be accepted.
// Prints "articles N" (articles received); status 0, or 1 on failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <string>
#include <vector>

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

void send_line(const std::string &text)
{
    std::string out = text + "\r\n";
    if (send(sock, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
        fail("send failed");
}

// Sends the commands keeping at most window of them unanswered and reads
// every reply: a GROUP must be accepted; an accepted ARTICLE's text is read
// and dropped, a refused one (a gap in the numbers) is passed over.
// Returns the number of articles received.
long pipeline(const std::vector<std::string> &commands, long window)
{
    size_t next = 0;  // next command to send
    long articles = 0;
    for (size_t done = 0; done < commands.size(); done++) {
        while (next < commands.size() && static_cast<long>(next - done) < window)
            send_line(commands[next++]);
        const char *reply = line();
        if (commands[done].compare(0, 6, "GROUP ") == 0) {
            if (std::strncmp(reply, "211 ", 4) != 0)
                fail("GROUP refused");
            continue;
        }
        if (reply[0] != '2')
            continue;
        while (std::strcmp(line(), ".") != 0)
            ;
        articles++;
    }
    return articles;
}

void add_articles(std::vector<std::string> &commands, long first, long last)
{
    for (long n = first; n <= last; n++)
        commands.push_back("ARTICLE " + std::to_string(n));
}

}  // namespace

int main(int argc, char **argv)
{
    client_name = "limit";
    if (argc != 5) {
        std::fprintf(stderr, "usage: limit HOST PORT GROUP|@LIST WINDOW\n");
        return 1;
    }
    long window = std::atol(argv[4]);
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1 || window < 1)
        fail("bad address or window");

    // The list is read before connecting, so that its reading is not timed
    // against the server.
    std::vector<std::string> commands;
    if (argv[3][0] == '@') {
        FILE *list = std::fopen(argv[3] + 1, "r");
        if (!list)
            fail("cannot open the list");
        char group[512];
        long first, last;
        while (std::fscanf(list, "%511s %ld %ld", group, &first, &last) == 3) {
            commands.push_back(std::string("GROUP ") + group);
            add_articles(commands, first, last);
        }
        std::fclose(list);
        if (commands.empty())
            fail("empty list");
    }

    sock = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        fail("connect failed");
    if (line()[0] != '2')
        fail("refused greeting");

    if (commands.empty()) {
        send_line(std::string("GROUP ") + argv[3]);
        long count, first, last;
        if (std::sscanf(line(), "211 %ld %ld %ld", &count, &first, &last) != 3)
            fail("GROUP refused");
        add_articles(commands, first, last);
    }
    long articles = pipeline(commands, window);
    send_line("QUIT");
    std::printf("articles %ld\n", articles);
    return 0;
}
