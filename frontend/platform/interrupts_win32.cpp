// The interrupts on Windows: Ctrl-C, Ctrl-Break and the closing of the
// console remove the temporary files, see that what was printed reaches
// standard output with a last line that says so, and end the program with
// status 130, as a shell reports SIGINT on POSIX.
#include "frontend/platform/platform.h"

#include <windows.h>

#include "frontend/local/outputfile.h"
#include "frontend/reporting/meter.h"

namespace {

/// The exit status of an interrupted run.
const UINT kInterruptedStatus = 130;

const char* EventName(DWORD dwCtrlType) {
    switch (dwCtrlType) {
    case CTRL_C_EVENT: return "Ctrl-C";
    case CTRL_BREAK_EVENT: return "Ctrl-Break";
    case CTRL_CLOSE_EVENT: return "the console closing";
    default: return "the session ending";
    }
}

/// Runs on a thread of its own while the others go on.
BOOL WINAPI RemoveTemporaries(DWORD dwCtrlType) {
    CTemporaryFiles::Lock();  // kept until the end
    CTemporaryFiles::RemoveAll(1);
    // -q: a failure, on standard error; -b: not on the meter's line.
    MeterBreakLine();
    fprintf(QuietRun() ? stderr : stdout, "Interrupted: the command was ended by %s\n", EventName(dwCtrlType));
    fflush(stdout);
    ExitProcess(kInterruptedStatus);
    return TRUE;
}

/// A fault the program cannot go on from (wine's WinINet takes a page fault
/// when a data connection it has yet to accept is reset): the temporary
/// files go before the process ends.  The lock is only tried: the thread
/// that faulted may hold it.
LONG WINAPI RemoveTemporariesOnFault(EXCEPTION_POINTERS* /*pException*/) {
    // A stream is not flushed: the thread that faulted may be inside it.
    if (CTemporaryFiles::TryLock()) CTemporaryFiles::RemoveAll(0);  // kept until the end
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void SetUpInterrupts() {
    SetConsoleCtrlHandler(RemoveTemporaries, TRUE);
    SetUnhandledExceptionFilter(RemoveTemporariesOnFault);
}
