// One large file over several connections at once (-j with one file): the
// file is cut into ranges (segments.h), each connection fetches one from
// its offset (REST) and stops at its end, and a connection that is done
// takes half of the largest range still coming.  The ranges are written at
// their offsets into the one temporary file, which becomes the output only
// once every byte is there and the server still shows the same file.
#include "frontend/program/segmented.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "frontend/local/outputfile.h"
#include "frontend/options/options.h"
#include "frontend/platform/platform.h"
#include "frontend/program/connections.h"
#include "frontend/reporting/capture.h"
#include "frontend/reporting/console.h"
#include "frontend/reporting/meter.h"
#include "frontend/reporting/report.h"
#include "frontend/retrieval/retrieval.h"
#include "frontend/retrieval/retry.h"
#include "frontend/retrieval/segments.h"
#include "frontend/retrieval/sinkchain.h"
#include "session/ftpsession.h"

namespace {

/// -c: the record of the whole ranges in the facts file is written again
/// once this much more has arrived, and at the end of each range; an
/// interrupt loses at most this much of what arrived.
const long long kRecordEvery = 2LL << 20;

/// The last line a connection's session gave that was not progress: what a
/// failure of its range says.
thread_local char t_szLine[640];

/// The status callback of every connection while the ranges run: progress
/// shows as dots and tells the stall guard; other lines are kept, and
/// printed only when they end the file.
int RangeStatus(const char* pszMessage) {
    static const char kProgress[] = " bytes transferred";
    size_t nLength = strlen(pszMessage);
    if (nLength > sizeof kProgress - 1 && strcmp(pszMessage + nLength - (sizeof kProgress - 1), kProgress) == 0) {
        GuardActivity();
        return 1;
    }
    snprintf(t_szLine, sizeof t_szLine, "%s", pszMessage);
    return 1;
}

/// The server's account of the file: size and modification time.
struct CFacts {
    long long m_nSize;
    char m_szModified[15];
};

int SameFacts(const CFacts& one, const CFacts& other) {
    return one.m_nSize == other.m_nSize && strcmp(one.m_szModified, other.m_szModified) == 0;
}

class CSegmentedRun;

/// What one transfer's sink needs: the run and the range it fills.
struct CRangeSink {
    CSegmentedRun* m_pRun;
    int m_nIndex;
};

class CSegmentedRun {
public:
    CSegmentedRun(CFtpSession* pFirst, const COptions& options, const char* pszInput, const CFacts& facts,
                  COutputFile* pOutput)
        : m_pFirst(pFirst), m_options(options), m_pszInput(pszInput), m_facts(facts), m_pOutput(pOutput),
          m_nAttemptsLeft(options.m_nRetries) {
        m_szFailure[0] = '\0';
    }

    /// Plans the file in nRanges ranges, or (-c) the holes between pWhole's
    /// extents, in the output already; yields how many connections to use.
    int Plan(int nRanges, const std::vector<CExtent>* pWhole);
    /// Fetches every range over up to nConnections.  Yields 1 when every
    /// byte is in the output.
    int Run(int nConnections);

    /// -c: the partial file's facts are pszFacts, followed by the record of
    /// its whole ranges.
    void KeepRecords(const char* pszFacts) { m_pszFactsText = pszFacts; }
    /// Writes the record of the whole ranges now; 0 when it could not be.
    int RecordNow() {
        std::lock_guard<std::mutex> lock(m_mutex);
        RecordLocked();
        return !m_bRecordFailed;
    }

    int NoRestart() const { return m_bNoRestart; }
    int Changed() const { return m_bChanged; }
    const char* Failure() const { return m_szFailure; }
    int Connections() const { return m_nConnections; }
    int Ranges() const { return m_plan.Ranges(); }
    long long Received() const { return m_nReceived; }
    int Fault() const { return m_nFault; }
    int Recoveries() const { return m_nRecoveries; }

    static int Sink(const void* pBlock, int nLength, void* pContext);

private:
    /// The work of one connection: logs on (but the first), then takes
    /// ranges until none is left or the run stops.
    void Work(CFtpSession* pSession, int bFirst);
    /// Fetches range nIndex over pSession; yields 0 when the run stops.
    /// *pnWait: -r's next wait on this connection.
    int FetchRange(CFtpSession* pSession, int nIndex, int* pnWait);
    /// -r: after pSession's transfer broke at byte nAt, nGained bytes into
    /// its attempt, logs on again (after the wait) while -r leaves
    /// attempts; yields 1 when the connection takes ranges again, 0 when
    /// the run stops (the failure then stands).  No lock held.
    int Recover(CFtpSession* pSession, long long nAt, long long nGained, int* pnWait);
    /// Stops the run for a failure whose line is pszLine (the first one
    /// kept); under the lock.
    void Stop(const char* pszLine, int nFault);
    /// -c: writes the record of the whole ranges; under the lock.
    void RecordLocked();

    CFtpSession* m_pFirst;
    const COptions& m_options;
    const char* m_pszInput;
    CFacts m_facts;
    COutputFile* m_pOutput;
    CSegmentPlan m_plan;
    std::mutex m_mutex;
    int m_bStopped = 0;
    int m_bNoRestart = 0;
    int m_bChanged = 0;
    int m_bWriteFailed = 0;
    int m_nFault = FTP_FAULT_NONE;
    int m_nConnections = 0;
    long long m_nReceived = 0;
    int m_nAttemptsLeft;  // -r's attempts that bring under kLeastGain; -1 without -r
    int m_nRecoveries = 0;
    const char* m_pszFactsText = NULL;  // -c: the partial file's facts
    long long m_nRecordedAt = 0;        // m_nReceived when last recorded
    int m_bRecordFailed = 0;
    char m_szFailure[640];
};

void CSegmentedRun::Stop(const char* pszLine, int nFault) {
    if (!m_bStopped) {
        snprintf(m_szFailure, sizeof m_szFailure, "%s", pszLine);
        m_nFault = nFault;
    }
    m_bStopped = 1;
}

void CSegmentedRun::RecordLocked() {
    if (m_pszFactsText == NULL || m_bRecordFailed) return;
    std::vector<CExtent> whole;
    m_plan.WholeExtents(&whole);
    char szRecord[2048];
    m_nRecordedAt = m_nReceived;
    if (!FormatRangesRecord(whole, szRecord, sizeof szRecord) || !m_pOutput->Record(m_pszFactsText, szRecord))
        m_bRecordFailed = 1;
}

int CSegmentedRun::Sink(const void* pBlock, int nLength, void* pContext) {
    CRangeSink* pSink = static_cast<CRangeSink*>(pContext);
    CSegmentedRun* pRun = pSink->m_pRun;
    std::lock_guard<std::mutex> lock(pRun->m_mutex);
    if (pRun->m_bStopped) return 0;
    pRun->m_nReceived += nLength;
    long long nTaken = pRun->m_plan.Accept(pSink->m_nIndex, nLength);
    const CSegment& segment = pRun->m_plan.Segment(pSink->m_nIndex);
    if (nTaken > 0) {
        FILE* pStream = pRun->m_pOutput->Stream();
        if (!SeekStream(pStream, segment.m_nAt, SEEK_SET) ||
            fwrite(pBlock, 1, static_cast<size_t>(nTaken), pStream) != static_cast<size_t>(nTaken)) {
            pRun->m_bWriteFailed = 1;
            pRun->Stop("Cannot write the output file", FTP_FAULT_FINAL);
            return 0;
        }
        pRun->m_plan.Advance(pSink->m_nIndex, nTaken);
        if (pRun->m_nReceived - pRun->m_nRecordedAt >= kRecordEvery) pRun->RecordLocked();
    }
    if (nTaken < nLength) {
        // Past the file's end as the server gave it: the file grew.
        if (segment.m_nEnd >= pRun->m_plan.Size()) {
            pRun->m_bChanged = 1;
            return 0;
        }
        // The range is whole: its transfer ends here.
        return 0;
    }
    // The last range reads on to the end of the file and the server's
    // confirmation; any other stops at its end.
    return !pRun->m_plan.Done(pSink->m_nIndex) || segment.m_nEnd >= pRun->m_plan.Size();
}

int CSegmentedRun::Recover(CFtpSession* pSession, long long nAt, long long nGained, int* pnWait) {
    CAttemptFacts facts;
    facts.m_nFault = pSession->Fault();
    facts.m_nGained = nGained;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bStopped) return 0;
            facts.m_nAttemptsLeft = m_nAttemptsLeft;
            CRetryDecision decision = DecideRetry(facts);
            // A range resumes where it broke, or the run stops: nothing of
            // the file is fetched again from its start.
            if (decision.m_step != kRetryResume) {
                Stop(t_szLine, facts.m_nFault);
                return 0;
            }
            if (decision.m_bCountsAttempt) --m_nAttemptsLeft;
            ++m_nRecoveries;
            if (facts.m_bLogonFailed) {
                ConsolePrintf("Recovering %s: %s; logon again in %d s\n", m_pszInput, WhatBroke(facts), *pnWait);
            } else {
                ConsolePrintf("Recovering %s: %s at byte %lld; range resumed in %d s\n", m_pszInput,
                              WhatBroke(facts), nAt, *pnWait);
            }
        }
        pSession->CloseConnection();
        WaitSeconds(*pnWait);
        *pnWait = NextWait(*pnWait);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bStopped) return 0;
        }
        t_szLine[0] = '\0';
        if (pSession->Connect(NULL, NULL, NULL, NULL) != NULL) return 1;
        facts = CAttemptFacts();
        facts.m_nFault = pSession->Fault();
        facts.m_bLogonFailed = 1;
    }
}

int CSegmentedRun::FetchRange(CFtpSession* pSession, int nIndex, int* pnWait) {
    long long nFrom;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        nFrom = m_plan.Segment(nIndex).m_nAt;
    }
    CRangeSink sink = {this, nIndex};
    long long nTold = -1;
    t_szLine[0] = '\0';
    int bEnded = pSession->GetFileFrom(m_pszInput, nFrom, Sink, &sink, &nTold);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_plan.Release(nIndex);
    if (m_plan.Done(nIndex)) RecordLocked();
    if (nTold >= 0 && nTold != m_facts.m_nSize) m_bChanged = 1;
    if (m_bChanged) {
        Stop("", FTP_FAULT_FINAL);
        return 0;
    }
    if (m_plan.Done(nIndex)) {
        // The last range also needs the server's confirmation of the file.
        if (m_plan.Segment(nIndex).m_nEnd < m_plan.Size() || bEnded) return !m_bStopped;
    } else if (bEnded) {
        // The file ended before the range did: it is not the file planned.
        m_bChanged = 1;
        Stop("", FTP_FAULT_FINAL);
        return 0;
    }
    if (m_bStopped) return 0;
    if (pSession->Fault() == FTP_FAULT_NO_RESTART) m_bNoRestart = 1;
    if (m_nAttemptsLeft < 0 || m_bWriteFailed || m_bNoRestart) {
        Stop(t_szLine, pSession->Fault());
        return 0;
    }
    // -r: the range is left where it broke, for this connection or another
    // to take again.
    long long nAt = m_plan.Segment(nIndex).m_nAt;
    lock.unlock();
    return Recover(pSession, nAt, nAt - nFrom, pnWait);
}

void CSegmentedRun::Work(CFtpSession* pSession, int bFirst) {
    FtpStatusProc pfnBefore = NULL;
    if (bFirst) {
        pfnBefore = pSession->SetStatus(RangeStatus);
    } else {
        CConsoleRecord record;
        int bShow = 1;
        int bLoggedOn = LogOnLike(m_pFirst, pSession, &record, &bShow);
        // Lines of a logon the server refused go nowhere: the file comes
        // over the connections it took.
        record.Clear();
        if (!bLoggedOn) return;
        pSession->SetStatus(RangeStatus);
    }
    int nWait = 1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nConnections;
    }
    for (;;) {
        int nIndex;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bStopped) break;
            nIndex = m_plan.Take();
        }
        if (nIndex < 0 || !FetchRange(pSession, nIndex, &nWait)) break;
    }
    if (bFirst) pSession->SetStatus(pfnBefore);
}

int CSegmentedRun::Plan(int nRanges, const std::vector<CExtent>* pWhole) {
    if (pWhole != NULL && !pWhole->empty()) {
        m_plan.BeginMissing(m_facts.m_nSize, *pWhole);
        // No more logons than ranges of a worthwhile size to fetch.
        long long nMissing = 0;
        for (int i = 0; i < m_plan.Ranges(); ++i) nMissing += m_plan.Segment(i).m_nEnd - m_plan.Segment(i).m_nStart;
        long long nWorth = m_plan.Ranges() + nMissing / kSegmentStart;
        if (nWorth < nRanges) nRanges = nWorth < 1 ? 1 : static_cast<int>(nWorth);
    } else {
        m_plan.Begin(m_facts.m_nSize, nRanges);
    }
    return nRanges;
}

int CSegmentedRun::Run(int nRanges) {
    std::vector<std::unique_ptr<CFtpSession>> sessions;
    std::vector<std::thread> threads;
    for (int i = 1; i < nRanges; ++i) {
        CFtpSession* pSession = new (std::nothrow) CFtpSession;
        if (pSession == NULL) break;
        sessions.emplace_back(pSession);
    }
    for (size_t i = 0; i < sessions.size(); ++i) {
        CFtpSession* pSession = sessions[i].get();
        threads.emplace_back([this, pSession]() { Work(pSession, 0); });
    }
    Work(m_pFirst, 1);
    for (std::thread& thread : threads) thread.join();
    for (std::unique_ptr<CFtpSession>& pSession : sessions) pSession->Close();
    if (m_bWriteFailed || fflush(m_pOutput->Stream()) != 0) {
        m_bWriteFailed = 1;
        return 0;
    }
    return !m_bStopped && m_plan.Whole();
}

/// Asks the first connection for the file's facts; 0 when it gave none.
int TakeFacts(CFtpSession* pSession, const char* pszInput, CFacts* pFacts) {
    FtpStatusProc pfnBefore = pSession->SetStatus(RangeStatus);
    int bAsked = pSession->GetFileFacts(pszInput, &pFacts->m_nSize, pFacts->m_szModified);
    pSession->SetStatus(pfnBefore);
    return bAsked && pFacts->m_nSize >= 0;
}

/// The observers' part (-i's digest, -l's record) once every byte is in
/// pOutput: they see the file as it is on disk.  Yields 1 when they pass.
int CheckAssembled(CFtpSession* pSession, const COptions& options, const char* pszInput, const char* pszOutput,
                   COutputFile* pOutput, long long nSize, CSinkChain* pChain, CFileResult* pResult) {
    if (!AttachObservers(pSession, options, pszInput, pszOutput, pChain)) {
        snprintf(pResult->m_szReason, sizeof pResult->m_szReason, "Not enough memory to retrieve %s", pszInput);
        pResult->m_nStatus = kFileFailed;
        return 0;
    }
    if (!pChain->NotifyPrepare(pResult)) return 0;
    pChain->Begin(pOutput->Stream(), 0);
    pChain->SetKept(nSize);
    if (!pChain->NotifyBegin()) return 0;
    return pChain->NotifyComplete(pResult);
}

/// The output and whatever it holds go: a partial file too, so that no
/// later run takes it over.
void Drop(COutputFile* pOutput) {
    pOutput->Restart();
    pOutput->Discard();
}

}  // namespace

int SegmentsWorthTrying(const COptions& options, const char* pszOutput) {
    // Standard output cannot take bytes out of order.  -r resumes a broken
    // range where it broke; -c keeps a record of the whole ranges.  The
    // report's own file is refused by the single stream, with its line.
    return options.m_nConnections >= 2 && pszOutput != NULL && !IsReportFile(pszOutput);
}

int RetrieveInRanges(CFtpSession* pFirst, const COptions& options, const char* pszInput, const char* pszOutput,
                     CFileResult* pResult) {
    CFacts before;
    if (!TakeFacts(pFirst, pszInput, &before)) return 0;
    int nRanges = SegmentCount(before.m_nSize, options.m_nConnections);
    if (nRanges < 2) return 0;
    // -c: a file with no time cannot prove a later resume, and an output
    // that is the remote file already is told so: both as one stream does.
    char szFacts[kFactsText];
    const char* pszFacts = NULL;
    CRemoteTime modified;
    if (options.m_bContinue) {
        if (!ReadRemoteTime(before.m_szModified, &modified) ||
            IsSameLocalFile(pszOutput, before.m_nSize, modified) ||
            !FormatFacts(pFirst, pszInput, before.m_nSize, before.m_szModified, szFacts))
            return 0;
        pszFacts = szFacts;
    }
    COutputFile output;
    output.TakeRecords();
    if (!output.Open(pszOutput, pszFacts) || output.WritesDirectly()) {
        // The single stream tells why, or writes the device as it comes.
        output.Discard();
        return 0;
    }
    // -c: a partial file of one stream is resumed by one stream, which
    // checks the bytes before its end again.
    if (pszFacts != NULL && output.KeptRecord() != NULL && output.KeptRecord()[0] == '\0' && output.Kept() > 0) {
        output.Discard();
        return 0;
    }
    std::vector<CExtent> whole;
    // -c: a partial file whose record is not one starts over.
    if (pszFacts != NULL && output.KeptRecord() != NULL &&
        !KeptWholeExtents(output.KeptRecord(), output.Kept(), before.m_nSize, &whole))
        output.Restart();
    std::unique_ptr<CSegmentedRun> pRun(new (std::nothrow) CSegmentedRun(pFirst, options, pszInput, before, &output));
    if (!pRun) {
        output.Discard();
        return 0;
    }
    int nConnections = pRun->Plan(nRanges, pszFacts != NULL ? &whole : NULL);
    if (pszFacts != NULL) {
        pRun->KeepRecords(pszFacts);
        // The facts name the whole ranges before any byte is written, or
        // one stream takes the file as without ranges.
        if (!pRun->RecordNow()) {
            output.Discard();
            return 0;
        }
    }
    ConsolePrintf("Opening %s\n", pszInput);
    long long nKept = 0;
    for (const CExtent& extent : whole) nKept += extent.m_nTo - extent.m_nFrom;
    if (nKept > 0)
        ConsolePrintf("Continuing %s with %lld bytes kept by an earlier run, %lld to fetch\n", pszInput, nKept,
                      before.m_nSize - nKept);
    int bWhole = pRun->Run(nConnections);
    if (pRun->NoRestart()) {
        Drop(&output);
        ConsolePrintf("%s: the server refuses REST, so one connection retrieves it\n", pszInput);
        return 0;
    }
    CFileResult& result = *pResult;
    result.m_nAttempts = pRun->Ranges() + pRun->Recoveries();
    result.m_nReceived = pRun->Received();
    result.m_nConnections = pRun->Connections();
    result.m_nRanges = pRun->Ranges();
    result.m_nRecoveries = pRun->Recoveries();
    result.m_nKeptBefore = nKept;
    CFacts after;
    if (bWhole && (!TakeFacts(pFirst, pszInput, &after) || !SameFacts(before, after))) bWhole = 0;
    CSinkChain chain;
    int bChanged = pRun->Changed() || (pRun->Failure()[0] == '\0' && pRun->Fault() == FTP_FAULT_NONE);
    if (!bWhole) {
        // -c: what is whole stays for a later run, named in the facts; a
        // file that changed leaves nothing.
        if (pszFacts == NULL || bChanged || !pRun->RecordNow() || !output.Keep()) Drop(&output);
        if (bChanged) {
            snprintf(result.m_szReason, sizeof result.m_szReason,
                     "Error reading %s: the file changed on the server while it was retrieved", pszInput);
            result.m_nStatus = kFileFailed;
            result.m_nFault = FTP_FAULT_FINAL;
        } else {
            snprintf(result.m_szReason, sizeof result.m_szReason, "%s", pRun->Failure());
            result.m_nStatus = kFileFailed;
            result.m_nFault = pRun->Fault();
        }
    } else if (CheckAssembled(pFirst, options, pszInput, pszOutput, &output, before.m_nSize, &chain, &result)) {
        // -c: the output gets the remote file's time, by which a later run
        // tells it is up to date.
        if (pszFacts != NULL) output.SetModifiedTime(modified);
        if (output.Commit()) {
            result.m_nStatus = kFileRetrieved;
            result.m_fChecked |= kCheckedConfirmed;
            result.m_nBytes = before.m_nSize;
        } else {
            result.Fail(kFileNotWritten, "Cannot write the output file");
        }
    } else {
        Drop(&output);
        if (result.m_nStatus == kFileRetrieved) result.m_nStatus = kFileFailed;
    }
    ConsolePrintf("%d ranges over %d connections\n", result.m_nRanges, result.m_nConnections);
    if (!result.Complete() && result.m_szReason[0] != '\0') ConsolePrintf("%s\n", result.m_szReason);
    // The observers (-q's line among them) joined only once every byte was in.
    if (!bWhole) TellFailure(result.m_szReason[0] != '\0' ? result.m_szReason : "Cannot retrieve the file");
    chain.NotifyResult(result);
    if (result.Complete()) ConsoleWrite("done\n");
    return 1;
}
