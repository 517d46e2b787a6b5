// The server link: owns the one connection to the NNTP server, opens it
// (every address, TLS), puts layers on it and closes it. Command lines
// leave through nntp_send.cpp; replies are framed by nntp_frame.cpp.
#include "nntp.h"

#include <cstdio>

#include "nntp_state.h"
#include "stops.h"
#include "tcpip.h"

namespace link_state {

int32_t nntp_socket;
Incoming incoming;
Outgoing outgoing;
bool host_closed;
bool receive_failed;
bool skip_line;
bool overflowed;
int32_t idle_limit_s;
bool went_silent;
int64_t received_total;

void report_silence(void)
{
    printf("Error: no reply from host in %ld second%s.\r\n", static_cast<long>(idle_limit_s),
           idle_limit_s == 1 ? "" : "s");
}

}  // namespace link_state

using namespace link_state;

namespace {

// Pause between the steps of a wait with no connection.
constexpr int POLL_PAUSE_MS = 100;

// The compression layer set up and not put on yet (null: none).
struct {
    const tcpip::layer_ops *ops;
    void *self;
} compression;

}  // namespace

void nntp_reset(void)
{
    idle_limit_s = 0;
    went_silent = false;
    received_total = 0;
    nntp_socket = 0;
    frame_reset();
    send_reset();
    compression.ops = nullptr;
    compression.self = nullptr;
}

LinkOpen nntp_init(const char *server, int32_t port, bool tls)
{
    const char *official = nullptr;
    int addresses = tcpip::lookup(server, &official);
    if (addresses < 0) {
        printf("Could not locate host %s\r\n", server);
        return OPEN_NO_HOST;
    }
    printf("Attempting to connect to %s (%d)\r\n", official, static_cast<int>(port));
    if (addresses > tcpip::HOST_ADDRS_MAX)
        printf("%s has %d addresses; only the first %d are tried.\r\n", official, addresses,
               tcpip::HOST_ADDRS_MAX);

    if (tcpip::sock_init() != 0) {
        spew_error("initializing socket API", __FILE_NAME__, __LINE__);
        return OPEN_NO_HOST;
    }

    // Every address of the host is tried in turn; a failure is the last
    // address's.
    nntp_socket = tcpip::connect_host(static_cast<unsigned short>(port & 0xFFFF));
    if (nntp_socket == -1) {
        spew_error("opening local socket", __FILE_NAME__, __LINE__);
        return OPEN_NO_HOST;
    }
    if (nntp_socket < 0) {
        // A stop signal ends connecting as it ends a wait: without a word.
        if (!plat_stop_signal())
            spew_error("connecting", __FILE_NAME__, __LINE__);
        return OPEN_FAILED;
    }
    printf("Connected to %s\r\n", official);

    // The handshake runs while the socket still blocks; afterwards TLS is
    // invisible here.
    int tls_result = tls ? tcpip::tls_start(nntp_socket, server) : 0;
    if (tls_result != 0) {
        if (tls_result == -2)
            report_silence();
        else if (!plat_stop_signal())
            printf("TLS handshake with %s failed: %s\r\n", server, tcpip::tls_error());
        tcpip::soclose(nntp_socket);
        return OPEN_FAILED;
    }

    // Non-blocking, so the receive can tell "nothing yet" from data.
    int32_t no_block = 1;
    if (tcpip::ioctl(nntp_socket, tcpip::FIONBIO_, reinterpret_cast<char *>(&no_block),
                     sizeof no_block) != 0) {
        spew_error("placing socket in non-blocking mode", __FILE_NAME__, __LINE__);
        tcpip::soclose(nntp_socket);
        return OPEN_NO_NONBLOCK;
    }
    return OPEN_DONE;
}

LinkResult nntp_compress_prepare(void)
{
    if (tcpip::deflate_open(&compression.ops, &compression.self) != 0) {
        compression.ops = nullptr;
        compression.self = nullptr;
        spew_error("starting compression", __FILE_NAME__, __LINE__);
        return LINK_FAILED;
    }
    return LINK_OK;
}

LinkResult nntp_compress_start(void)
{
    const tcpip::layer_ops *ops = compression.ops;
    compression.ops = nullptr;
    if (!ops || nntp_push_layer(ops, compression.self) != 0) {
        nntp_compress_cancel();
        return LINK_FAILED;
    }
    compression.self = nullptr;
    return LINK_OK;
}

void nntp_compress_cancel(void)
{
    if (compression.self)
        tcpip::deflate_discard(compression.self);
    compression.ops = nullptr;
    compression.self = nullptr;
}

void nntp_set_idle_limit(int32_t seconds)
{
    idle_limit_s = seconds;
    tcpip::set_silence_limit(static_cast<int>(seconds * 1000L));
}

int64_t nntp_received_bytes(void)
{
    return received_total;
}

void nntp_quit(void)
{
    tcpip::soclose(nntp_socket);
}

void nntp_drop(void)
{
    tcpip::soclose(nntp_socket);
    nntp_compress_cancel();
    int32_t limit = idle_limit_s;
    int64_t received = received_total;
    nntp_reset();
    // No descriptor of someone else's is closed or written by mistake.
    nntp_socket = -1;
    idle_limit_s = limit;
    received_total = received;
}

bool nntp_pause_ms(int32_t ms)
{
    fflush(stdout);
    // Short steps: a stop signal is seen within one of them.
    for (int32_t left = ms; left > 0; left -= POLL_PAUSE_MS) {
        if (plat_stop_signal())
            return false;
        tcpip::pause(-1, left < POLL_PAUSE_MS ? left : POLL_PAUSE_MS);
    }
    return !plat_stop_signal();
}

bool nntp_link_up(void)
{
    return !host_closed && !receive_failed && !went_silent;
}
