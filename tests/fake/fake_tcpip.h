// A scripted stand-in for the socket library (platform/tcpip.h), shared by
// the unit tests and the fuzz targets, so that the server link can be
// driven through every receive pattern without a network. recv hands out
// exactly the scripted results, the other calls do what the state sets up,
// and every call is recorded. It checks nothing itself: the unit tests and
// the fuzz targets judge what it recorded.
//
// A new call of the socket library gets its stand-in here, with its log
// line and, where the link can see it fail, a result in state_t.
//
// With layers_on, a layer pushed on (push_layer) is really put on, as the
// real library does: its connect step runs, sends and receives pass
// through it, its input being the bytes handed down, then the script. The
// compression layer is the real one. wait_below counts as a pause of
// POLL_SLICE_MS on the fake's clock of silence.
#ifndef TESTS_FAKE_FAKE_TCPIP_H
#define TESTS_FAKE_FAKE_TCPIP_H

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "tcpip.h"

namespace fake_tcpip {

// What one receive meets.
enum recv_kind {
    DATA,         // bytes
    WOULD_BLOCK,  // nothing yet: -1 with tcperrno SOCEWOULDBLOCK
    FAILED,       // -1 with tcperrno the step's error
    CLOSED,       // 0: the peer has closed the connection
};

// One scripted step of the receive side.
struct recv_step {
    recv_kind kind;
    std::string bytes;  // what a DATA step hands out
    int error;          // tcperrno after a FAILED step
};

// Hands out these bytes (none: reads as the end of the connection).
recv_step bytes(const std::string &b);
// Nothing has arrived yet.
recv_step would_block();
// The receive fails with tcperrno bsd_error.
recv_step error(int bsd_error);
// The peer has closed the connection.
recv_step closed();

// Longest command line a send may build up; a longer one is a fault of
// the caller, and the fake aborts.
constexpr std::size_t MAX_COMMAND = 2048;

// What the fake does and what it saw; reset() puts it back to this.
struct state_t {
    // Log of every call, in order, e.g. "recv 7 1023 0" or "pause 7 100";
    // kept only while logging is set (the fuzz targets run without it).
    bool logging = true;
    std::vector<std::string> log;

    // lookup: the official name it gives, or -1 when host_found is false.
    bool host_found = true;
    std::string host_name = "official.example.com";

    int sock_init_result = 0;

    // connect_host: what the try at each of the host's addresses meets, in
    // order: 0 it answers (with socket_result), a BSD error its connect
    // fails with, or NO_SOCKET (no socket for it; tcperrno fail_error).
    // The first that answers ends the tries; when none does, the last
    // address's failure is the result. tried counts the tries made;
    // connect_port is the port given.
    static constexpr int NO_SOCKET = -1;
    std::vector<int> addr_results = {0, 0};
    int socket_result = 7;
    int tried = 0;
    int connect_port = -1;

    int ioctl_result = 0;
    int ioctl_value = 0;                // the value ioctl's argument held
    int fail_error = 0;                 // tcperrno after a set-up failure

    // recv: the steps it meets, in order. A DATA step hands out at most
    // what the receive asks for; the rest waits for the next receive (and
    // the receive counts in cut_receives). Once the script is used up,
    // every receive finds the connection closed (and counts in
    // unscripted_receives). A receive of no bytes aborts.
    std::deque<recv_step> script;
    std::size_t taken = 0;         // bytes of script.front() handed out
    int recv_calls = 0;
    recv_kind last_kind = CLOSED;  // what the latest receive met
    int cut_receives = 0;
    int unscripted_receives = 0;
    std::string received;          // every byte handed out, in order

    // send: the bytes of each call; send_fail[i] nonzero makes call i fail
    // with that error; send_short makes every send take one byte less.
    std::vector<std::string> sent;
    std::vector<int> send_fail;
    bool send_short = false;
    // Called with each complete command line sent (without its CR LF),
    // e.g. to script the reply; the line being built up.
    void (*on_command)(const char *line) = nullptr;
    std::string command;

    // tls_start: its result (-2: the server stayed silent); tls_hosts, the
    // host of each call.
    int tls_result = 0;
    std::vector<std::string> tls_hosts;

    // push_layer: its result; what each call was given (the layer's
    // operations, and the bytes handed down as already received). With
    // layers_on a layer is put on and stays until soclose or reset closes
    // it; wire holds what the layers passed down to the network, in order
    // (send and sent see what the link handed to the top layer).
    int push_result = 0;
    bool layers_on = false;
    std::vector<const tcpip::layer_ops *> pushed_ops;
    std::vector<std::string> pushed_early;
    std::string wire;

    int pauses = 0;
    int error = 0;  // what tcperrno gives

    // quiet_ms: the fake's clock of the server's silence. Each pause adds
    // its milliseconds, as if it had waited them all; a receive that hands
    // out bytes and a send start it again. silence_limit is what
    // set_silence_limit was told last.
    long quiet = 0;
    int silence_limit = 0;
};

// The fake's one state.
extern state_t state;

// Closes the layers still on, then puts the state back to a new state_t.
void reset(void);

}  // namespace fake_tcpip

#endif
