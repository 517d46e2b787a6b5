// The session: opening the connection, readying it, and giving it up.
#include "session.h"

#include <cstdio>

#include "ahead.h"
#include "compress.h"
#include "fetch.h"
#include "login.h"
#include "nntp.h"
#include "queue.h"

namespace {

// The server's greeting.
char greeting[MAX_LINE];
// What every session of the run is opened with.
SessionSettings settings;

// Connects and reads the greeting. false after a reported failure.
bool connect_server(void)
{
    nntp_set_idle_limit(settings.idle_limit);
    if (nntp_init(settings.host_name, settings.port, settings.use_tls)) {
        puts("Cannot connect to server!");
        return false;
    }
    // A TLS server waits for the client to speak first, so a plain client
    // on its port would wait for a greeting that never comes.
    if (!settings.use_tls && settings.port == TLS_PORT)
        printf("Port 563 is usually NNTP over TLS: if no greeting comes, use -snntps://%s\r\n",
               settings.host_name);
    if (get_next_message(greeting))
        return false;
    if (!check_result(greeting, nullptr)) {
        puts("Server will not talk to me!");
        return false;
    }
    puts(printable(greeting));
    printf("\r\n");
    return true;
}

}  // namespace

void session_reset(void)
{
    greeting[0] = '\0';
    settings = SessionSettings{"", "", 0, false, 0, false};
}

void session_start(const SessionSettings &given)
{
    settings = given;
}

bool session_open(void)
{
    login_start(settings.host_name, settings.use_tls);
    if (!connect_server())
        return false;
    if (settings.compress)
        compress_link();
    return true;
}

void session_drop(void)
{
    nntp_drop();
    queue_forget();
    ahead_reopen();
    fetch_reopen();
    // A new connection knows no login and no compression.
    login_reset();
    compress_reset();
}

void session_close(void)
{
    printf("Disconnecting from %s.\r\n", settings.server);
    nntp_send_host_msg("QUIT");
    nntp_quit();
}
