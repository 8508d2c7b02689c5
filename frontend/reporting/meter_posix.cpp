// The terminal of the meter's line on POSIX.
#include "frontend/reporting/meter.h"

#include <sys/ioctl.h>
#include <unistd.h>

int OutputIsTerminal() {
    return isatty(STDOUT_FILENO);
}

int TerminalColumns() {
    struct winsize size;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
    return size.ws_col;
}
