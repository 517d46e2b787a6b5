// The fuzz targets' side of the scripted socket library
// (tests/fake/fake_tcpip.h): a fresh fake for each input, and the decoder
// of the receive records the targets read from their input.
#ifndef FUZZ_FUZZ_NET_H
#define FUZZ_FUZZ_NET_H

#include <cstddef>
#include <cstdlib>
#include <string>

#include "fake_tcpip.h"

namespace fuzz_net {

// Most steps and bytes one input may script; more is a fault of the target.
constexpr std::size_t MAX_EVENTS = 8192;
constexpr std::size_t MAX_BYTES = 1 << 17;

// Starts an input: the fake as new, without its call log (only the
// results matter here), layers really put on (a run that compresses its
// link reads through the compression layer), calling on_command (may be
// null) with each command line sent.
inline void start(void (*on_command)(const char *line))
{
    fake_tcpip::reset();
    fake_tcpip::state.logging = false;
    fake_tcpip::state.layers_on = true;
    fake_tcpip::state.on_command = on_command;
}

// Scripts n bytes that arrive together.
inline void push_data(const char *data, std::size_t n)
{
    fake_tcpip::state.script.push_back(fake_tcpip::bytes(std::string(data, n)));
}

// Scripts the receives of a record script: a control byte 0xFD is a
// receive that finds nothing yet, 0xFE a receive that fails (connection
// reset), 0xFF the end of the connection (and of the script); any other
// control byte c is followed by c + 1 bytes of data that arrive together
// (a short record takes what is left). Stops at MAX_EVENTS. The number of
// steps scripted.
inline std::size_t push_records(const unsigned char *data, std::size_t size)
{
    constexpr unsigned char OP_NOTHING_YET = 0xFD;
    constexpr unsigned char OP_FAILURE = 0xFE;
    constexpr unsigned char OP_END = 0xFF;
    constexpr int CONNECTION_RESET = 54;
    std::size_t steps = 0;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < size && steps < MAX_EVENTS; steps++) {
        unsigned char op = data[i++];
        if (op == OP_NOTHING_YET) {
            fake_tcpip::state.script.push_back(fake_tcpip::would_block());
        } else if (op == OP_FAILURE) {
            fake_tcpip::state.script.push_back(fake_tcpip::error(CONNECTION_RESET));
        } else if (op == OP_END) {
            fake_tcpip::state.script.push_back(fake_tcpip::closed());
            return steps + 1;
        } else {
            std::size_t n = static_cast<std::size_t>(op) + 1;
            if (n > size - i)
                n = size - i;
            if (n == 0)
                break;  // a record cut before its data: nothing arrives
            bytes += n;
            if (bytes > MAX_BYTES)
                std::abort();
            push_data(reinterpret_cast<const char *>(data + i), n);
            i += n;
        }
    }
    return steps;
}

}  // namespace fuzz_net

#endif
