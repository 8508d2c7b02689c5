// The console of the meter's line on Windows.
#include "frontend/reporting/meter.h"

#include <io.h>
#include <stdio.h>
#include <windows.h>

int OutputIsTerminal() {
    return _isatty(_fileno(stdout)) != 0;
}

int TerminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 80;
    int nColumns = info.srWindow.Right - info.srWindow.Left + 1;
    return nColumns > 0 ? nColumns : 80;
}
