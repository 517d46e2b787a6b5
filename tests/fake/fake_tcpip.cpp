// The scripted socket library; see fake_tcpip.h.
#include "fake_tcpip.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>

namespace fake_tcpip {

// The script and record that every fake call below reads and writes; reset() replaces it with a
// default state_t.
state_t state;

namespace {

// The layers put on the one connection, level 1 first, each with what
// was handed down to it as already received.
struct level_t {
    const tcpip::layer_ops *ops;
    void *self;
    std::string carry;
};
// The layer at level n sits at index n - 1, so levels.back() is the top; layered_sock is the
// socket they belong to, -1 when there are none.
std::vector<level_t> levels;
int layered_sock = -1;

// Closes the layers, the top one first.
void close_layers(void)
{
    // Each layer is closed while it is still in the vector, at the level it had, so its close can
    // still reach the layers under it through send_below and recv_below; only then is it popped.
    while (!levels.empty()) {
        tcpip::layer_at at = {layered_sock, static_cast<int>(levels.size())};
        const level_t &top = levels.back();
        if (top.ops->close)
            top.ops->close(top.self, &at);
        levels.pop_back();
    }
    layered_sock = -1;
}

}  // namespace

// The layers are closed before state is replaced, so each one gives up its own state and none is
// left pointing into a script that no longer exists.
void reset(void)
{
    close_layers();
    state = state_t{};
}

// Script steps for receives: data, nothing yet, a failure with a BSD number, or the end of the
// connection.
recv_step bytes(const std::string &b)
{
    return {DATA, b, 0};
}

recv_step would_block()
{
    return {WOULD_BLOCK, "", 0};
}

recv_step error(int bsd_error)
{
    return {FAILED, "", bsd_error};
}

recv_step closed()
{
    return {CLOSED, "", 0};
}

namespace {

// Storage for the official name lookup hands out.
char host_name[256];

// Lines are recorded only while logging is on; anything past 511 characters is cut by vsnprintf.
void note(const char *fmt, ...)
{
    if (!state.logging)
        return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    state.log.push_back(line);
}

// Adds sent bytes to the command being built up and passes each complete
// line on.
void collect_command(const char *buf, int len)
{
    // Sees the bytes as the link hands them over, before any layer encodes them. "GROUP g\r\n"
    // reaches on_command as "GROUP g". The run aborts once MAX_COMMAND bytes have built up without
    // a CRLF.
    for (int i = 0; i < len; i++) {
        std::string &c = state.command;
        if (c.size() == MAX_COMMAND)
            std::abort();
        c += buf[i];
        if (c.size() >= 2 && c[c.size() - 2] == '\r' && c[c.size() - 1] == '\n') {
            c.resize(c.size() - 2);
            std::string line;
            line.swap(c);
            if (state.on_command)
                state.on_command(line.c_str());
        }
    }
}

// One receive from the script, below every layer.
int script_recv(char *buf, int len)
{
    // Once the script has run out, each further receive is counted and reads as the end of the
    // connection.
    if (state.script.empty()) {
        state.unscripted_receives++;
        state.last_kind = CLOSED;
        return 0;
    }
    recv_step &step = state.script.front();
    state.last_kind = step.kind;
    if (step.kind == DATA) {
        // A data step longer than len is handed out over several receives, with taken marking the
        // point reached. For example, 10 bytes read 4 at a time come out as 4, 4 and 2, and
        // cut_receives grows by 2.
        std::size_t n = step.bytes.size() - state.taken;
        if (n > static_cast<std::size_t>(len)) {
            n = static_cast<std::size_t>(len);
            state.cut_receives++;
        }
        // Arriving data ends the silence that quiet_ms reports.
        state.quiet = 0;
        std::memcpy(buf, step.bytes.data() + state.taken, n);
        state.received.append(step.bytes, state.taken, n);
        state.taken += n;
        if (state.taken == step.bytes.size()) {
            state.script.pop_front();
            state.taken = 0;
        }
        return static_cast<int>(n);
    }
    // A non-data step is used up by one receive. A closed step returns 0 and leaves state.error as
    // it was.
    int error = step.kind == WOULD_BLOCK ? tcpip::SOCEWOULDBLOCK : step.error;
    bool closed = step.kind == CLOSED;
    state.script.pop_front();
    if (closed)
        return 0;
    state.error = error;
    return -1;
}

}  // namespace

}  // namespace fake_tcpip

namespace tcpip {

using fake_tcpip::note;
using fake_tcpip::state;

// The error number is set only when the scripted result is a failure.
int sock_init(void)
{
    note("sock_init");
    if (state.sock_init_result != 0)
        state.error = state.fail_error;
    return state.sock_init_result;
}

int lookup(const char *host, const char **canonical)
{
    note("lookup %s", host);
    if (!state.host_found)
        return -1;
    // The name is copied into static storage, as the real lookup keeps it; a name longer than 255
    // bytes is cut.
    std::snprintf(fake_tcpip::host_name, sizeof fake_tcpip::host_name, "%s",
                  state.host_name.c_str());
    *canonical = fake_tcpip::host_name;
    return static_cast<int>(state.addr_results.size());
}

int connect_host(unsigned short port)
{
    note("connect_host %d", port);
    state.connect_port = port;
    // Each entry of addr_results stands for one address. 0 connects and returns socket_result,
    // NO_SOCKET fails that address with -1 and fail_error, and any other value is that address's
    // error with -2. The last address tried decides the result; an empty list gives -2 and leaves
    // the error untouched.
    int result = -2;
    for (int r : state.addr_results) {
        state.tried++;
        if (r == 0)
            return state.socket_result;
        result = r == fake_tcpip::state_t::NO_SOCKET ? -1 : -2;
        state.error = r == fake_tcpip::state_t::NO_SOCKET ? state.fail_error : r;
    }
    return result;
}

int ioctl(int s, int request, char *arg, int len)
{
    note("ioctl %d 0x%x %d", s, static_cast<unsigned>(request), len);
    // The value is copied out only for a 4-byte argument.
    if (len == 4)
        std::memcpy(&state.ioctl_value, arg, 4);
    if (state.ioctl_result != 0)
        state.error = state.fail_error;
    return state.ioctl_result;
}

int send(int s, const char *buf, int len, int flags)
{
    note("send %d %d %d", s, len, flags);
    // Every send is recorded, a failing one too; send_fail[i] fails the send with index i,
    // counting from 0.
    std::size_t i = state.sent.size();
    state.sent.emplace_back(buf, static_cast<std::size_t>(len));
    if (i < state.send_fail.size() && state.send_fail[i] != 0) {
        state.error = state.send_fail[i];
        return -1;
    }
    state.quiet = 0;
    // With send_short set, one byte fewer than asked for is taken, and only the bytes taken reach
    // the commands and the layers.
    int taken = state.send_short ? len - 1 : len;
    fake_tcpip::collect_command(buf, taken);
    if (s == fake_tcpip::layered_sock && !fake_tcpip::levels.empty() && taken > 0) {
        const fake_tcpip::level_t &top = fake_tcpip::levels.back();
        layer_at at = {s, static_cast<int>(fake_tcpip::levels.size())};
        // The line-end rule of the real send: data that does not end in LF goes down as more.
        if (top.ops->send(top.self, &at, buf, taken, buf[taken - 1] != '\n') < 0)
            return -1;
    }
    return taken;
}

int recv(int s, char *buf, int len, int flags)
{
    note("recv %d %d %d", s, len, flags);
    if (len < 1)
        std::abort();  // the link never asks for nothing
    state.recv_calls++;
    if (s == fake_tcpip::layered_sock && !fake_tcpip::levels.empty()) {
        const fake_tcpip::level_t &top = fake_tcpip::levels.back();
        layer_at at = {s, static_cast<int>(fake_tcpip::levels.size())};
        return top.ops->recv(top.self, &at, buf, len);
    }
    return fake_tcpip::script_recv(buf, len);
}

int soclose(int s)
{
    note("soclose %d", s);
    if (s == fake_tcpip::layered_sock)
        fake_tcpip::close_layers();
    // A call of its own: it leaves its own error number behind, so a
    // report printed after the close would show the wrong text.
    state.error = 0;
    return 0;
}

int tcperrno(void)
{
    return state.error;
}

void pause(int s, int ms)
{
    note("pause %d %d", s, ms);
    state.pauses++;
    state.quiet += ms;
}

int tls_start(int s, const char *host)
{
    note("tls_start %d %s", s, host);
    state.tls_hosts.push_back(host);
    return state.tls_result;
}

// The ops and the early bytes are recorded even when the push fails. With layers_on false the push
// succeeds, but no layer goes on, so send and recv go past it.
int push_layer(int s, const layer_ops *ops, void *self, const char *early, int early_len)
{
    note("push_layer %d %d", s, early_len);
    state.pushed_ops.push_back(ops);
    state.pushed_early.emplace_back(early, static_cast<std::size_t>(early_len));
    if (state.push_result != 0) {
        state.error = state.fail_error;
        return state.push_result;
    }
    if (!state.layers_on)
        return 0;
    fake_tcpip::layered_sock = s;
    fake_tcpip::levels.push_back({ops, self, state.pushed_early.back()});
    if (!ops->connect)
        return 0;
    // The layer's handshake runs over the script, as the real library runs it.
    layer_at at = {s, static_cast<int>(fake_tcpip::levels.size())};
    int r = ops->connect(self, &at);
    // A failed handshake takes the layer off without closing it, so self stays the caller's.
    if (r != 0) {
        fake_tcpip::levels.pop_back();
        if (fake_tcpip::levels.empty())
            fake_tcpip::layered_sock = -1;
    }
    return r;
}

int send_below(const layer_at *at, const char *buf, int len, bool more)
{
    // Level 1 writes straight to the wire. A higher level hands its bytes to the layer under it,
    // so level 2 goes to levels[0] at level 1.
    if (at->level <= 1) {
        state.wire.append(buf, static_cast<std::size_t>(len));
        return len;
    }
    const fake_tcpip::level_t &below = fake_tcpip::levels[static_cast<std::size_t>(at->level - 2)];
    layer_at below_at = {at->sock, at->level - 1};
    return below.ops->send(below.self, &below_at, buf, len, more);
}

int recv_below(const layer_at *at, char *buf, int len)
{
    // Each layer's input begins with its own carry, then comes from the script for level 1 or from
    // the layer below.
    fake_tcpip::level_t &l = fake_tcpip::levels[static_cast<std::size_t>(at->level - 1)];
    if (!l.carry.empty()) {
        std::size_t n = std::min(l.carry.size(), static_cast<std::size_t>(len));
        std::memcpy(buf, l.carry.data(), n);
        l.carry.erase(0, n);
        return static_cast<int>(n);
    }
    if (at->level <= 1)
        return fake_tcpip::script_recv(buf, len);
    const fake_tcpip::level_t &below = fake_tcpip::levels[static_cast<std::size_t>(at->level - 2)];
    layer_at below_at = {at->sock, at->level - 1};
    return below.ops->recv(below.self, &below_at, buf, len);
}

void layer_error(int sys_errno)
{
    state.error = bsd_errno(sys_errno);
}

int wait_below(const layer_at *at, bool for_write)
{
    note("wait_below %d %d", at->sock, for_write ? 1 : 0);
    // Each wait counts as one pause and one slice of silence; it never reports a stop signal. With
    // a limit of 250 ms, the third wait brings quiet to 300 and returns -2.
    state.pauses++;
    state.quiet += tcpip::POLL_SLICE_MS;
    if (state.silence_limit > 0 && state.quiet >= state.silence_limit) {
        state.error = bsd_errno(ETIMEDOUT);
        return -2;
    }
    return 0;
}

const char *tls_error(void)
{
    return "scripted failure";
}

void set_keepalive_times(int idle_s, int interval_s, int count)
{
    note("set_keepalive_times %d %d %d", idle_s, interval_s, count);
}

void set_connect_timeout(int ms)
{
    note("set_connect_timeout %d", ms);
}

void set_silence_limit(int ms)
{
    note("set_silence_limit %d", ms);
    state.silence_limit = ms;
}

long quiet_ms(int s)
{
    note("quiet_ms %d", s);
    // The same silence is reported for any s.
    return state.quiet;
}

}  // namespace tcpip
