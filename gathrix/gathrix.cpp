#include "files.h"
#include "nntp.h"

int main(void)
{
    plat_console_text();
    return 0;
}
