// The login: AUTHINFO USER/PASS with the user's netrc credentials, tried
// once per run when the server answers a command with 480, or at once
// before the link is compressed (no login can follow compression).
#ifndef GATHRIX_LOGIN_H
#define GATHRIX_LOGIN_H

#include <cstdint>

// Results of sending a command and reading its reply.
enum SendResult {
    SENT_REPLY,     // the reply is in, to be judged by the caller
    LOGIN_REFUSED,  // a login was needed and refused (reported; the
                    // reply holds the refusal)
    LINK_LOST,      // the link failed, or the command could not be sent
};

// Forgets the login of the run before, the server and the credentials
// (wiped).
void login_reset(void);

// The server a login is for (its name as the netrc knows it, without
// nntps://) and whether the link is TLS, for the session about to open;
// host is not copied.
void login_start(const char *host, bool tls);

// Puts the server back where a command sent again after a login expects it
// (its reply read into reply); SENT_REPLY when done.
typedef SendResult (*Restore)(char *reply);

// Judges the reply just read to cmd: a 480 leads to the run's one login
// (first dropping the replies still in flight), and then cmd is sent again
// and its reply read into reply (MAX_LINE bytes); when the replies dropped
// included a GROUP, restore (unless null) runs first. Once the link is
// compressed a 480 cannot be answered: one error line, LOGIN_REFUSED.
SendResult log_in_on_480(const char *cmd, char *reply, Restore restore = nullptr);

// The run's one login, now, when the user's netrc has credentials for the
// server: for a link about to be compressed. reply: MAX_LINE bytes.
// SENT_REPLY when logged in or when there are no credentials (nothing is
// sent then; *logged_in tells which); LOGIN_REFUSED (reported) or
// LINK_LOST as for a login on a 480. No login is tried after it.
SendResult log_in_now(char *reply, bool *logged_in);

// The link is compressed from now on: no login may follow.
void login_shut(void);

// Sends cmd and reads its reply into reply (MAX_LINE bytes), logging in on
// a 480 as log_in_on_480 does.
SendResult send_command(const char *cmd, char *reply);

#endif
