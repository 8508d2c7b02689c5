// The call watch (WatchCalls, CCallWatch) and the failure line of a call
// that stalled (FormatTimeoutLine).
#include "session/ftpsession.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "inet/replytext.h"
#include "session/sessionparts.h"

using namespace pelmor_session;

namespace {

/// Where the calls on this thread say what they wait for (WatchCalls).
thread_local std::atomic<int>* t_pnCall = NULL;

}  // namespace

namespace pelmor_session {

CCallWatch::CCallWatch(int nCall) { Set(nCall); }

CCallWatch::~CCallWatch() { Set(FTP_CALL_NONE); }

void CCallWatch::Set(int nCall) {
    if (t_pnCall != NULL) t_pnCall->store(nCall);
}

}  // namespace pelmor_session

void CFtpSession::FormatTimeoutLine(int nCall, const char* pszName, char* pszLine, size_t nSize) {
    char szText[kTextBuffer];
    if (SystemText(ERROR_INTERNET_TIMEOUT, szText, sizeof szText - 1) == 0)
        snprintf(szText, sizeof szText, "%s", "The operation timed out.");
    szText[sizeof szText - 1] = '\0';
    // Each worded as the session words that call's own failure.
    if (nCall == FTP_CALL_LOGON) {
        // Shortened as Connect shortens it in its own failure line.
        char szHost[kTextBuffer / 2];
        FtpShortenText(OrEmpty(pszName), szHost, sizeof szHost);
        snprintf(pszLine, nSize, "Error opening connection to %s: %s", szHost, szText);
    } else if (nCall == FTP_CALL_OPEN) {
        snprintf(pszLine, nSize, "Error opening %s: %s", OrEmpty(pszName), szText);
    } else if (nCall == FTP_CALL_LIST) {
        // As a tree's walk words a listing that failed.
        snprintf(pszLine, nSize, "Cannot list %s: %s", OrEmpty(pszName), szText);
    } else {
        snprintf(pszLine, nSize, "Error reading %s: %s", OrEmpty(pszName), szText);
    }
}

void CFtpSession::WatchCalls(std::atomic<int>* pnCall) {
    t_pnCall = pnCall;
    if (pnCall != NULL) pnCall->store(FTP_CALL_NONE);
}
