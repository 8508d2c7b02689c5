// pelmor: log on to an FTP server, retrieve one file or a list of files
// in binary mode, and disconnect.
//
// The steps in order; frontend/CMakeLists.txt has the map of the rooms.
#include <stdio.h>

#include <memory>
#include <new>

#include "frontend/program/program.h"
#include "frontend/program/segmented.h"
#include "frontend/reporting/console.h"
#include "frontend/reporting/meter.h"
#include "frontend/retrieval/retrieval.h"
#include "frontend/local/localtree.h"
#include "frontend/local/outputfile.h"
#include "frontend/program/tree.h"
#include "frontend/options/options.h"
#include "frontend/platform/platform.h"
#include "frontend/reporting/report.h"
#include "frontend/retrieval/digestcheck.h"
#include "session/ftpsession.h"

namespace {

/// TLS is asked for before anything is sent; a build whose Internet
/// service has no FTP over TLS refuses it here.
int SetUpTls(CFtpSession* pSession, const COptions& options) {
    if (options.m_pszTlsFlag == NULL) return 1;
    if (pSession->OpenInternet(NULL, options.m_pszProxy) == NULL) return 0;
    if (!pSession->SetTls(1, options.m_pszCaFile)) {
        char szLine[320];
        if (!pSession->HasTls()) {
            snprintf(szLine, sizeof szLine, "This build has no TLS for FTP: \"%s\" cannot be used",
                     options.m_pszTlsFlag);
        } else {
            snprintf(szLine, sizeof szLine, "FTP over TLS could not be set up: %s", CFtpSession::ErrorText());
        }
        ConsolePrintf("%s\n", szLine);
        TellFailure(szLine);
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
        ConsolePrintf("Recovering the logon: the logon failed; attempt %d in %d s\n", nAttempt, nWait);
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

/// The output the single-file form or a tree names, or null.
const char* NamedOutput(const COptions& options, char* pszName, size_t nName) {
    if (options.m_pszInput == NULL) return NULL;
    if (options.m_bTree && (options.m_pszOutput == NULL || options.m_pszOutput[0] == '\0'))
        return DefaultTreeName(options.m_pszInput, pszName, nName);
    return options.m_pszOutput;
}

/// -l after a failed logon: the record of every entry the run was to
/// retrieve, with the logon's failure line (which holds the server's reply
/// where one came).  A list typed at a terminal was not given ahead: only
/// a list waiting on standard input is read, to its end.
void ReportFailedLogon(const CFtpSession& session, const COptions& options, CPendingRecord* pSingle) {
    if (!ReportIsOpen()) return;
    char szLine[320];
    const char* pszLine = session.FailureLine();
    if (pszLine[0] == '\0') {
        snprintf(szLine, sizeof szLine, "Cannot log on to %s", options.LogonHost());
        pszLine = szLine;
    }
    int bMayPass = session.Fault() != FTP_FAULT_FINAL && session.Fault() != FTP_FAULT_NONE;
    if (pSingle != NULL) {
        CFileResult result;
        result.Fail(kFileFailed, pszLine);
        result.m_bMayPass = bMayPass;
        pSingle->Write(result);
        return;
    }
    if (StandardInputIsTerminal()) return;
    ReadListInBinary(stdin);
    CListEntry entry;
    while (ReadListEntry(stdin, &entry)) {
        SetReportEntry(entry.m_nLine);
        if (entry.m_bTooLong) {
            FailLineTooLong(entry, 0);
            continue;
        }
        char szName[kListText];
        const char* pszOutput = entry.m_szOutput[0] != '\0' ? entry.m_szOutput : NULL;
        if (options.m_bTree && pszOutput == NULL)
            pszOutput = DefaultTreeName(entry.m_szInput, szName, sizeof szName);
        ReportNotRetrieved(entry.m_szInput, pszOutput, kFileFailed, pszLine, bMayPass);
    }
}

/// Ends the run: the report closed, and the exit status it leaves.
int Ended(const COptions& options, CReport* pReport, int nExit) {
    if (!pReport->Close()) {
        char szLine[kListText + 32];
        snprintf(szLine, sizeof szLine, "Cannot write the report %s", options.m_pszReport);
        ConsolePrintf("%s\n", szLine);
        TellFailure(szLine);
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

    ConsolePrintf("Connecting to %s, username %s\n", options.m_szServer, options.m_szUserId);

    pSession->SetStatus(GuardAndPrint);
    {
        // The one entry's record is under way from the logon on, so that
        // a logon that never comes back still leaves it.
        char szName[kListText];
        std::unique_ptr<CPendingRecord> pSingle;
        if (ReportIsOpen() && options.m_pszInput != NULL)
            pSingle.reset(new (std::nothrow) CPendingRecord(options.m_pszInput, NamedOutput(options, szName,
                                                                                            sizeof szName)));
        if (LogOn(pSession, pOptions) == NULL) {
            // -q: the logon's failure is its one line.
            if (QuietRun() && pSession->FailureLine()[0] != '\0') {
                TellFailure(pSession->FailureLine());
            } else if (QuietRun()) {
                char szLine[320];
                snprintf(szLine, sizeof szLine, "Cannot log on to %s", options.LogonHost());
                TellFailure(szLine);
            }
            ReportFailedLogon(*pSession, options, pSingle.get());
            return kRefused;
        }
    }

    int bAllRetrieved;
    if (options.m_bTree && options.m_pszInput != NULL) {
        int nStatus = RunTree(pSession, options, options.m_pszInput, options.m_pszOutput);
        PrintMeterSummary();
        pSession->Close();
        return nStatus == TREE_ALL ? kAllRetrieved : nStatus == TREE_NOT_ALL ? kNotAllRetrieved : kRefused;
    }
    if (options.m_bTree) {
        bAllRetrieved = RunTreeList(pSession, options, stdin);
    } else if (options.m_pszInput != NULL) {
        GuardRetrieval(options.m_pszInput);
        CFileResult ranged;
        if (SegmentsWorthTrying(options, options.m_pszOutput) &&
            RetrieveInRanges(pSession, options, options.m_pszInput, options.m_pszOutput, &ranged))
            bAllRetrieved = ranged.Complete();
        else
            bAllRetrieved = RetrieveOne(pSession, options, options.m_pszInput, options.m_pszOutput).Complete();
        GuardOff();
    } else {
        bAllRetrieved = RunList(pSession, options, stdin);
    }
    // -b: a list ends with its count.
    if (options.m_pszInput == NULL) PrintMeterSummary();

    pSession->Close();
    return bAllRetrieved ? kAllRetrieved : kNotAllRetrieved;
}

}  // namespace

int main(int argc, char** argv) {
    // The stall guard's slot of the main thread, given back as main returns.
    CThreadGuard guard;
    CFtpSession session;
    SetUpConsole();
    SetUpInterrupts();

    COptions options;
    int nExit = kRefused;
    if (!ParseOptions(argc, argv, &options, &nExit)) return nExit;
    SetUpMeter(options.m_bMeter, options.m_bQuiet, options.m_nConnections);
    // -l: the report is made before anything is sent, and one that cannot
    // be written ends the run here.
    char szName[kListText];
    CReport report;
    if (options.m_pszReport != NULL && !report.Open(options.m_pszReport, NamedOutput(options, szName, sizeof szName))) {
        options.WipePassword();
        return kRefused;
    }
    CDigestNotices notices;
    return Ended(options, &report, Run(&session, &options));
}
