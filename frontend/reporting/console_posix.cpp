// Standard input and output on POSIX: their buffering, the descriptors the
// program was started without, and the signals that would end it.
#include "frontend/reporting/console.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>


namespace {

const size_t kConsoleBuffer = 4096;

char s_szConsoleBuffer[kConsoleBuffer];

}  // namespace

void SetUpConsole() {
    // A standard descriptor the program was started without is opened on
    // /dev/null first: else the first file or connection opened would get
    // its number, and status text (or data) would go into it.
    for (int nFile = STDIN_FILENO; nFile <= STDERR_FILENO; ++nFile) {
        if (fcntl(nFile, F_GETFD) >= 0 || errno != EBADF) continue;
        int nNull = open("/dev/null", nFile == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (nNull >= 0 && nNull != nFile) {
            dup2(nNull, nFile);
            close(nNull);
        }
    }
    if (isatty(STDOUT_FILENO)) {
        setvbuf(stdout, NULL, _IONBF, 0);
    } else {
        setvbuf(stdout, s_szConsoleBuffer, _IOFBF, sizeof s_szConsoleBuffer);
    }
    // A closed pipe, and a file grown past the size limit, are writes that
    // fail, reported like any other, rather than signals that end the
    // program with a temporary file left behind.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

int StandardInputIsTerminal() {
    return isatty(STDIN_FILENO);
}

void ReadListInBinary(FILE* /*pInput*/) {
    // A POSIX stream reads bytes as they are.
}
