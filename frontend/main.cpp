// pelmor: log on to an FTP server, retrieve one file or a list of files
// in binary mode, and disconnect.
//
// The steps in order; frontend.h has the map of the folder.
#include <stdio.h>

#include "frontend/frontend.h"
#include "frontend/mirror.h"
#include "frontend/options.h"
#include "frontend/platform.h"
#include "frontend/report.h"
#include "session/ftpsession.h"

namespace {

/// TLS is asked for before anything is sent; a build whose Internet
/// service has no FTP over TLS refuses it here.
int SetUpTls(CFtpSession* pSession, const COptions& options) {
    if (options.m_pszTlsFlag == NULL) return 1;
    if (pSession->OpenInternet(NULL, options.m_pszProxy) == NULL) return 0;
    if (!pSession->SetTls(1, options.m_pszCaFile)) {
        if (!pSession->HasTls()) {
            printf("This build has no TLS for FTP: \"%s\" cannot be used\n", options.m_pszTlsFlag);
        } else {
            printf("FTP over TLS could not be set up: %s\n", CFtpSession::ErrorText());
        }
        return 0;
    }
    return CheckCaFile(options);
}

/// The first logon; with -r one that timed out or met a busy server is
/// tried again.
HINTERNET LogOn(CFtpSession* pSession, COptions* pOptions) {
    // A failed logon that is tried again is told by its recovery line alone.
    CHeldLines held(pSession);
    GuardLogon(pOptions->LogonHost(), pSession);
    HINTERNET hConnect =
        pSession->Connect(pOptions->m_szServer, pOptions->m_szUserId, pOptions->m_szPassword, pOptions->m_pszProxy);
    GuardOff();
    for (int nLeft = pOptions->m_nRetries, nWait = 1, nAttempt = 2;
         hConnect == NULL && pSession->Fault() == FTP_FAULT_LOGON && nLeft > 0; --nLeft, ++nAttempt) {
        held.Drop();
        printf("Recovering the logon: the logon failed; attempt %d in %d s\n", nAttempt, nWait);
        WaitSeconds(nWait);
        nWait = NextWait(nWait);
        GuardLogon(pOptions->LogonHost(), pSession);
        hConnect = pSession->Connect(NULL, NULL, NULL, NULL);
        GuardOff();
    }
    // The password is not needed past the logon and its retries: the session
    // keeps the one copy that another logon (-j, -r) needs.
    pOptions->WipePassword();
    return hConnect;
}

/// Ends the run: the report closed, and the exit status it leaves.
int Ended(const COptions& options, int nExit) {
    if (!CloseReport()) {
        printf("Cannot write the report %s\n", options.m_pszReport);
        if (nExit == kAllRetrieved) nExit = kNotAllRetrieved;
    }
    return nExit;
}

/// The run after the command line was read: TLS, the logon, the files.
int Run(CFtpSession* pSession, COptions* pOptions) {
    const COptions& options = *pOptions;
    pSession->SetStatus(PrintStatus);
    // Without -t the service keeps its own time-outs, which are the defaults.
    if (options.m_bStallGiven) pSession->SetTimeouts(options.ConnectSeconds(), options.m_nStallSeconds);
    SetGuardLimits(options.GuardLogonSeconds(), options.GuardRetrievalSeconds());
    if (!SetUpTls(pSession, options)) {
        pOptions->WipePassword();
        return kRefused;
    }

    printf("Connecting to %s, username %s\n", options.m_szServer, options.m_szUserId);

    pSession->SetStatus(GuardAndPrint);
    if (LogOn(pSession, pOptions) == NULL) return kRefused;

    int bAllRetrieved;
    if (options.m_bMirror && options.m_pszInput != NULL) {
        int nStatus = RunMirror(pSession, options, options.m_pszInput, options.m_pszOutput);
        pSession->Close();
        return nStatus == MIRROR_ALL ? kAllRetrieved : nStatus == MIRROR_NOT_ALL ? kNotAllRetrieved : kRefused;
    }
    if (options.m_bMirror) {
        bAllRetrieved = RunMirrorList(pSession, options, stdin);
    } else if (options.m_pszInput != NULL) {
        GuardRetrieval(options.m_pszInput);
        bAllRetrieved = RetrieveOne(pSession, options, options.m_pszInput, options.m_pszOutput).Complete();
        GuardOff();
    } else {
        bAllRetrieved = RunParallelList(pSession, options, stdin);
    }

    pSession->Close();
    return bAllRetrieved ? kAllRetrieved : kNotAllRetrieved;
}

}  // namespace

int main(int argc, char** argv) {
    CFtpSession session;
    SetUpConsole();

    COptions options;
    int nExit = kRefused;
    if (!ParseOptions(argc, argv, &options, &nExit)) return nExit;
    // -l: the report is made before anything is sent, and one that cannot
    // be written ends the run here.
    if (options.m_pszReport != NULL && !OpenReport(options.m_pszReport)) {
        options.WipePassword();
        return kRefused;
    }
    return Ended(options, Run(&session, &options));
}
