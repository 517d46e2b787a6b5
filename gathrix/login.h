// The login: AUTHINFO USER/PASS with the user's netrc credentials, tried
// once per run when the server answers a command with 480.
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

// Forgets the login of the run before and wipes the credentials.
void login_reset(void);

// Judges the reply just read to cmd: a 480 leads to the run's one login
// (first dropping the replies still in flight), and then cmd is sent again
// and its reply read into reply (MAX_LINE bytes).
SendResult log_in_on_480(const char *cmd, char *reply);

// Sends cmd and reads its reply into reply (MAX_LINE bytes), logging in on
// a 480 as log_in_on_480 does.
SendResult send_command(const char *cmd, char *reply);

#endif
