// The password prompt on POSIX: /dev/tty, the controlling terminal, read
// key by key with echo and the terminal's signals off, so that Ctrl-C is
// seen here and the terminal set back before the command ends.
#include "frontend/platform/prompt.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace {

void WriteText(int fd, const char* pszText) {
    size_t nLeft = strlen(pszText);
    while (nLeft > 0) {
        ssize_t n = write(fd, pszText, nLeft);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pszText += n;
        nLeft -= static_cast<size_t>(n);
    }
}

}  // namespace

EPromptResult ReadPasswordAtTerminal(const char* pszPrompt, char* pszPassword, size_t nPassword) {
    pszPassword[0] = '\0';
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return kPromptNoTerminal;
    struct termios before;
    if (tcgetattr(fd, &before) != 0) {
        close(fd);
        return kPromptNoTerminal;
    }
    struct termios quiet = before;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG);
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    // Echo is off before the prompt shows: nothing typed after it is seen.
    tcsetattr(fd, TCSAFLUSH, &quiet);
    WriteText(fd, pszPrompt);

    EPromptResult eResult = kPromptEnded;
    int bInterrupted = 0;
    size_t nAt = 0;
    int bTooLong = 0;
    for (;;) {
        char c = 0;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c == '\n' || c == '\r') {
            eResult = bTooLong ? kPromptTooLong : kPromptRead;
            break;
        }
        if (c == static_cast<char>(before.c_cc[VINTR])) {
            bInterrupted = 1;
            break;
        }
        if (c == static_cast<char>(before.c_cc[VEOF]) && nAt == 0) break;
        if (c == static_cast<char>(before.c_cc[VERASE]) || c == '\b' || c == 0x7f) {
            if (nAt > 0) --nAt;
            continue;
        }
        if (c == static_cast<char>(before.c_cc[VKILL])) {
            nAt = 0;
            continue;
        }
        if (nAt + 1 < nPassword) {
            pszPassword[nAt++] = c;
        } else {
            bTooLong = 1;
        }
    }
    pszPassword[nAt] = '\0';
    tcsetattr(fd, TCSAFLUSH, &before);
    WriteText(fd, "\n");
    close(fd);
    if (eResult != kPromptRead) {
        volatile char* p = pszPassword;
        for (size_t i = 0; i < nPassword; ++i) p[i] = '\0';
    }
    // Sent to the process, where the thread that takes interrupts sees it.
    if (bInterrupted) kill(getpid(), SIGINT);
    return eResult;
}
