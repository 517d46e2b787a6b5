// The connection: its layers, sends and receives through them, the
// read-ahead, the pause and the server's silence.
#include "tcpip_impl.h"


#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tcpip {

namespace impl {

int last_error;

void fail(void)
{
    last_error = bsd_errno(errno);
}

}  // namespace impl

using namespace impl;

namespace {

// Read-ahead of one socket: a receive takes everything the kernel holds in
// one system call, and the link's small receives are then served from
// memory. Bytes pos .. len - 1 of data belong to socket owner.
constexpr std::size_t READ_AHEAD = 65536;
struct {
    int owner = -1;
    std::size_t pos = 0;
    std::size_t len = 0;
    char data[READ_AHEAD];
} ahead;

// Hands out up to len of the bytes *pos .. end - 1 of data, moving *pos on.
// The count given.
int take_held(const char *data, std::size_t *pos, std::size_t end, char *buf, int len)
{
    std::size_t n = end - *pos;
    if (n > static_cast<std::size_t>(len))
        n = static_cast<std::size_t>(len);
    std::memcpy(buf, data + *pos, n);
    *pos += n;
    return static_cast<int>(n);
}

// Hands out up to len bytes of read-ahead. The count given.
int take_ahead(char *buf, int len)
{
    return take_held(ahead.data, &ahead.pos, ahead.len, buf, len);
}

// Tells the kernel to acknowledge at once. Linux falls back to delayed
// ACKs by itself, so this is set before every receive.
void quick_ack(int s)
{
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Receives from the kernel, first telling it to acknowledge at once.
ssize_t kernel_recv(int s, char *buf, std::size_t len, int flags)
{
    quick_ack(s);
    ssize_t r;
    do
        r = ::recv(s, buf, len, flags);
    while (r < 0 && errno == EINTR);
    return r;
}

// A connection the peer reset between its connect and connect_host's look
// at it: made, so connect_host hands it out, but the look took the reset
// from the kernel, so the first receive that meets the end of the stream
// reports it instead.
struct {
    int sock = -1;
    int sys_errno = 0;
} reset_unseen;

// The one connection with layers above TCP: its socket, and for each
// level from 1 up (level n at levels[n - 1]) the layer and its carry, the
// bytes received for it before it was put on, which recv_below hands out
// before anything from below. A carry holds what the caller handed down
// and the whole read-ahead.
constexpr std::size_t CARRY_MAX = PUSH_EARLY_MAX + READ_AHEAD;
struct level_t {
    const layer_ops *ops;
    void *self;
    std::size_t carry_pos;
    std::size_t carry_len;
    char carry[CARRY_MAX];
};
struct {
    int sock = -1;
    int depth = 0;  // layers above TCP
    level_t levels[MAX_LAYERS];
} stack;

// True when s has layers above TCP.
bool layered(int s)
{
    return stack.depth > 0 && stack.sock == s;
}

// TCP's send: all of buf, waiting for room, or -1.
int tcp_send(int s, const char *buf, int len, int flags, bool more)
{
    // A command goes out as its text and then its line end: the kernel holds
    // the text until the line end follows, so the server gets one segment
    // and wakes once per command.
    flags |= MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    // The socket does not block, and its buffer fills while the commands
    // of a window wait for their acknowledgements: the rest of a command
    // waits for room rather than being cut short or lost. A peer that
    // stopped reading ends the wait at the silence limit, as a silent
    // receive does; a peer that vanished, through the keepalive timeouts.
    int done = 0;
    while (done < len) {
        std::size_t left = static_cast<std::size_t>(len - done);
        ssize_t r = ::send(s, buf + done, left, flags);
        if (r >= 0) {
            done += static_cast<int>(r);
            note_traffic(s);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (wait_io(s, POLLOUT) < 0)
                return -1;
        } else if (errno != EINTR) {
            fail();
            return -1;
        }
    }
    return len;
}

// TCP's receive. Bytes, 0 when the peer has closed, or -1.
int tcp_recv(int s, char *buf, std::size_t len, int flags)
{
    ssize_t r = kernel_recv(s, buf, len, flags);
    if (r == 0 && len > 0 && reset_unseen.sock == s) {
        reset_unseen.sock = -1;
        errno = reset_unseen.sys_errno;
        r = -1;
    }
    if (r < 0)
        fail();
    if (r > 0)
        note_traffic(s);
    return static_cast<int>(r);
}

// One send into the connection's top layer; flags reach the kernel only
// when TCP is the top.
int connection_send(int s, const char *buf, int len, int flags, bool more)
{
    if (!layered(s))
        return tcp_send(s, buf, len, flags, more);
    const level_t &top = stack.levels[stack.depth - 1];
    layer_at at = {s, stack.depth};
    return top.ops->send(top.self, &at, buf, len, more);
}

// One receive from the connection's top layer, as connection_send.
int connection_recv(int s, char *buf, std::size_t len, int flags)
{
    if (!layered(s))
        return tcp_recv(s, buf, len, flags);
    const level_t &top = stack.levels[stack.depth - 1];
    layer_at at = {s, stack.depth};
    return top.ops->recv(top.self, &at, buf, static_cast<int>(len));
}

}  // namespace

namespace impl {

void note_reset(int s, int sys_errno)
{
    reset_unseen.sock = s;
    reset_unseen.sys_errno = sys_errno;
}

// Takes the top layer off without closing it: a layer whose start failed.
void drop_top(void)
{
    if (--stack.depth == 0)
        stack.sock = -1;
}

}  // namespace impl

int ioctl(int s, int request, char *arg, int len)
{
    if (request != FIONBIO_ || len != 4) {
        last_error = bsd_errno(EINVAL);
        return -1;
    }
    int on;
    std::memcpy(&on, arg, sizeof on);
    int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0) {
        fail();
        return -1;
    }
    return 0;
}

int send(int s, const char *buf, int len, int flags)
{
    if (len <= 0)
        return 0;
    return connection_send(s, buf, len, flags, buf[len - 1] != '\n');
}

int recv(int s, char *buf, int len, int flags)
{
    if (len <= 0)
        return 0;
    if (ahead.owner == s && ahead.pos < ahead.len)
        return take_ahead(buf, len);
    // The read-ahead serves one socket; any other, or a receive with flags,
    // goes straight to the connection.
    bool use_ahead = flags == 0 && (ahead.owner == s || ahead.pos == ahead.len);
    if (!use_ahead)
        return connection_recv(s, buf, static_cast<std::size_t>(len), flags);
    int r = connection_recv(s, ahead.data, READ_AHEAD, 0);
    if (r <= 0)
        return r;
    ahead.owner = s;
    ahead.pos = 0;
    ahead.len = static_cast<std::size_t>(r);
    return take_ahead(buf, len);
}

int send_below(const layer_at *at, const char *buf, int len, bool more)
{
    if (at->level <= 1)
        return tcp_send(at->sock, buf, len, 0, more);
    const level_t &below = stack.levels[at->level - 2];
    layer_at below_at = {at->sock, at->level - 1};
    return below.ops->send(below.self, &below_at, buf, len, more);
}

int recv_below(const layer_at *at, char *buf, int len)
{
    level_t &l = stack.levels[at->level - 1];
    if (l.carry_pos < l.carry_len)
        return take_held(l.carry, &l.carry_pos, l.carry_len, buf, len);
    if (at->level <= 1)
        return tcp_recv(at->sock, buf, static_cast<std::size_t>(len), 0);
    const level_t &below = stack.levels[at->level - 2];
    layer_at below_at = {at->sock, at->level - 1};
    return below.ops->recv(below.self, &below_at, buf, len);
}

void layer_error(int sys_errno)
{
    last_error = bsd_errno(sys_errno);
}

int push_layer(int s, const layer_ops *ops, void *self, const char *early, int early_len)
{
    if (early_len < 0 || early_len > PUSH_EARLY_MAX) {
        layer_error(EMSGSIZE);
        return -1;
    }
    if (stack.depth > 0 && stack.sock != s) {
        layer_error(EALREADY);
        return -1;
    }
    if (stack.depth == MAX_LAYERS) {
        layer_error(ETOOMANYREFS);
        return -1;
    }
    level_t &l = stack.levels[stack.depth];
    l.ops = ops;
    l.self = self;
    l.carry_pos = 0;
    l.carry_len = static_cast<std::size_t>(early_len);
    if (early_len > 0)
        std::memcpy(l.carry, early, l.carry_len);
    // What was read ahead came out of the layer that is now below.
    if (ahead.owner == s && ahead.pos < ahead.len) {
        std::size_t n = ahead.len - ahead.pos;
        std::memcpy(l.carry + l.carry_len, ahead.data + ahead.pos, n);
        l.carry_len += n;
        ahead.pos = ahead.len = 0;
    }
    stack.sock = s;
    stack.depth++;
    if (!ops->connect)
        return 0;
    layer_at at = {s, stack.depth};
    int r = ops->connect(self, &at);
    if (r != 0)
        drop_top();
    return r;
}

int soclose(int s)
{
    if (reset_unseen.sock == s)
        reset_unseen.sock = -1;
    forget_traffic(s);
    if (ahead.owner == s) {
        ahead.owner = -1;
        ahead.pos = ahead.len = 0;
    }
    while (layered(s)) {
        const level_t &top = stack.levels[stack.depth - 1];
        layer_at at = {s, stack.depth};
        top.ops->close(top.self, &at);
        drop_top();
    }
    return close(s);
}

int tcperrno(void)
{
    return last_error;
}

void pause(int s, int ms)
{
    if (ahead.owner == s && ahead.pos < ahead.len)
        return;  // already readable
    // Bytes that a layer has taken from the kernel are not readable to poll.
    for (int level = layered(s) ? stack.depth : 0; level > 0; level--) {
        const level_t &l = stack.levels[level - 1];
        if (l.carry_pos < l.carry_len || l.ops->buffered(l.self) > 0)
            return;
    }
    pollfd p;
    p.fd = s;
    p.events = POLLIN;
    p.revents = 0;
    poll(&p, 1, ms);
}

}  // namespace tcpip
