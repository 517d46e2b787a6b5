// The latency benchmark's delay line: two TUN devices, and every IP packet
// that arrives on one leaves by the other after a fixed delay, in order;
// with a rate, each direction is also a link of that many kbit/s: packets
// leave one after another, each taking its size at that rate, then the
// delay.
// With one device moved into each of two network namespaces, the two talk
// over real TCP with a round trip of twice the delay: the kernels' own
// Nagle, delayed ACKs and congestion control all take part, which a proxy
// that delays bytes would hide.
//
// Usage: delayline NAME_A NAME_B DELAY_US READY_FILE [RATE_KBIT]
// Creates the devices (gone again when the process ends), writes READY_FILE
// once they exist, then forwards until SIGTERM or SIGINT. Status 0, or 1
// with a message on standard error.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Largest packet a device hands over (its MTU is 1500).
constexpr size_t PACKET_MAX = 2048;
// Packets one direction can hold back: enough for a few megabytes in flight.
constexpr size_t QUEUE_LEN = 4096;

struct Packet {
    long long due_ns;  // when it may leave
    size_t len;
    unsigned char data[PACKET_MAX];
};

// One direction: packets read from `from`, due to be written to `to`.
struct Line {
    int from;
    int to;
    long long free_ns;  // when the link has sent the packets before
    size_t head;        // oldest held packet
    size_t count;       // packets held
    Packet queue[QUEUE_LEN];
};

Line lines[2];
volatile sig_atomic_t stopping = 0;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "delayline: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

long long now_ns(void)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Opens a TUN device of that name without packet information headers.
int open_tun(const char *name)
{
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        fail("/dev/net/tun");
    ifreq req;
    std::memset(&req, 0, sizeof req);
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(req.ifr_name, IFNAMSIZ, "%s", name);
    if (ioctl(fd, TUNSETIFF, &req) < 0)
        fail(name);
    return fd;
}

// The time a packet of len bytes takes on a link of rate_kbit (0: none).
long long sending_ns(size_t len, long long rate_kbit)
{
    return rate_kbit > 0 ? static_cast<long long>(len) * 8000000LL / rate_kbit : 0;
}

// Takes every packet waiting on the line's input: it leaves once the
// packets before it have been sent and it has been sent itself, then the
// delay later. A full queue drops the packet, as a full router queue would.
void take(Line &line, long long delay_ns, long long rate_kbit)
{
    for (;;) {
        Packet &p = line.queue[(line.head + line.count) % QUEUE_LEN];
        ssize_t n = read(line.from, p.data, sizeof p.data);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return;
            fail("read");
        }
        if (line.count == QUEUE_LEN)
            continue;
        p.len = static_cast<size_t>(n);
        long long now = now_ns();
        long long start = line.free_ns > now ? line.free_ns : now;
        line.free_ns = start + sending_ns(p.len, rate_kbit);
        p.due_ns = line.free_ns + delay_ns;
        line.count++;
    }
}

// Sends on every packet whose time has come.
void release(Line &line)
{
    long long now = now_ns();
    while (line.count > 0 && line.queue[line.head].due_ns <= now) {
        Packet &p = line.queue[line.head];
        // A device that is down or full loses the packet, as a wire would.
        if (write(line.to, p.data, p.len) < 0 && errno == EINTR)
            continue;
        line.head = (line.head + 1) % QUEUE_LEN;
        line.count--;
    }
}

void on_signal(int)
{
    stopping = 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: delayline NAME_A NAME_B DELAY_US READY_FILE [RATE_KBIT]\n");
        return 1;
    }
    long long delay_ns = std::atoll(argv[3]) * 1000LL;
    long long rate_kbit = argc == 6 ? std::atoll(argv[5]) : 0;
    int a = open_tun(argv[1]);
    int b = open_tun(argv[2]);
    lines[0].from = a;
    lines[0].to = b;
    lines[1].from = b;
    lines[1].to = a;

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    FILE *ready = std::fopen(argv[4], "w");
    if (!ready || std::fclose(ready) != 0)
        fail(argv[4]);

    while (!stopping) {
        // Sleep until a packet arrives or the next one held is due.
        long long wait_ns = 100000000LL;
        long long now = now_ns();
        for (const Line &line : lines)
            if (line.count > 0) {
                long long left = line.queue[line.head].due_ns - now;
                if (left < wait_ns)
                    wait_ns = left < 0 ? 0 : left;
            }
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        timespec t = {static_cast<time_t>(wait_ns / 1000000000LL), static_cast<long>(wait_ns % 1000000000LL)};
        if (ppoll(p, 2, &t, nullptr) < 0 && errno != EINTR)
            fail("ppoll");
        for (Line &line : lines) {
            take(line, delay_ns, rate_kbit);
            release(line);
        }
    }
    return 0;
}
