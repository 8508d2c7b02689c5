// The observers of a retrieval: a check or a report that every file's
// data passes is added here, one line each.
#include <new>

#include "frontend/retrieval/digestcheck.h"
#include "frontend/options/options.h"
#include "frontend/reporting/meter.h"
#include "frontend/reporting/report.h"
#include "frontend/retrieval/sinkchain.h"

namespace {

/// -i: the file's digest, computed beside the writes and compared with the
/// server's once every byte has arrived (digestcheck.h).
class CDigestObserver : public CRetrievalObserver {
public:
    CDigestObserver(CFtpSession* pSession, const char* pszInput, int nDemanded, int bContinue)
        : m_check(pSession, pszInput, nDemanded), m_bContinue(bContinue) {}

    int OnPrepare(CFileResult* pResult) override { return m_check.Prepare(pResult); }
    int OnKept(FILE* pLocal, long long nSize, const char* pszShown, CFileResult* pResult) override {
        switch (m_check.CheckKept(pLocal, nSize, pszShown, pResult)) {
        case kDigestProved: return 1;
        case kDigestDiffers: return 0;
        default: return -1;
        }
    }
    int OnBegin(long long nKept, FILE* pKept) override {
        if (pKept == NULL || nKept <= 0) {
            m_check.Restart();
            return 1;
        }
        return m_check.TakeKept(pKept, nKept, m_bContinue);
    }
    void OnBlock(const void* pBlock, size_t nLength, long long /*nOffset*/) override { m_check.Add(pBlock, nLength); }
    void OnRestart() override { m_check.Restart(); }
    int OnComplete(CFileResult* pResult) override {
        if (m_check.Verify(pResult)) return 1;
        pResult->m_bDigestDiffered = m_check.Differed();
        return 0;
    }

private:
    CDigestCheck m_check;
    int m_bContinue;
};

/// -l: the entry's record, written as its retrieval ends, or by the stall
/// guard should the process end first.
class CReportObserver : public CRetrievalObserver {
public:
    /// bKeepsWritten: what is written stays should the process end now
    /// (standard output; with -c, the partial file).
    CReportObserver(const char* pszInput, const char* pszOutput, int bKeepsWritten)
        : m_pending(pszInput, pszOutput), m_bKeepsWritten(bKeepsWritten) {}

    int OnBegin(long long nKept, FILE* /*pKept*/) override {
        m_nWritten = nKept;
        m_bBegun = 1;
        Update();
        return 1;
    }
    void OnBlock(const void* /*pBlock*/, size_t nLength, long long /*nOffset*/) override {
        m_nWritten += static_cast<long long>(nLength);
        m_nArrived += static_cast<long long>(nLength);
        Update();
    }
    void OnRestart() override {
        m_nWritten = 0;
        Update();
    }
    void OnResult(const CFileResult& result) override { m_pending.Write(result); }

private:
    void Update() { m_pending.SetProgress(m_bKeepsWritten ? m_nWritten : 0, m_nArrived, m_bBegun); }

    CPendingRecord m_pending;
    int m_bKeepsWritten;
    long long m_nWritten = 0;
    long long m_nArrived = 0;
    int m_bBegun = 0;
};

/// -b, -q: the file's meter, fed with what the output holds of the file,
/// of the size the chain is told; its end counted and, when it failed,
/// told under -q.
class CMeterObserver : public CRetrievalObserver {
public:
    CMeterObserver(const char* pszInput, int bToStandardOutput, const CSinkChain* pChain)
        : m_meter(pszInput, bToStandardOutput), m_pChain(pChain) {}

    int OnBegin(long long nKept, FILE* /*pKept*/) override {
        m_meter.Begin(nKept);
        return 1;
    }
    void OnBlock(const void* /*pBlock*/, size_t nLength, long long nOffset) override {
        m_meter.Progress(nOffset + static_cast<long long>(nLength), m_pChain->ToldSize());
    }
    void OnRestart() override { m_meter.Begin(0); }
    void OnResult(const CFileResult& result) override { m_meter.End(result); }

private:
    CFileMeter m_meter;
    const CSinkChain* m_pChain;
};

}  // namespace

int AttachObservers(CFtpSession* pSession, const COptions& options, const char* pszInput, const char* pszOutput,
                    CSinkChain* pChain) {
    int bAdded = 1;
    if (options.m_nDigest != FTP_DIGEST_NONE)
        bAdded = pChain->Add(new (std::nothrow) CDigestObserver(pSession, pszInput, options.m_nDigest,
                                                                options.m_bContinue));
    if (ReportIsOpen()) {
        int bKeepsWritten = pszOutput == NULL || options.m_bContinue;
        if (!pChain->Add(new (std::nothrow) CReportObserver(pszInput, pszOutput, bKeepsWritten))) bAdded = 0;
    }
    if ((MeterOn() || QuietRun()) && !pChain->Add(new (std::nothrow) CMeterObserver(pszInput, pszOutput == NULL, pChain)))
        bAdded = 0;
    return bAdded;
}
