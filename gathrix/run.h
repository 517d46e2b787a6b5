// The run of gathrix: the one entry of the driver library.
#ifndef GATHRIX_RUN_H
#define GATHRIX_RUN_H

// Runs gathrix with the command line argc/argv, from the program's initial
// state (every module of the driver, the link and the platform's files are
// reset first): the banner, the options, the configuration and temporary
// files, the connection, every group, the rewrite of the configuration
// file and QUIT. Prints everything on stdout; only the progress line goes
// to standard error, and only when that is a terminal. Returns the exit
// status: 0 after a run to its end or help (1 instead, with option e, when
// a group failed and kept its number or the configuration file could not
// be updated), -1 for a wrong command line or a
// failure before the configuration file is touched. Never ends the
// process.
int gathrix_run(int argc, char **argv);

#endif
