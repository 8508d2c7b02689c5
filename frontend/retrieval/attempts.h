// The attempts of one retrieval: the transfer, resumed after a fault that
// may pass (-r, -c), and the digest questions asked again.  Only the
// retrieval includes it.
#ifndef PELMOR_FRONTEND_RETRIEVAL_ATTEMPTS_H
#define PELMOR_FRONTEND_RETRIEVAL_ATTEMPTS_H

#include "frontend/local/outputfile.h"
#include "frontend/options/options.h"
#include "frontend/reporting/fileresult.h"
#include "frontend/retrieval/retry.h"
#include "frontend/retrieval/sinkchain.h"
#include "session/ftpsession.h"

/// -r: what is left for the digest questions of one file (the server's
/// offer before the file, its digest of the file after it) that are asked
/// again: attempts, and the next wait.
struct CAskAgain {
    explicit CAskAgain(const COptions& options)
        : m_nLeft(options.m_nRetries > 0 ? options.m_nRetries : 0), m_nWait(1) {}
    int m_nLeft;
    int m_nWait;
};

/// A digest question that a broken connection or a time-out left without a
/// reply (*pResult kFileFailed, a fault that may pass, its line not yet
/// printed) is asked again over a new logon while -r leaves attempts: the
/// recovery line (pszWhat says what did not come; bNewLine ends the dots
/// before it), the wait, the logon.  Yields 1 when the question is to be
/// asked again (the failure is cleared); 0 when the failure stands, its
/// line printed.  bTransferFollows: the question comes before a transfer,
/// which the attempt announced then is.
int AskAgain(CFtpSession* pSession, const char* pszInput, const char* pszWhat, int bNewLine, int bTransferFollows,
             CAskAgain* pAgain, CFileResult* pResult);

/// The observers take the file whose every byte has arrived (NotifyComplete);
/// a digest whose reply did not come is asked again (AskAgain).  Yields 1
/// when they took it.
int TakenWhole(CFtpSession* pSession, const char* pszInput, CSinkChain* pChain, int bNewLine, CAskAgain* pAgain,
               CFileResult* pResult);

/// Adds the observers the options ask for to pChain and has them look at
/// the file before anything of it is fetched (a look whose reply did not
/// come is asked again, AskAgain); yields 0 when the file is not to be
/// retrieved (*pResult tells why).
int Prepared(CFtpSession* pSession, const COptions& options, const char* pszInput, const char* pszShown,
             CSinkChain* pChain, CAskAgain* pAgain, CFileResult* pResult);

/// Retrieves into pChain: resumable with -r, and with -c (pbResumable),
/// else in one attempt.  Yields 1 when the whole file arrived.
int Transfer(CFtpSession* pSession, const COptions& options, const char* pszInput, CSinkChain* pChain,
             COutputFile* pOutput, const CRemoteFacts* pFacts, int bResumable, CFileResult* pResult,
             int* pbWriteFailed);

#endif  // PELMOR_FRONTEND_RETRIEVAL_ATTEMPTS_H
