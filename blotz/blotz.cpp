#include "files.h"

int main(void)
{
    plat_console_text();
    return 0;
}
