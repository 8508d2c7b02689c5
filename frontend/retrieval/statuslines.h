// The retrieval's own side of the status lines: the lines held while the
// attempts of a file run (CHeldLines gives them to the session), and the
// failure lines the retrieval says itself.  Only the retrieval includes it.
#ifndef PELMOR_FRONTEND_RETRIEVAL_STATUSLINES_H
#define PELMOR_FRONTEND_RETRIEVAL_STATUSLINES_H

#include <stddef.h>

#include "frontend/reporting/fileresult.h"
#include "session/ftpsession.h"

/// The lines of a retrieval with -r or -c.  The session's messages pass
/// through HoldFailure while its attempts run: progress goes on as dots,
/// "Opening" is said on the first attempt only, and any other message (the
/// failure of an attempt) is held.  A failure that is then recovered is
/// told by one line of the command's own; one that ends the retrieval has
/// its held lines printed.
struct CAttemptLines {
    FtpStatusProc m_pfnPrint;  // the session's own callback
    int m_nAttempt;
    int m_bDotLast;            // the last thing printed was a dot
    size_t m_nHeld;
    char m_szHeld[2048];
};

/// Prints the held lines, each as the session's callback would have.
void PrintHeld(CAttemptLines* pLines);

/// A line of the command's own between attempts, on a line of its own.
void PrintAttemptLine(CAttemptLines* pLines, const char* pszFormat, const char* pszInput, const char* pszWhat);

/// A failure the retrieval finds itself: pResult gets nStatus and the line
/// (printf-like) as its reason, and the line is printed, on a line of its
/// own after the dots of pLines when that is given.  Yields 0.
int SayFailure(CAttemptLines* pLines, CFileResult* pResult, EFileStatus nStatus, const char* pszFormat, ...);

/// A failure of the session (Connect, GetFile, GetFileFrom): its line,
/// printed or held as the session gave it, is pResult's reason.
void KeepSessionFailure(const CFtpSession& session, CFileResult* pResult);

#endif  // PELMOR_FRONTEND_RETRIEVAL_STATUSLINES_H
