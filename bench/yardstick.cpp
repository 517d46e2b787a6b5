// The benchmark's yardstick: the fastest client we can write that sends
// exactly gathrix's command sequence, one command at a time and waiting for
// each reply: GROUP, ARTICLE first, then NEXT and ARTICLE until NEXT is
// refused. It throws the articles away. Blocking socket, TCP_NODELAY, one
// send per command, TCP_QUICKACK before every recv (Linux drops it again),
// a big receive buffer and a memmem scan for the end of each article.
//
// Usage: yardstick HOST PORT GROUP [split] [more] [recv=N]
// Prints "articles N seconds S per_second R"; status 0, or 1 on failure.
// The options take on one trait of gathrix's link each, to measure what it
// costs: split sends each command's text and its CR LF in two sends; recv=N
// receives at most N bytes a call (gathrix's receive area takes 1023).

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_client.h"

namespace {

using namespace bench;

size_t recv_size = BUF_SIZE;  // most bytes asked for by one recv
bool split_sends = false;
int first_send_flags = 0;

// Takes one line; returns its status number (the first three digits), and
// copies the line, without CR LF, into text when given.
int read_status(char *text, size_t text_size)
{
    for (;;) {
        const char *nl = static_cast<const char *>(std::memchr(buf + start, '\n', end - start));
        if (nl) {
            size_t len = static_cast<size_t>(nl - (buf + start)) + 1;
            int status = std::atoi(buf + start);
            if (text) {
                size_t n = len >= 2 ? len - 2 : 0;
                if (n >= text_size)
                    n = text_size - 1;
                std::memcpy(text, buf + start, n);
                text[n] = '\0';
            }
            start += len;
            return status;
        }
        receive(recv_size);
    }
}

// Skips an article's text up to and including the line "." that ends it.
void skip_article()
{
    static const char END[] = "\r\n.\r\n";
    bool at_text_start = true;
    for (;;) {
        if (at_text_start && end - start >= 3) {
            if (std::memcmp(buf + start, ".\r\n", 3) == 0) {
                start += 3;
                return;
            }
            at_text_start = false;
        }
        if (!at_text_start) {
            const char *hit = static_cast<const char *>(
                memmem(buf + start, end - start, END, sizeof END - 1));
            if (hit) {
                start = static_cast<size_t>(hit - buf) + sizeof END - 1;
                return;
            }
            // Keep the last four bytes: the end mark may straddle receives.
            if (end - start > 4)
                start = end - 4;
        }
        receive(recv_size);
    }
}

void send_all(const char *text, size_t len, int flags = 0)
{
    while (len > 0) {
        ssize_t n = send(sock, text, len, MSG_NOSIGNAL | flags);
        if (n <= 0)
            fail("send failed");
        text += n;
        len -= static_cast<size_t>(n);
    }
}

// Sends one command line (text that ends in CR LF).
void send_command(const char *text)
{
    size_t len = std::strlen(text);
    if (split_sends && len > 2) {
        send_all(text, len - 2, first_send_flags);
        send_all("\r\n", 2);
    } else {
        send_all(text, len);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    client_name = "yardstick";
    if (argc < 4) {
        std::fprintf(stderr, "usage: yardstick HOST PORT GROUP [split] [more] [recv=N]\n");
        return 1;
    }
    for (int i = 4; i < argc; i++) {
        if (std::strcmp(argv[i], "split") == 0)
            split_sends = true;
        else if (std::strcmp(argv[i], "more") == 0)
            first_send_flags = MSG_MORE;
        else if (std::strncmp(argv[i], "recv=", 5) == 0 && std::atol(argv[i] + 5) > 0)
            recv_size = static_cast<size_t>(std::atol(argv[i] + 5));
        else
            fail("unknown option");
    }
    auto t0 = std::chrono::steady_clock::now();

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *ai = nullptr;
    if (getaddrinfo(argv[1], argv[2], &hints, &ai) != 0 || !ai)
        fail("cannot resolve the host");
    sock = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (sock < 0 || connect(sock, ai->ai_addr, ai->ai_addrlen) != 0)
        fail("cannot connect");
    freeaddrinfo(ai);
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    char line[1024];
    if (read_status(line, sizeof line) >= 400)
        fail("greeting refused");

    char command[600];
    std::snprintf(command, sizeof command, "GROUP %.500s\r\n", argv[3]);
    send_command(command);
    long count = 0, first = 0, last = 0;
    int status = read_status(line, sizeof line);
    if (status != 211 || std::sscanf(line, "%*d %ld %ld %ld", &count, &first, &last) != 3)
        fail("GROUP refused");

    long articles = 0;
    if (last >= first) {
        std::snprintf(command, sizeof command, "ARTICLE %ld\r\n", first);
        send_command(command);
        for (;;) {
            if (read_status(nullptr, 0) != 220)
                break;
            skip_article();
            ++articles;
            send_command("NEXT\r\n");
            if (read_status(nullptr, 0) >= 400)
                break;
            send_command("ARTICLE\r\n");
        }
    }
    send_command("QUIT\r\n");
    close(sock);

    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("articles %ld seconds %.3f per_second %.0f\n", articles, seconds,
                seconds > 0 ? articles / seconds : 0.0);
    return 0;
}
