#include "tcpip.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace tcpip {

namespace {

// Longest host name looked up or kept as official, NUL included.
constexpr std::size_t HOST_NAME_MAX_ = 256;

int last_error;  // what tcperrno gives: the BSD number of the last failure

// Keepalive of the link's socket: the first probe after keep_idle seconds
// of silence, then one every keep_interval seconds; keep_count unanswered
// probes end the connection. A peer that vanished is thus noticed within
// about two minutes, and a live one, however slow, still answers probes.
int keep_idle = 60;
int keep_interval = 10;
int keep_count = 6;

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

// What the last lookup found, for connect_host: the official name and the
// addresses in the resolver's order.
struct {
    char name[HOST_NAME_MAX_];
    int count;
    sockaddr_storage addrs[HOST_ADDRS_MAX];
    socklen_t lens[HOST_ADDRS_MAX];
} found;

// Each connect's bound (set_connect_timeout).
int connect_timeout_ms = CONNECT_TIMEOUT_MS;

// A connection the peer reset between its connect and connect_host's look
// at it: made, so connect_host hands it out, but the look took the reset
// from the kernel, so the first receive that meets the end of the stream
// reports it instead.
struct {
    int sock = -1;
    int sys_errno = 0;
} reset_unseen;

void fail(void)
{
    last_error = bsd_errno(errno);
}

// When bytes last crossed TCP on the link's socket, either way: the
// server's silence is measured from there (quiet_ms).
struct {
    int sock = -1;
    timespec at;
} traffic;

void note_traffic(int s)
{
    if (s == traffic.sock)
        clock_gettime(CLOCK_MONOTONIC, &traffic.at);
}

// The TLS handshake's bound on the server's silence (set_silence_limit).
int silence_limit_ms = 0;

// Waits up to a second for the socket to be ready for events (POLLIN or
// POLLOUT); the caller tries again either way, and a connection that has
// failed shows in that try.
void wait_ready(int s, short events)
{
    pollfd p;
    p.fd = s;
    p.events = events;
    p.revents = 0;
    poll(&p, 1, 1000);
}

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
    // vanished ends the wait through the connection's timeouts.
    int done = 0;
    while (done < len) {
        std::size_t left = static_cast<std::size_t>(len - done);
        ssize_t r = ::send(s, buf + done, left, flags);
        if (r >= 0) {
            done += static_cast<int>(r);
            note_traffic(s);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_ready(s, POLLOUT);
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

// Takes the top layer off without closing it: a layer whose start failed.
void drop_top(void)
{
    if (--stack.depth == 0)
        stack.sock = -1;
}

// The one TLS connection: OpenSSL's objects, whether the layer below has
// ended, and the start of a line not yet sent, held so that the whole line
// leaves as one record.
constexpr std::size_t TLS_HOLD = 4096;
struct {
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    layer_at at = {-1, 0};
    bool below_ended = false;
    std::size_t held = 0;
    char hold[TLS_HOLD];
} tls;

// Why the last tls_start failed.
constexpr std::size_t TLS_REASON_MAX = 256;
char tls_reason[TLS_REASON_MAX];

// OpenSSL reads and writes through the layer below, never the socket
// itself, so TCP's send keeps SIGPIPE away from it too.
int below_bio_write(BIO *b, const char *buf, int len)
{
    BIO_clear_retry_flags(b);
    return send_below(static_cast<const layer_at *>(BIO_get_data(b)), buf, len, false);
}

int below_bio_read(BIO *b, char *buf, int len)
{
    BIO_clear_retry_flags(b);
    int r = recv_below(static_cast<const layer_at *>(BIO_get_data(b)), buf, len);
    if (r < 0 && last_error == bsd_errno(EWOULDBLOCK))
        BIO_set_retry_read(b);
    if (r == 0)
        tls.below_ended = true;
    return r;
}

// OpenSSL tells the end of the connection from a failed read by asking.
long below_bio_ctrl(BIO *, int cmd, long, void *)
{
    if (cmd == BIO_CTRL_FLUSH)
        return 1;
    if (cmd == BIO_CTRL_EOF)
        return tls.below_ended;
    return 0;
}

int below_bio_create(BIO *b)
{
    BIO_set_init(b, 1);
    return 1;
}

// The kind of BIO that is the layer below TLS, made once.
BIO_METHOD *below_bio_method(void)
{
    static BIO_METHOD *method = nullptr;
    if (!method) {
        method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "layer below");
        if (method && (BIO_meth_set_write(method, below_bio_write) != 1 ||
                       BIO_meth_set_read(method, below_bio_read) != 1 ||
                       BIO_meth_set_ctrl(method, below_bio_ctrl) != 1 ||
                       BIO_meth_set_create(method, below_bio_create) != 1)) {
            BIO_meth_free(method);
            method = nullptr;
        }
    }
    return method;
}

// Drops the TLS connection's objects; the held bytes are wiped, since a
// command line may carry a password.
void tls_end(void)
{
    if (tls.ssl)
        SSL_free(tls.ssl);
    if (tls.ctx)
        SSL_CTX_free(tls.ctx);
    OPENSSL_cleanse(tls.hold, sizeof tls.hold);
    tls.ssl = nullptr;
    tls.ctx = nullptr;
    tls.held = 0;
    tls.at = {-1, 0};
    tls.below_ended = false;
}

// Waits until the socket can go on with what OpenSSL asked for (ssl_error
// is SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE).
void tls_wait(int ssl_error)
{
    wait_ready(tls.at.sock, ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN);
}

// Sets the error number after a failed TLS read or write.
void tls_fail(int ssl_error)
{
    if (ssl_error == SSL_ERROR_SYSCALL && errno != 0)
        fail();
    else
        last_error = bsd_errno(ECONNABORTED);
}

// Writes the held bytes as one record. A record that has begun must be
// finished, so a full socket buffer is waited out. 0, or -1.
int tls_flush(void)
{
    int result = 0;
    while (tls.held > 0) {
        ERR_clear_error();
        errno = 0;
        int r = SSL_write(tls.ssl, tls.hold, static_cast<int>(tls.held));
        if (r > 0)
            break;
        int e = SSL_get_error(tls.ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            tls_wait(e);
            continue;
        }
        tls_fail(e);
        result = -1;
        break;
    }
    OPENSSL_cleanse(tls.hold, tls.held);
    tls.held = 0;
    return result;
}

// TLS's send: holds data until its line is complete. len, or -1.
int tls_send(void *, const layer_at *, const char *buf, int len, bool more)
{
    std::size_t n = static_cast<std::size_t>(len);
    if (tls.held + n > TLS_HOLD && tls_flush() < 0)
        return -1;
    while (n > TLS_HOLD) {
        // Longer than any command: goes out in pieces.
        std::memcpy(tls.hold, buf, TLS_HOLD);
        tls.held = TLS_HOLD;
        if (tls_flush() < 0)
            return -1;
        buf += TLS_HOLD;
        n -= TLS_HOLD;
    }
    std::memcpy(tls.hold + tls.held, buf, n);
    tls.held += n;
    if (!more && tls_flush() < 0)
        return -1;
    return len;
}

// TLS's receive: what OpenSSL holds already, as far as it fits, without a
// second look below. Bytes, 0 at the end of the connection, or -1.
int tls_recv(void *, const layer_at *, char *buf, int len)
{
    std::size_t want = static_cast<std::size_t>(len);
    std::size_t got = 0;
    while (got < want) {
        ERR_clear_error();
        errno = 0;
        int r = SSL_read(tls.ssl, buf + got, static_cast<int>(want - got));
        if (r > 0) {
            got += static_cast<std::size_t>(r);
            if (SSL_pending(tls.ssl) > 0 || SSL_has_pending(tls.ssl))
                continue;
            break;
        }
        // What came before a pause or a failure is handed out first.
        if (got > 0)
            break;
        int e = SSL_get_error(tls.ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            last_error = bsd_errno(EWOULDBLOCK);
            return -1;
        }
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0))
            return 0;
        tls_fail(e);
        return -1;
    }
    return static_cast<int>(got);
}

// Records TLS has taken from below are not readable to poll.
std::size_t tls_buffered(const void *)
{
    int pending = SSL_pending(tls.ssl);
    if (pending > 0)
        return static_cast<std::size_t>(pending);
    return SSL_has_pending(tls.ssl) ? 1 : 0;
}

// A goodbye if the socket has room for it now; nothing is waited for.
void tls_close(void *, const layer_at *at)
{
    pollfd p;
    p.fd = at->sock;
    p.events = POLLOUT;
    p.revents = 0;
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT))
        SSL_shutdown(tls.ssl);
    tls_end();
}

const layer_ops tls_ops = {tls_send, tls_recv, tls_buffered, tls_close};

// Words for a failed handshake (r is SSL_connect's result).
void note_handshake_failure(int r)
{
    int e = SSL_get_error(tls.ssl, r);
    long verify = SSL_get_verify_result(tls.ssl);
    unsigned long err = ERR_peek_error();
    const char *why = err ? ERR_reason_error_string(err) : nullptr;
    if (verify != X509_V_OK)
        std::snprintf(tls_reason, sizeof tls_reason, "certificate verify failed: %s",
                      X509_verify_cert_error_string(verify));
    else if (why && ERR_GET_REASON(err) == SSL_R_WRONG_VERSION_NUMBER)
        // What a plain NNTP greeting looks like to TLS.
        std::snprintf(tls_reason, sizeof tls_reason, "%s (the server does not speak TLS on this port)", why);
    else if (why)
        std::snprintf(tls_reason, sizeof tls_reason, "%s", why);
    else if (err)
        ERR_error_string_n(err, tls_reason, sizeof tls_reason);
    else if (e == SSL_ERROR_SYSCALL && errno != 0)
        std::snprintf(tls_reason, sizeof tls_reason, "%s", std::strerror(errno));
    else
        std::snprintf(tls_reason, sizeof tls_reason, "connection closed by host");
}

// Turns keepalive on for s. Probes are only sent while nothing we sent is
// unacknowledged; a command sent to a vanished peer is retransmitted
// instead, so the same bound is put on unacknowledged data, else that wait
// lasts about a quarter of an hour. The kernel then fails the socket with
// ETIMEDOUT. Best effort: without these a run still works.
void set_keepalive(int s)
{
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &keep_idle, sizeof keep_idle);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &keep_interval, sizeof keep_interval);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &keep_count, sizeof keep_count);
    unsigned int give_up_ms =
        static_cast<unsigned int>(keep_idle + keep_interval * keep_count) * 1000u;
    setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &give_up_ms, sizeof give_up_ms);
}

// Copies host into out (size bytes) without the brackets an IPv6 address
// may be written in. False when it does not fit.
bool bare_host(const char *host, char *out, std::size_t size)
{
    std::size_t len = std::strlen(host);
    if (len >= 2 && host[0] == '[' && host[len - 1] == ']') {
        host++;
        len -= 2;
    }
    if (len >= size)
        return false;
    std::memcpy(out, host, len);
    out[len] = '\0';
    return true;
}

// A TCP socket of the family, with the options connect_host promises, or
// -1 with the error set.
int open_socket(int family)
{
    int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        fail();
        return -1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_keepalive(s);
    return s;
}

// Connects s to the address, waiting at most connect_timeout_ms: the
// socket does not block meanwhile, and blocks again afterwards. 0, or the
// errno of the failure.
int bounded_connect(int s, const sockaddr *addr, socklen_t len)
{
    int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0)
        return errno;
    int err = 0;
    if (::connect(s, addr, len) < 0) {
        err = errno;
        if (err == EINPROGRESS || err == EINTR) {
            timespec start;
            clock_gettime(CLOCK_MONOTONIC, &start);
            for (;;) {
                timespec now;
                clock_gettime(CLOCK_MONOTONIC, &now);
                long spent_ms = (now.tv_sec - start.tv_sec) * 1000 +
                                (now.tv_nsec - start.tv_nsec) / 1000000;
                if (spent_ms >= connect_timeout_ms) {
                    err = ETIMEDOUT;
                    break;
                }
                pollfd p;
                p.fd = s;
                p.events = POLLOUT;
                p.revents = 0;
                int r = poll(&p, 1, static_cast<int>(connect_timeout_ms - spent_ms));
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0) {
                    err = r < 0 ? errno : ETIMEDOUT;
                    break;
                }
                socklen_t err_len = sizeof err;
                if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &err_len) < 0)
                    err = errno;
                // Only a connection that was made can be reset.
                if (err == ECONNRESET || err == EPIPE) {
                    reset_unseen.sock = s;
                    reset_unseen.sys_errno = err;
                    err = 0;
                }
                break;
            }
        }
    }
    if (err == 0 && fcntl(s, F_SETFL, flags) < 0)
        err = errno;
    return err;
}

// Bounds each blocking receive on s to ms milliseconds (0: none).
void set_receive_timeout(int s, int ms)
{
    timeval t;
    t.tv_sec = ms / 1000;
    t.tv_usec = (ms % 1000) * 1000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
}

}  // namespace

int tls_start(int s, const char *host)
{
    ERR_clear_error();
    std::snprintf(tls_reason, sizeof tls_reason, "cannot set up TLS");
    if (tls.ssl)
        return -1;  // in use by a live connection
    tls_end();
    tls.ctx = SSL_CTX_new(TLS_client_method());
    BIO_METHOD *method = below_bio_method();
    if (!tls.ctx || !method) {
        tls_end();
        return -1;
    }
    // Servers often close without a TLS goodbye; NNTP's own framing shows
    // a cut reply, so that is the plain end of the connection.
    SSL_CTX_set_options(tls.ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_verify(tls.ctx, SSL_VERIFY_PEER, nullptr);
    // OpenSSL then takes all the layer below holds in one read, not a
    // record header and a body apart.
    SSL_CTX_set_read_ahead(tls.ctx, 1);
    if (SSL_CTX_set_min_proto_version(tls.ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(tls.ctx) != 1) {
        tls_end();
        return -1;
    }
    tls.ssl = SSL_new(tls.ctx);
    BIO *below = BIO_new(method);
    if (!tls.ssl || !below) {
        BIO_free(below);
        tls_end();
        return -1;
    }
    BIO_set_data(below, &tls.at);
    SSL_set_bio(tls.ssl, below, below);
    // An IPv6 address is checked without the brackets it may come in.
    char name[HOST_NAME_MAX_];
    if (!bare_host(host, name, sizeof name)) {
        std::snprintf(tls_reason, sizeof tls_reason, "cannot check the name %.200s", host);
        tls_end();
        return -1;
    }
    host = name;
    X509_VERIFY_PARAM *param = SSL_get0_param(tls.ssl);
    // Names come from the subjectAltName alone: a certificate without one
    // names no host, whatever its subject's common name says.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                               X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    unsigned char ip[16];
    bool is_ip = inet_pton(AF_INET, host, ip) == 1 || inet_pton(AF_INET6, host, ip) == 1;
    // An address is checked as one, and never sent as a server name.
    int named = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host)
                      : SSL_set_tlsext_host_name(tls.ssl, host) == 1 && SSL_set1_host(tls.ssl, host) == 1;
    if (named != 1) {
        std::snprintf(tls_reason, sizeof tls_reason, "cannot check the name %.200s", host);
        tls_end();
        return -1;
    }
    // The handshake reads through the layer, so what was received before
    // it is TLS's too.
    if (push_layer(s, &tls_ops, &tls, nullptr, 0) != 0) {
        tls_end();
        return -1;
    }
    tls.at = {s, stack.depth};
    // The socket blocks here, so the kernel bounds each wait for the
    // server's next bytes; a receive that times out leaves OpenSSL wanting
    // to read, which it can want for no other reason.
    set_receive_timeout(s, silence_limit_ms);
    errno = 0;
    int r = SSL_connect(tls.ssl);
    set_receive_timeout(s, 0);
    if (r != 1) {
        bool silent = silence_limit_ms > 0 && SSL_get_error(tls.ssl, r) == SSL_ERROR_WANT_READ;
        if (silent)
            std::snprintf(tls_reason, sizeof tls_reason, "no reply from the server");
        else
            note_handshake_failure(r);
        drop_top();
        tls_end();
        return silent ? -2 : -1;
    }
    return 0;
}

void set_silence_limit(int ms)
{
    silence_limit_ms = ms;
}

const char *tls_error(void)
{
    return tls_reason;
}

int sock_init(void)
{
    return 0;
}

int lookup(const char *host, const char **canonical)
{
    char name[HOST_NAME_MAX_];
    if (!bare_host(host, name, sizeof name))
        return -1;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res)
        return -1;
    const char *canon = res->ai_canonname ? res->ai_canonname : name;
    std::snprintf(found.name, sizeof found.name, "%s", canon);
    found.count = 0;
    for (addrinfo *a = res; a && found.count < HOST_ADDRS_MAX; a = a->ai_next) {
        if (a->ai_addrlen > sizeof found.addrs[0])
            continue;
        std::memcpy(&found.addrs[found.count], a->ai_addr, a->ai_addrlen);
        found.lens[found.count] = a->ai_addrlen;
        found.count++;
    }
    freeaddrinfo(res);
    *canonical = found.name;
    return found.count;
}

int connect_host(unsigned short port)
{
    int result = -1;
    last_error = bsd_errno(EDESTADDRREQ);  // no address at all
    for (int i = 0; i < found.count; i++) {
        sockaddr_storage addr = found.addrs[i];
        if (addr.ss_family == AF_INET6)
            reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port = htons(port);
        else
            reinterpret_cast<::sockaddr_in *>(&addr)->sin_port = htons(port);
        int s = open_socket(addr.ss_family);
        if (s < 0) {
            result = -1;
            continue;
        }
        int err = bounded_connect(s, reinterpret_cast<const sockaddr *>(&addr), found.lens[i]);
        if (err == 0) {
            traffic.sock = s;
            note_traffic(s);
            return s;
        }
        close(s);
        last_error = bsd_errno(err);
        result = -2;
    }
    return result;
}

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
    return 0;
}

int soclose(int s)
{
    if (reset_unseen.sock == s)
        reset_unseen.sock = -1;
    if (traffic.sock == s)
        traffic.sock = -1;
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

void set_keepalive_times(int idle_s, int interval_s, int count)
{
    keep_idle = idle_s;
    keep_interval = interval_s;
    keep_count = count;
}

void set_connect_timeout(int ms)
{
    connect_timeout_ms = ms;
}

long quiet_ms(int s)
{
    if (s != traffic.sock)
        return 0;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - traffic.at.tv_sec) * 1000L + (now.tv_nsec - traffic.at.tv_nsec) / 1000000L;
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
