// The scripted socket library; see fake_tcpip.h.
#include "fake_tcpip.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace fake_tcpip {

// The one shared instance: every tcpip function below reads its set-up from it and records into
// it, so a test arranges it before driving the link and inspects it afterwards.
state_t state;

recv_step bytes(const std::string &b)
{
    // The result is the string's length, so a positive step hands out exactly these bytes and
    // leaves the error at 0.
    return {static_cast<int>(b.size()), b, 0};
}

recv_step would_block()
{
    return {-1, "", tcpip::SOCEWOULDBLOCK};
}

recv_step error(int bsd_error)
{
    return {-1, "", bsd_error};
}

recv_step closed()
{
    return {0, "", 0};
}

namespace {

// Storage for the host entry gethostbyname hands out.
constexpr int MAX_ADDRS = 4;
char host_name[256];
unsigned char host_addrs[MAX_ADDRS][4];
// One slot more than MAX_ADDRS, so the null that ends the list always fits, even with four
// addresses.
char *host_addr_ptrs[MAX_ADDRS + 1];
tcpip::hostent host_entry;

// Formats into a 512-byte line; vsnprintf truncates anything longer before it reaches the log.
void note(const char *fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    state.log.push_back(line);
}

}  // namespace

}  // namespace fake_tcpip

namespace tcpip {

using fake_tcpip::note;
using fake_tcpip::state;

int sock_init(void)
{
    note("sock_init");
    if (state.sock_init_result != 0)
        state.error = state.fail_error;
    return state.sock_init_result;
}

hostent *gethostbyname(const char *name)
{
    note("gethostbyname %s", name);
    if (!state.host_found)
        return nullptr;
    // Copies into static storage so the returned entry stays valid after the call; names of 256
    // characters or more are cut to 255.
    std::snprintf(fake_tcpip::host_name, sizeof fake_tcpip::host_name, "%s",
                  state.host_name.c_str());
    std::size_t n = 0;
    // At most MAX_ADDRS addresses are copied; the default two give pointers 0 and 1, and slot 2
    // becomes null.
    for (; n < state.host_addrs.size() && n < fake_tcpip::MAX_ADDRS; n++) {
        std::memcpy(fake_tcpip::host_addrs[n], state.host_addrs[n].data(), 4);
        fake_tcpip::host_addr_ptrs[n] = reinterpret_cast<char *>(fake_tcpip::host_addrs[n]);
    }
    fake_tcpip::host_addr_ptrs[n] = nullptr;
    fake_tcpip::host_entry.h_name = fake_tcpip::host_name;
    fake_tcpip::host_entry.h_addr_list = fake_tcpip::host_addr_ptrs;
    return &fake_tcpip::host_entry;
}

void endhostent(void)
{
    note("endhostent");
}

int socket(int domain, int type, int protocol)
{
    note("socket %d %d %d", domain, type, protocol);
    if (state.socket_result < 0)
        state.error = state.fail_error;
    return state.socket_result;
}

unsigned short bswap(unsigned short v)
{
    // Swaps the two bytes, e.g. 0x1234 becomes 0x3412; the cast drops the bits shifted past 16.
    return static_cast<unsigned short>((v << 8) | (v >> 8));
}

int connect(int s, const sockaddr_in *addr, int len)
{
    note("connect %d %d", s, len);
    // Copies the size of connect_addr whatever len says.
    std::memcpy(&state.connect_addr, addr, sizeof state.connect_addr);
    if (state.connect_result != 0)
        state.error = state.fail_error;
    return state.connect_result;
}

int ioctl(int s, int request, char *arg, int len)
{
    note("ioctl %d 0x%x %d", s, static_cast<unsigned>(request), len);
    // Only a four-byte argument is recorded into ioctl_value.
    if (len == 4)
        std::memcpy(&state.ioctl_value, arg, 4);
    if (state.ioctl_result != 0)
        state.error = state.fail_error;
    return state.ioctl_result;
}

int send(int s, const char *buf, int len, int flags)
{
    note("send %d %d %d", s, len, flags);
    // The call's index, since sent grows by one on every call; the bytes are recorded even when
    // this call is scripted to fail.
    std::size_t i = state.sent.size();
    state.sent.emplace_back(buf, static_cast<std::size_t>(len));
    if (i < state.send_fail.size() && state.send_fail[i] != 0) {
        state.error = state.send_fail[i];
        return -1;
    }
    // With send_short a send of 10 bytes reports 9.
    return state.send_short ? len - 1 : len;
}

int recv(int s, char *buf, int len, int flags)
{
    note("recv %d %d %d", s, len, flags);
    state.recv_calls++;
    if (state.script.empty()) {
        ADD_FAILURE() << "recv called with nothing scripted";
        state.error = 57;  // ENOTCONN: ends the link's wait
        return -1;
    }
    fake_tcpip::recv_step step = state.script.front();
    state.script.pop_front();
    if (step.result < 0) {
        state.error = step.error;
        return -1;
    }
    // A step longer than the request is cut to len, and its remaining bytes are dropped rather
    // than kept for the next recv.
    if (step.result > len) {
        ADD_FAILURE() << "scripted " << step.result << " bytes, recv asked for " << len;
        step.result = len;
    }
    std::memcpy(buf, step.bytes.data(), static_cast<std::size_t>(step.result));
    return step.result;
}

int soclose(int s)
{
    note("soclose %d", s);
    // A call of its own: it leaves its own error number behind, so a
    // report printed after the close would show the wrong text.
    state.error = 0;
    return 0;
}

int tcperrno(void)
{
    // Only the failure paths and soclose change this value, so it holds the last failure until
    // soclose clears it.
    return state.error;
}

void pause(int s, int ms)
{
    note("pause %d %d", s, ms);
    // Counts the call only; nothing waits.
    state.pauses++;
}

int bsd_errno(int sys_errno)
{
    return sys_errno;
}

int tls_start(int s, const char *host)
{
    note("tls_start %d %s", s, host);
    (void)s;
    (void)host;
    return 0;
}

const char *tls_error(void)
{
    return "no TLS here";
}

}  // namespace tcpip
