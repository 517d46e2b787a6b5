// The run's one login. The password lives only in statics that are wiped
// right after use, and never passes through the compressor: a login comes
// before compression or not at all.
#include "login.h"

#include <cstdio>

#include "files.h"
#include "netrc.h"
#include "nntp.h"
#include "nntp_status.h"
#include "queue.h"

namespace {

// What log_in found.
enum LoginResult { LOGGED_IN, REFUSED, NO_CREDENTIALS, LOGIN_LOST };

// The server logged in to, and whether the link is TLS.
const char *server_host = "";
bool server_tls = false;

// Set once a login has been tried (or found impossible): there is at most
// one per run.
bool login_tried = false;

// Set once the link is compressed: a 480 can no longer be answered.
bool login_closed = false;

// The credentials and the AUTHINFO command lines during a login; wiped
// right after it.
char auth_login[NETRC_FIELD];
char auth_password[NETRC_FIELD];
char auth_request[MAX_LINE];

// Sends one AUTHINFO line and reads its reply into reply; the line is
// wiped at once, since it may hold the password. false on a lost link.
bool send_auth(const char *format, const char *value, char *reply)
{
    snprintf(auth_request, sizeof auth_request, format, value);
    bool answered = nntp_command(auth_request, reply) == 0;
    plat_wipe(auth_request, sizeof auth_request);
    return answered;
}

// Logs in with the netrc credentials for the server, first dropping the
// replies to the commands in flight. On REFUSED the server's reply, in
// reply, has been printed; on NO_CREDENTIALS reply is untouched.
LoginResult log_in(char *reply)
{
    login_tried = true;
    if (!netrc_lookup(server_host, auth_login, auth_password))
        return NO_CREDENTIALS;
    // The replies still in flight were refused as well: they are dropped,
    // and the caller goes on from where the refusal came.
    bool ok = queue_drain(reply) == QUEUE_OK && send_auth("AUTHINFO USER %s", auth_login, reply);
    if (ok && reply_status(reply) == AUTH_CONTINUE)
        ok = send_auth("AUTHINFO PASS %s", auth_password, reply);
    plat_wipe(auth_login, sizeof auth_login);
    plat_wipe(auth_password, sizeof auth_password);
    if (!ok)
        return LOGIN_LOST;
    int32_t status = reply_status(reply);
    if (status == AUTH_ACCEPTED)
        return LOGGED_IN;
    printf("Error: %s\r\n", printable(reply));
    if (status == ENCRYPTION_REQUIRED && !server_tls)
        printf("The server takes a login only over TLS: use -snntps://%s\r\n", server_host);
    return REFUSED;
}

}  // namespace

void login_reset(void)
{
    server_host = "";
    server_tls = false;
    login_tried = false;
    login_closed = false;
    plat_wipe(auth_login, sizeof auth_login);
    plat_wipe(auth_password, sizeof auth_password);
    plat_wipe(auth_request, sizeof auth_request);
    netrc_reset();
}

void login_start(const char *host, bool tls)
{
    server_host = host;
    server_tls = tls;
}

SendResult log_in_on_480(const char *cmd, char *reply, Restore restore)
{
    if (reply_status(reply) != AUTH_REQUIRED)
        return SENT_REPLY;
    if (login_closed) {
        printf("Error: %s (no login is possible on a compressed link)\r\n", printable(reply));
        return LOGIN_REFUSED;
    }
    if (login_tried)
        return SENT_REPLY;
    switch (log_in(reply)) {
    case LOGGED_IN:
        if (restore && queue_dropped_group()) {
            SendResult restored = restore(reply);
            if (restored != SENT_REPLY)
                return restored;
        }
        return nntp_command(cmd, reply) ? LINK_LOST : SENT_REPLY;
    case REFUSED:
        return LOGIN_REFUSED;
    case NO_CREDENTIALS:
        return SENT_REPLY;
    default:
        return LINK_LOST;
    }
}

SendResult log_in_now(char *reply, bool *logged_in)
{
    LoginResult result = log_in(reply);
    *logged_in = result == LOGGED_IN;
    switch (result) {
    case REFUSED:
        return LOGIN_REFUSED;
    case LOGIN_LOST:
        return LINK_LOST;
    default:
        return SENT_REPLY;
    }
}

void login_shut(void)
{
    login_closed = true;
}

SendResult send_command(const char *cmd, char *reply)
{
    if (nntp_command(cmd, reply))
        return LINK_LOST;
    return log_in_on_480(cmd, reply);
}
