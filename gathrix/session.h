// The session: one connection to the server with everything that makes it
// ready for the article flow (every address tried, TLS, the greeting, the
// login before compression, COMPRESS), opened at the start of a run and,
// after a lost link, again in the same run with the same result.
#ifndef GATHRIX_SESSION_H
#define GATHRIX_SESSION_H

#include <cstdint>

// The port of a plain server, and of one named nntps://HOST (TLS).
constexpr int32_t DEFAULT_PORT = 119;
constexpr int32_t TLS_PORT = 563;

// What a session is opened with: the run's settings.
struct SessionSettings {
    const char *server;     // as given, for the messages
    const char *host_name;  // the server without nntps://
    int32_t port;
    bool use_tls;
    int32_t idle_limit;     // seconds of silence borne (0: for ever)
    bool compress;          // ask for a compressed link
};

// Forgets the session of the run before.
void session_reset(void);

// The settings every session of the run is opened with.
void session_start(const SessionSettings &settings);

// Opens the session as session_start's settings ask: connects (printing the
// connection lines and the greeting), then, when compress is set, the
// login before compression and COMPRESS (compress_link). false after a reported failure to connect or
// a greeting refused; compression that cannot be had is no failure.
bool session_open(void);

// Gives up a session whose link was lost: closes the connection and puts
// every module's state of it back (the link's buffer, the commands in
// flight and what went ahead, the login, compression), so that
// session_open starts the next one as the first. Prints nothing.
void session_drop(void);

// Ends the session at the end of the run: "Disconnecting from ...", QUIT,
// and the connection closed.
void session_close(void);

#endif
