// TLS as a layer of the connection (OpenSSL 3, used here and nowhere else).
#include "tcpip_impl.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

namespace tcpip {

using namespace impl;

namespace {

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

// Waits for the socket to go on with what OpenSSL asked for (ssl_error
// is SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE). As wait_below.
int tls_wait(int ssl_error)
{
    return wait_below(&tls.at, ssl_error == SSL_ERROR_WANT_WRITE);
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
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && tls_wait(e) == 0)
            continue;
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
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

// TLS's connect step: the handshake, on the socket made non-blocking for
// it, waiting with wait_below. As layer_ops' connect.
int tls_connect(void *, const layer_at *at)
{
    tls.at = *at;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int r = SSL_connect(tls.ssl);
        if (r == 1)
            return 0;
        int e = SSL_get_error(tls.ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            note_handshake_failure(r);
            return -1;
        }
        int waited = tls_wait(e);
        if (waited == -2)
            std::snprintf(tls_reason, sizeof tls_reason, "no reply from the server");
        else if (waited < 0)
            std::snprintf(tls_reason, sizeof tls_reason, "stopped");
        if (waited < 0)
            return waited;
    }
}

const layer_ops tls_ops = {tls_send, tls_recv, tls_buffered, tls_close, tls_connect};

// Makes OpenSSL's objects for a connection to host, whose certificate must
// name it. 0, or -1 with tls_reason set.
int tls_setup(const char *host)
{
    tls.ctx = SSL_CTX_new(TLS_client_method());
    BIO_METHOD *method = below_bio_method();
    if (!tls.ctx || !method)
        return -1;
    // Servers often close without a TLS goodbye; NNTP's own framing shows
    // a cut reply, so that is the plain end of the connection.
    SSL_CTX_set_options(tls.ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_verify(tls.ctx, SSL_VERIFY_PEER, nullptr);
    // OpenSSL then takes all the layer below holds in one read, not a
    // record header and a body apart.
    SSL_CTX_set_read_ahead(tls.ctx, 1);
    if (SSL_CTX_set_min_proto_version(tls.ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(tls.ctx) != 1)
        return -1;
    tls.ssl = SSL_new(tls.ctx);
    BIO *below = BIO_new(method);
    if (!tls.ssl || !below) {
        BIO_free(below);
        return -1;
    }
    BIO_set_data(below, &tls.at);
    SSL_set_bio(tls.ssl, below, below);
    // An IPv6 address is checked without the brackets it may come in.
    char name[HOST_NAME_MAX_];
    if (!bare_host(host, name, sizeof name)) {
        std::snprintf(tls_reason, sizeof tls_reason, "cannot check the name %.200s", host);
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
        return -1;
    }
    return 0;
}

}  // namespace

int tls_start(int s, const char *host)
{
    ERR_clear_error();
    std::snprintf(tls_reason, sizeof tls_reason, "cannot set up TLS");
    if (tls.ssl)
        return -1;  // in use by a live connection
    tls_end();
    if (tls_setup(host) != 0) {
        tls_end();
        return -1;
    }
    // The handshake waits as every wait of the library does, a slice at a
    // time, so the socket does not block meanwhile; it reads through the
    // layer, so what was received before it is TLS's too.
    int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) {
        tls_end();
        return -1;
    }
    int r = push_layer(s, &tls_ops, &tls, nullptr, 0);
    fcntl(s, F_SETFL, flags);
    if (r != 0)
        tls_end();
    return r;
}

const char *tls_error(void)
{
    return tls_reason;
}

}  // namespace tcpip
