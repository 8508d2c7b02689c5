// The session's status lines as the command prints them: progress as dots,
// the lines held while attempts run (CHeldLines), and the failure lines the
// retrieval says itself.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "frontend/platform/platform.h"
#include "frontend/reporting/console.h"
#include "frontend/reporting/meter.h"
#include "frontend/retrieval/retrieval.h"
#include "frontend/retrieval/statuslines.h"

namespace {

/// Yields 1 for the session's own progress message, a count (digits after
/// an optional '-') and " bytes transferred".  Any other text that merely
/// holds those words, such as a server's refusal, is a message to show.
int IsProgressMessage(const char* pszMessage) {
    const char* p = pszMessage;
    if (*p == '-') ++p;
    if (*p < '0' || *p > '9') return 0;
    while (*p >= '0' && *p <= '9') ++p;
    return strcmp(p, " bytes transferred") == 0 ? 1 : 0;
}

thread_local CAttemptLines* t_pLines = NULL;

int HoldFailure(const char* pszMessage) {
    CAttemptLines* pLines = t_pLines;
    if (IsProgressMessage(pszMessage)) {
        pLines->m_bDotLast = DotsShown();
        return pLines->m_pfnPrint(pszMessage);
    }
    if (strncmp(pszMessage, "Opening ", 8) == 0) {
        if (pLines->m_nAttempt > 1) return 1;
        pLines->m_bDotLast = 0;
        return pLines->m_pfnPrint(pszMessage);
    }
    GuardActivity();
    size_t nLength = strlen(pszMessage);
    if (pLines->m_nHeld + nLength + 1 < sizeof pLines->m_szHeld) {
        memcpy(pLines->m_szHeld + pLines->m_nHeld, pszMessage, nLength + 1);
        pLines->m_nHeld += nLength + 1;
    }
    return 1;
}

}  // namespace

/// Prints the held lines, each as the session's callback would have.
void PrintHeld(CAttemptLines* pLines) {
    for (size_t nAt = 0; nAt < pLines->m_nHeld; nAt += strlen(pLines->m_szHeld + nAt) + 1)
        pLines->m_pfnPrint(pLines->m_szHeld + nAt);
    if (pLines->m_nHeld > 0) pLines->m_bDotLast = 0;
    pLines->m_nHeld = 0;
}

/// A line of the command's own between attempts, on a line of its own.
void PrintAttemptLine(CAttemptLines* pLines, const char* pszFormat, const char* pszInput, const char* pszWhat) {
    if (pLines->m_bDotLast) ConsoleWrite("\n");
    pLines->m_bDotLast = 0;
    ConsolePrintf(pszFormat, pszInput, pszWhat);
}

int SayFailure(CAttemptLines* pLines, CFileResult* pResult, EFileStatus nStatus, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    // The line is printed whole; the reason holds what fits.
    std::string line = FormattedLine(pszFormat, args);
    va_end(args);
    if (pLines != NULL && pLines->m_bDotLast) ConsoleWrite("\n");
    if (pLines != NULL) pLines->m_bDotLast = 0;
    ConsolePrintf("%s\n", line.c_str());
    pResult->Fail(nStatus, line.c_str());
    return 0;
}

void KeepSessionFailure(const CFtpSession& session, CFileResult* pResult) {
    pResult->Fail(pResult->m_nStatus, session.FailureLine());
}

void WaitSeconds(int nSeconds) {
    std::this_thread::sleep_for(std::chrono::seconds(nSeconds));
}

int PrintStatus(const char* pszMessage) {
    if (IsProgressMessage(pszMessage)) {
        // -b's meter and -q take the place of the dots.
        if (DotsShown()) ConsoleWrite(".");
    } else {
        ConsolePrintf("%s\n", pszMessage);
    }
    return 1;
}

CHeldLines::CHeldLines(CFtpSession* pSession)
    : m_pSession(pSession), m_pLines(new (std::nothrow) CAttemptLines), m_pOuter(t_pLines), m_pfnBefore(NULL) {
    if (m_pLines == NULL) return;
    m_pfnBefore = pSession->SetStatus(HoldFailure);
    m_pLines->m_pfnPrint = m_pfnBefore != NULL ? m_pfnBefore : PrintStatus;
    m_pLines->m_nAttempt = 1;
    m_pLines->m_bDotLast = 0;
    m_pLines->m_nHeld = 0;
    t_pLines = m_pLines;
}

CHeldLines::~CHeldLines() {
    if (m_pLines == NULL) return;
    PrintHeld(m_pLines);
    m_pSession->SetStatus(m_pfnBefore);
    t_pLines = m_pOuter;
    delete m_pLines;
}

void CHeldLines::Drop() {
    if (m_pLines != NULL) m_pLines->m_nHeld = 0;
}

int GuardAndPrint(const char* pszMessage) {
    GuardActivity();
    return PrintStatus(pszMessage);
}
