// gathrix: dumps the new articles of the newsgroups listed in a
// configuration file into one output file per group, then rewrites the
// configuration file with the new article numbers.
#include "files.h"
#include "run.h"

int main(int argc, char **argv)
{
    plat_console_text();
    return gathrix_run(argc, argv);
}
