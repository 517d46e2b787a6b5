// gathrix: dumps the new articles of the newsgroups listed in a
// configuration file into one output file per group, then rewrites the
// configuration file with the new article numbers.
#include "files.h"
#include "run.h"
#include "stops.h"

int main(int argc, char **argv)
{
    plat_console_text();
    // Ctrl-C, a service manager's SIGTERM or a lost terminal lets the run
    // save the numbers of what it has fetched before the process ends.
    plat_catch_stops();
    int status = gathrix_run(argc, argv);
    // A run cut short ends as the signal would have ended it, for the shell
    // or the service manager to see.
    plat_end_by_stop();
    return status;
}
