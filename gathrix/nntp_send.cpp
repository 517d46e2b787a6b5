// The server link's command lines: sent at once, or collected to leave
// in one send.
#include "nntp.h"

#include <cstring>

#include "nntp_state.h"
#include "tcpip.h"

using namespace link_state;

void link_state::send_reset(void)
{
    outgoing.len = 0;
    outgoing.holding = false;
    outgoing.failed = false;
}

// The platform layer joins the two sends into one segment; the second is
// made even when the first failed, as the link always has.
namespace {

// One send of the link. A send that waited for room until the idle limit
// passed with nothing crossing is reported as a silent receive is, and
// every later wait on the connection fails at once.
int send_now(const char *buf, int len)
{
    int sent = tcpip::send(nntp_socket, buf, len, 0);
    if (sent < 0 && !went_silent && idle_limit_s > 0 &&
        tcpip::quiet_ms(nntp_socket) >= idle_limit_s * 1000L) {
        report_silence();
        went_silent = true;
    }
    return sent;
}

// Sends what has been collected, as one send. false when it failed.
bool send_collected(void)
{
    int32_t n = outgoing.len;
    outgoing.len = 0;
    if (n > 0 && send_now(outgoing.buffer, n) < 0)
        outgoing.failed = true;
    return !outgoing.failed;
}

}  // namespace

LinkResult nntp_send_host_msg(const char *text)
{
    overflowed = false;
    int len = static_cast<int>(std::strlen(text));
    if (len == 0)
        return LINK_OK;
    if (outgoing.holding) {
        // What was collected leaves first, so the lines keep their order.
        if (outgoing.len + len + 2 > OUT_BUF)
            send_collected();
        if (len + 2 <= OUT_BUF) {
            std::memcpy(outgoing.buffer + outgoing.len, text, static_cast<std::size_t>(len));
            std::memcpy(outgoing.buffer + outgoing.len + len, "\r\n", 2);
            outgoing.len += len + 2;
            return LINK_OK;
        }
    }
    int sent_text = send_now(text, len);
    int sent_end = send_now("\r\n", 2);
    return sent_text < 0 || sent_end < 0 ? LINK_FAILED : LINK_OK;
}

LinkResult nntp_command(const char *cmd, char *reply)
{
    return nntp_send_host_msg(cmd) || get_next_message(reply) ? LINK_FAILED : LINK_OK;
}

void nntp_hold(void)
{
    outgoing.holding = true;
    outgoing.failed = false;
}

LinkResult nntp_flush(void)
{
    outgoing.holding = false;
    return send_collected() ? LINK_OK : LINK_FAILED;
}
