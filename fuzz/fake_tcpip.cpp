// The fuzz targets' socket library; see fake_tcpip.h.
#include "fake_tcpip.h"

#include <cstdlib>
#include <cstring>

namespace fake_net {

// Set by the target, or left null: send checks it before calling it with each finished command
// line.
void (*on_command)(const char *line);

namespace {

// One queued receive: for DATA its bytes sit in pool from start for len bytes, and every other
// kind has len 0.
struct event {
    event_kind kind;
    std::size_t start;  // into pool
    std::size_t len;
};

event events[MAX_EVENTS];
std::size_t event_count;
std::size_t next_event;
std::size_t taken;  // bytes of events[next_event] already handed out
char pool[MAX_BYTES];
std::size_t pool_used;

// A copy of every byte recv has handed out, in order. It cannot overflow, because each pooled byte
// goes out at most once and pool holds at most MAX_BYTES.
char got[MAX_BYTES];
std::size_t got_count;
event_kind latest = CLOSED;
std::size_t recv_count;

// A command line is collected until its CR LF has been sent.
constexpr std::size_t MAX_COMMAND = 2048;
char command[MAX_COMMAND + 1];
std::size_t command_len;

int error_number;

char host_name[] = "fuzz.invalid";
char host_addr[4] = {127, 0, 0, 1};
char *host_addrs[] = {host_addr, nullptr};
tcpip::hostent host = {host_name, host_addrs};

}  // namespace

// Leaves on_command as it is, and leaves the pool's old bytes in place, since pool_used going back
// to 0 makes them unreachable.
void reset(void)
{
    event_count = next_event = taken = pool_used = got_count = command_len = 0;
    latest = CLOSED;
    recv_count = 0;
    error_number = 0;
}

// A full event table or pool aborts. Kinds other than DATA keep no bytes, whatever n is passed.
void push(event_kind kind, const char *data, std::size_t n)
{
    if (event_count == MAX_EVENTS || pool_used + n > MAX_BYTES)
        std::abort();
    if (kind != DATA)
        n = 0;
    else if (n == 0)
        return;  // a receive of no bytes would mean the end of the connection
    if (n)
        std::memcpy(pool + pool_used, data, n);
    events[event_count++] = {kind, pool_used, n};
    pool_used += n;
}

event_kind last_event(void)
{
    return latest;
}

const char *received(void)
{
    return got;
}

std::size_t received_count(void)
{
    return got_count;
}

std::size_t recv_calls(void)
{
    return recv_count;
}

std::size_t push_script(const unsigned char *data, std::size_t size)
{
    constexpr unsigned char OP_NOTHING_YET = 0xFD;
    constexpr unsigned char OP_FAILURE = 0xFE;
    constexpr unsigned char OP_END = 0xFF;
    std::size_t events = 0;
    // The loop's increment counts each record, so returning at 0xFF adds the one record that the
    // increment never reaches.
    for (std::size_t i = 0; i < size && events < MAX_EVENTS; events++) {
        unsigned char op = data[i++];
        if (op == OP_NOTHING_YET) {
            push(WOULD_BLOCK);
        } else if (op == OP_FAILURE) {
            push(FAILED);
        } else if (op == OP_END) {
            push(CLOSED);
            return events + 1;
        } else {
            // For example, control byte 0x02 followed by "abcd" queues "abc" as one DATA event,
            // and 'd' is read as the next control byte.
            std::size_t n = static_cast<std::size_t>(op) + 1;
            if (n > size - i)
                n = size - i;
            push(DATA, reinterpret_cast<const char *>(data + i), n);
            i += n;
        }
    }
    return events;
}

bool drained(void)
{
    return next_event == event_count;
}

}  // namespace fake_net

namespace tcpip {

using namespace fake_net;

int sock_init(void)
{
    return 0;
}

hostent *gethostbyname(const char *)
{
    return &host;
}

void endhostent(void)
{
}

int socket(int, int, int)
{
    return 3;
}

// Swaps the two bytes, so 0x1234 becomes 0x3412.
unsigned short bswap(unsigned short v)
{
    return static_cast<unsigned short>((v << 8) | (v >> 8));
}

int connect(int, const sockaddr_in *, int)
{
    return 0;
}

int ioctl(int, int, char *, int)
{
    return 0;
}

// Bytes collect across calls until the buffer ends in CR LF. The CR then becomes the NUL that ends
// the line for on_command, and collection starts over. Every byte counts as sent.
int send(int, const char *buf, int len, int)
{
    for (int i = 0; i < len; i++) {
        if (command_len == MAX_COMMAND)
            std::abort();  // no command of the client is that long
        command[command_len++] = buf[i];
        if (command_len >= 2 && command[command_len - 2] == '\r' && command[command_len - 1] == '\n') {
            command[command_len - 2] = '\0';
            if (on_command)
                on_command(command);
            command_len = 0;
        }
    }
    return len;
}

// Every call is counted, even one that finds the queue empty. An empty queue reports CLOSED and
// returns 0 without consuming anything, so the end repeats forever.
int recv(int, char *buf, int len, int)
{
    if (len < 1)
        std::abort();  // the link never asks for nothing
    recv_count++;
    if (next_event == event_count) {
        latest = CLOSED;
        return 0;
    }
    event &e = events[next_event];
    latest = e.kind;
    switch (e.kind) {
    case DATA: {
        // A DATA event larger than the buffer goes out over several calls. For example, 10 bytes
        // read with len 4 come out as 4, 4, then 2, and only the last call moves to the next
        // event.
        std::size_t n = e.len - taken;
        if (n > static_cast<std::size_t>(len))
            n = static_cast<std::size_t>(len);
        std::memcpy(buf, pool + e.start + taken, n);
        std::memcpy(got + got_count, pool + e.start + taken, n);
        got_count += n;
        taken += n;
        if (taken == e.len) {
            next_event++;
            taken = 0;
        }
        return static_cast<int>(n);
    }
    // Both failures consume their event and return -1, leaving tcperrno set until the next failure
    // or reset.
    case WOULD_BLOCK:
        next_event++;
        error_number = SOCEWOULDBLOCK;
        return -1;
    case FAILED:
        next_event++;
        error_number = 54;  // ECONNRESET
        return -1;
    case CLOSED:
        next_event++;
        return 0;
    }
    return 0;
}

int soclose(int)
{
    return 0;
}

int tcperrno(void)
{
    return error_number;
}

void pause(int, int)
{
}

// The fake's error numbers are already the BSD ones, so they pass through unchanged.
int bsd_errno(int sys_errno)
{
    return sys_errno;
}

int tls_start(int s, const char *host)
{
    (void)s;
    (void)host;
    return 0;
}

const char *tls_error(void)
{
    return "no TLS here";
}

}  // namespace tcpip
