// The stop signals: noted by a handler, read by the waits and the run.
#include "stops.h"

#include <csignal>
#include <cstdio>

namespace {

// The handler and plat_catch_stops both walk this list, so a signal added here is both caught and
// reset together.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t noted = 0;

void on_stop(int sig)
{
    if (noted == 0)
        noted = sig;
    // Only async-signal-safe calls here: sigaction is one.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s : STOP_SIGNALS)
        sigaction(s, &dfl, nullptr);
}

}  // namespace

void plat_catch_stops(void)
{
    struct sigaction catcher = {};
    catcher.sa_handler = on_stop;
    sigemptyset(&catcher.sa_mask);
    // Blocking every stop signal while the handler runs keeps a second one from slipping in
    // between the first's note and the reset.
    for (int s : STOP_SIGNALS)
        sigaddset(&catcher.sa_mask, s);
    catcher.sa_flags = SA_RESTART;
    for (int s : STOP_SIGNALS) {
        struct sigaction old = {};
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(s, &catcher, nullptr);
    }
}

int plat_stop_signal(void)
{
    return noted;
}

const char *plat_stop_name(void)
{
    switch (noted) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "";
    }
}

void plat_end_by_stop(void)
{
    int sig = noted;
    if (sig == 0)
        return;
    // Flushing comes first because a signal's default action ends the process without flushing
    // stdio buffers.
    std::fflush(nullptr);
    // Needed when plat_note_stop set the note: the catcher is still installed then, so raise would
    // only note the signal again.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void plat_note_stop(int sig)
{
    noted = sig;
}
