// A scripted stand-in for the socket library, so that the server link can
// be driven through every receive pattern without a network: recv hands out
// exactly the scripted results, the other calls do what the test sets up,
// and every call is written to a log.
#ifndef TESTS_NNTP_FAKE_TCPIP_H
#define TESTS_NNTP_FAKE_TCPIP_H

#include <array>
#include <deque>
#include <string>
#include <vector>

#include "tcpip.h"

namespace fake_tcpip {

// One scripted result of recv.
struct recv_step {
    int result;         // > 0: bytes handed out; -1: error; 0: peer closed
    std::string bytes;  // what a positive result hands out
    int error;          // tcperrno after a -1
};

// Hands out these bytes; they must fit in the length recv asks for.
recv_step bytes(const std::string &b);
// -1 with tcperrno EWOULDBLOCK: nothing has arrived yet.
recv_step would_block();
// -1 with tcperrno bsd_error.
recv_step error(int bsd_error);
// 0: the peer has closed the connection.
recv_step closed();

// What the fake does and what it saw. Reset by assigning state_t{}.
struct state_t {
    // Log of every call, in order, e.g. "recv 7 1023 0" or "pause 7 100".
    std::vector<std::string> log;

    // gethostbyname: the entry it gives, or null when host_found is false.
    bool host_found = true;
    std::string host_name = "official.example.com";
    std::vector<std::array<unsigned char, 4>> host_addrs = {{{10, 1, 2, 3}}, {{10, 9, 9, 9}}};

    int sock_init_result = 0;
    int socket_result = 7;
    int connect_result = 0;
    tcpip::sockaddr_in connect_addr{};  // the address connect was given
    int ioctl_result = 0;
    int ioctl_value = 0;                // the value ioctl's argument held
    int fail_error = 0;                 // tcperrno after a set-up failure

    // recv: what it hands out, in order. An unscripted recv fails the test.
    std::deque<recv_step> script;
    int recv_calls = 0;

    // send: the bytes of each call; send_fail[i] nonzero makes call i fail
    // with that error; send_short makes every send take one byte less.
    std::vector<std::string> sent;
    std::vector<int> send_fail;
    bool send_short = false;

    int pauses = 0;
    int error = 0;  // what tcperrno gives
};

extern state_t state;

}  // namespace fake_tcpip

#endif
