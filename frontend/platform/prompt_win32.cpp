// The password prompt on Windows: the console (CONIN$ and CONOUT$), read a
// line at a time with echo off.
#include "frontend/platform/prompt.h"

#include <windows.h>

#include <string.h>

EPromptResult ReadPasswordAtTerminal(const char* pszPrompt, char* pszPassword, size_t nPassword) {
    pszPassword[0] = '\0';
    HANDLE hIn = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                             OPEN_EXISTING, 0, NULL);
    if (hIn == INVALID_HANDLE_VALUE) return kPromptNoTerminal;
    DWORD dwBefore = 0;
    if (!GetConsoleMode(hIn, &dwBefore)) {
        CloseHandle(hIn);
        return kPromptNoTerminal;
    }
    HANDLE hOut = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, 0, NULL);
    // Echo is off before the prompt shows: nothing typed after it is seen
    // (under wine, keys typed while its console changes mode are lost).
    SetConsoleMode(hIn, (dwBefore & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT |
                            ENABLE_PROCESSED_INPUT);
    DWORD dwWritten = 0;
    if (hOut != INVALID_HANDLE_VALUE)
        WriteConsoleA(hOut, pszPrompt, static_cast<DWORD>(strlen(pszPrompt)), &dwWritten, NULL);

    EPromptResult eResult = kPromptEnded;
    size_t nAt = 0;
    int bTooLong = 0;
    for (;;) {
        char c = 0;
        DWORD dwRead = 0;
        if (!ReadConsoleA(hIn, &c, 1, &dwRead, NULL) || dwRead == 0) break;
        if (c == '\r') continue;
        if (c == '\n') {
            eResult = bTooLong ? kPromptTooLong : kPromptRead;
            break;
        }
        if (nAt + 1 < nPassword) {
            pszPassword[nAt++] = c;
        } else {
            bTooLong = 1;
        }
    }
    pszPassword[nAt] = '\0';
    SetConsoleMode(hIn, dwBefore);
    if (hOut != INVALID_HANDLE_VALUE) {
        WriteConsoleA(hOut, "\r\n", 2, &dwWritten, NULL);
        CloseHandle(hOut);
    }
    CloseHandle(hIn);
    if (eResult != kPromptRead) {
        volatile char* p = pszPassword;
        for (size_t i = 0; i < nPassword; ++i) p[i] = '\0';
    }
    return eResult;
}
