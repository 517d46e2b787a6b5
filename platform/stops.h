// Stop signals: SIGINT (Ctrl-C at a terminal), SIGTERM (a service manager,
// a shutdown, cron's time limit) and SIGHUP (the terminal went away).
// Caught, the first one is noted instead of ending the process, so that a
// run can give up its waits and save what it has done; the first one also
// puts every stop signal back to its default, so a second one ends the
// process at once, as if none had been caught.
#ifndef PLATFORM_STOPS_H
#define PLATFORM_STOPS_H

// Catches the stop signals from now on; one that the process was started
// ignoring (nohup, a background job) stays ignored. System calls the
// handler interrupts are restarted; poll returns early.
void plat_catch_stops(void);

// The stop signal noted since plat_catch_stops, or 0.
int plat_stop_signal(void);

// The noted signal's name: "SIGINT", "SIGTERM" or "SIGHUP" ("" for none).
const char *plat_stop_name(void);

// When a stop signal was noted: flushes every output stream and ends the
// process by that signal, as an uncaught one would have (a shell sees
// 128 + its number). Returns when none was noted.
void plat_end_by_stop(void);

// Test hook: notes sig as the handler does (0 forgets).
void plat_note_stop(int sig);

#endif
