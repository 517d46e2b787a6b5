// The socket library the link uses, over POSIX sockets: a host's lookup
// and connection, sends and receives through the connection's layers (TLS
// among them), the pause. The calls keep classic names inside the
// namespace tcpip, so they do not clash with the system's. Error numbers
// come back in the BSD numbering (35 EWOULDBLOCK to 66 ENOTEMPTY); a system
// error with no BSD number passes through unchanged.
#ifndef PLATFORM_TCPIP_H
#define PLATFORM_TCPIP_H

#include <cstddef>

namespace tcpip {

constexpr int FIONBIO_ = 0x667e;

// The BSD error number the link tests for: nothing has arrived yet.
constexpr int SOCEWOULDBLOCK = 35;

// Most addresses of a host that connect_host tries.
constexpr int HOST_ADDRS_MAX = 16;

// Longest a connect to one address may take before the next is tried.
constexpr int CONNECT_TIMEOUT_MS = 10000;

// Longest a wait of the library (a connect, a send waiting for room, a
// handshake) goes without looking for a stop signal and the silence limit.
constexpr int POLL_SLICE_MS = 100;

// Initialises the library: 0.
int sock_init(void);

// Looks host up with the system's resolver, IPv6 and IPv4 alike, and keeps
// its addresses, in the resolver's order (at most HOST_ADDRS_MAX), for
// connect_host. An IPv6 address may be written in brackets ("[::1]").
// *canonical then points at the host's official name (an address as
// written, without brackets), in static storage until the next lookup.
// The number of addresses the resolver gave (those past HOST_ADDRS_MAX are
// not kept), or -1 when the name cannot be resolved.
int lookup(const char *host, const char **canonical);

// Connects to port at the addresses of the last lookup, each in turn until
// one answers, each connect given at most CONNECT_TIMEOUT_MS (then it fails
// with ETIMEDOUT), and all of them together at most the silence limit
// (set_silence_limit), when there is one. A stop signal (stops.h) ends the
// tries within POLL_SLICE_MS, failing with EINTR. The connected socket, in
// blocking mode, with
// TCP_NODELAY, so that a command and its line end, sent apart, leave at
// once, and TCP keepalive (first probe after 60 s of silence, then every
// 10 s, 6 unanswered probes end it; data left unacknowledged as long ends
// it too), so that a peer that vanished without closing fails the next
// receive or send with ETIMEDOUT within about two minutes. A connection
// the peer resets as soon as it is made still counts as made: the reset
// fails the receive that finds no more data. When none answers, tcperrno
// gives the last address's error, and the result is -1 when that address
// had not even a socket, else -2.
int connect_host(unsigned short port);

// Socket control; only FIONBIO (non-blocking mode, *arg nonzero = on) is
// known. 0, or -1 with the error in tcperrno.
int ioctl(int s, int request, char *arg, int len);

// Sends without ever raising SIGPIPE, through the socket's layers. Data
// that does not end a line (no final LF) goes down as more: it is held
// until the next send (by the kernel at most 200 ms; by TLS until the line
// is complete), so that a line sent in pieces leaves as one segment, and
// over TLS as one record. On a non-blocking socket whose
// buffer is full it waits for room: all of buf is taken, or none counts.
// That wait ends with ETIMEDOUT once no byte has crossed either way for the
// silence limit (set_silence_limit; quiet_ms), and with EINTR once a stop
// signal is noted (stops.h). len, or -1.
int send(int s, const char *buf, int len, int flags);

// Receives. Each system call takes all the kernel holds into a read-ahead
// buffer, from which later receives on the same socket are served without
// one; before each, the kernel is told to acknowledge at once, so a server
// that writes one reply in two pieces is not held up by a delayed ACK.
// Bytes received, 0 when the peer has closed, or -1.
int recv(int s, char *buf, int len, int flags);

// A connection is a stack of layers: plain TCP at the bottom, then each
// layer put on it (TLS by tls_start, others by push_layer), the newest on
// top. send hands its bytes to the top layer, which passes what it makes of
// them down; recv takes its bytes from the top layer, which takes its input
// from below. One socket at a time has layers above TCP.

// Most layers above TCP on one connection.
constexpr int MAX_LAYERS = 3;

// Most bytes a caller may hand down to push_layer as already received.
constexpr int PUSH_EARLY_MAX = 4096;

// Where a layer sits: its connection's socket and its place in the stack
// (1 for the first layer above TCP). A layer passes it to send_below and
// recv_below.
struct layer_at {
    int sock;
    int level;
};

// One layer's operations; self is the state the layer was put on with,
// which the layer owns (set up before push_layer, given up in close).
struct layer_ops {
    // Takes len (at least 1) bytes and passes what it makes of them to
    // send_below. more: the caller's message goes on in a later send, so
    // what the layer makes may wait for it. len, or -1 with the error set.
    int (*send)(void *self, const layer_at *at, const char *buf, int len, bool more);
    // Hands out up to len (at least 1) bytes, taking input from recv_below
    // when it has nothing it can hand out. Bytes, 0 at the end of the
    // connection, or -1 with the error set (SOCEWOULDBLOCK: nothing yet).
    int (*recv)(void *self, const layer_at *at, char *buf, int len);
    // Bytes the layer holds that a receive may hand out or work on without
    // new input; 0 when a receive would wait on the layer below.
    std::size_t (*buffered)(const void *self);
    // The connection closes: a goodbye, if the layer has one, only when it
    // can leave at once; then the layer gives up its state.
    void (*close)(void *self, const layer_at *at);
    // The layer's handshake, or null for a layer that has none: run by
    // push_layer once the layer is on, talking through send_below and
    // recv_below, waiting with wait_below. 0 when done; -1 with the error
    // set when it failed; -2 when the peer was silent for the silence
    // limit. On failure push_layer takes the layer off again without
    // closing it.
    int (*connect)(void *self, const layer_at *at);
};
// For a layer's send: passes len bytes to the layer below at (TCP sends
// them; a send of TCP waits for room, see send). len, or -1 with the error
// set.
int send_below(const layer_at *at, const char *buf, int len, bool more);

// For a layer's recv: the layer's input, first what was received for it
// before it was put on (see push_layer), then what the layer below hands
// out. Bytes, 0 at the end of the connection, or -1 with the error set.
int recv_below(const layer_at *at, char *buf, int len);

// For a layer that fails of its own: tcperrno() gives sys_errno's BSD
// number from now on.
void layer_error(int sys_errno);

// For a layer that must wait (its handshake, a record that has begun):
// waits at most POLL_SLICE_MS for the socket under at to be ready for
// writing (for_write) or reading. 0 to try again; -1 with EINTR once a stop
// signal is noted; -2 with ETIMEDOUT once nothing has crossed either way
// on the connection for the silence limit (quiet_ms).
int wait_below(const layer_at *at, bool for_write);

// Puts a layer (ops, with its state self) on top of the connected socket s
// from the next byte on. Its first input is early (early_len bytes that the
// caller has received past the point where the layer begins and not used),
// then what s has read ahead; after that, what the layer below hands out.
// Then the layer's connect step runs, if it has one. 0, or -1 with the
// error set when the socket has MAX_LAYERS layers already (ETOOMANYREFS),
// another socket has layers (EALREADY) or early_len is negative or above
// PUSH_EARLY_MAX (EMSGSIZE), or the connect step's failure (-1, or -2 for
// silence); the layer is not on then, and self stays the caller's.
int push_layer(int s, const layer_ops *ops, void *self, const char *early, int early_len);

// Starts TLS on the connected socket s: TLS 1.2 at least, SNI for host
// (unless it is an IP address), the server's chain verified against the
// default trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and its
// certificate checked for host, a name or an IP address, among its
// subjectAltName entries only (never the subject's common name). TLS is a
// layer (tls.cpp) put on with push_layer; its handshake is the layer's
// connect step. 0 when done: TLS is then a layer of s, and data TLS has
// received counts as readable. -1 when it failed; tls_error() then names
// the reason. -2 when nothing crossed for the silence limit
// (set_silence_limit) while the handshake waited. One TLS connection at a
// time.
int tls_start(int s, const char *host);

// The silence limit, in milliseconds: how long the library's own waits (a
// connect, a send waiting for room, a layer's handshake) may go with no
// byte crossing; 0 (the start) waits for ever.
void set_silence_limit(int ms);

// The reason the last tls_start failed, as one line of text.
const char *tls_error(void);

// Sets up compression for one connection, to be put on with push_layer:
// both directions become raw deflate streams (zlib, window bits -15).
// zlib's state for both directions is allocated here, once. Each send that
// ends a line is flushed (Z_SYNC_FLUSH), so a command leaves at once; a
// receive hands out at most what it is asked for, so input that inflates
// without end costs time, never memory. A corrupt stream fails that
// receive and every later send and receive with ECONNABORTED; a stream cut
// off by the end of the connection ends as the connection does. 0 with
// *ops and *self ready for push_layer (the layer frees its state when the
// connection closes); -1 with the error set when zlib cannot start
// (ENOMEM) or compression is set up already (EALREADY). One connection at
// a time.
int deflate_open(const layer_ops **ops, void **self);

// Frees the state deflate_open set up for a layer that was never put on.
void deflate_discard(void *self);

// Closes a socket, dropping its read-ahead and closing its layers, the
// top one first: 0 or -1.
int soclose(int s);

// The BSD number of the last socket error.
int tcperrno(void);

// The link's pause: waits at most ms milliseconds, and less when s becomes
// readable (or fails) first; not at all while its read-ahead, or any of
// its layers, holds data.
void pause(int s, int ms);

// Milliseconds since bytes last went out on s or came in on it (through
// any layer, counted as they cross TCP), or since it was connected: how
// long the server has been silent when nothing has been sent since. 0 for
// a socket that is not connect_host's latest.
long quiet_ms(int s);

// Test hook: the keepalive times (seconds, seconds, probes, each at least
// 1) of the sockets opened from now on.
void set_keepalive_times(int idle_s, int interval_s, int count);

// Test hook: the bound of each connect from now on, in milliseconds
// (CONNECT_TIMEOUT_MS unless set).
void set_connect_timeout(int ms);

// Maps a system errno to its BSD number (unchanged when it has none).
int bsd_errno(int sys_errno);

}  // namespace tcpip

#endif
