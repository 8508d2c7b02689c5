// Standard input and output on Windows: their buffering and modes, and the
// streams the program was started without.
#include "frontend/reporting/console.h"

#include <fcntl.h>
#include <io.h>


namespace {

const size_t kConsoleBuffer = 4096;

char s_szConsoleBuffer[kConsoleBuffer];

/// Yields 1 when the stream has no file or handle under it.
int IsClosed(FILE* pStream) {
    int nFile = _fileno(pStream);
    return nFile < 0 || _get_osfhandle(nFile) == -1;
}

}  // namespace

void SetUpConsole() {
    // A standard stream the program was started without writes to (or
    // reads from) the null device.
    if (IsClosed(stdin)) freopen("NUL", "r", stdin);
    if (IsClosed(stdout)) freopen("NUL", "w", stdout);
    if (IsClosed(stderr)) freopen("NUL", "w", stderr);
    // Standard output stays in text mode: every line feed, file data
    // included, goes out as a carriage return and a line feed.
    if (_isatty(_fileno(stdout))) {
        setvbuf(stdout, NULL, _IONBF, 0);
    } else {
        setvbuf(stdout, s_szConsoleBuffer, _IOFBF, sizeof s_szConsoleBuffer);
    }
}

int StandardInputIsTerminal() {
    return _isatty(_fileno(stdin)) != 0;
}

void ReadListInBinary(FILE* pInput) {
    // ReadListLine drops the carriage return before a line feed itself; the
    // runtime's text mode would drop one first, and "f\r\r\n" would lose both.
    _setmode(_fileno(pInput), _O_BINARY);
}
