// The observers of a retrieval: a check or a report that every file's
// data passes is added here, one line each.
#include <chrono>
#include <new>
#include <string>

#include "frontend/digestcheck.h"
#include "frontend/options.h"
#include "frontend/report.h"
#include "frontend/sinkchain.h"

namespace {

/// -i: the file's digest, computed beside the writes and compared with the
/// server's once every byte has arrived (digestcheck.h).
class CDigestObserver : public CRetrievalObserver {
public:
    // bContinue is held until OnBegin, where the check takes over the bytes already kept.
    CDigestObserver(CFtpSession* pSession, const char* pszInput, int nDemanded, int bContinue)
        : m_check(pSession, pszInput, nDemanded), m_bContinue(bContinue) {}

    // An observer of its own for every retrieval: the check is made for one pszInput and carries
    // its state from OnPrepare to OnComplete.
    int OnPrepare(CFileResult* pResult) override { return m_check.Prepare(pResult); }
    // Three answers: 1 when the digest proves the kept file, 0 when it differs, -1 when the check
    // could settle neither.
    int OnKept(FILE* pLocal, long long nSize, const char* pszShown, CFileResult* pResult) override {
        switch (m_check.CheckKept(pLocal, nSize, pszShown, pResult)) {
        case kDigestProved: return 1;
        case kDigestDiffers: return 0;
        default: return -1;
        }
    }
    // With no stream or no kept bytes the digest starts empty. Otherwise the kept bytes must enter
    // it before the first new block, as it has to cover the whole file.
    int OnBegin(long long nKept, FILE* pKept) override {
        if (pKept == NULL || nKept <= 0) {
            m_check.Restart();
            return 1;
        }
        return m_check.TakeKept(pKept, nKept, m_bContinue);
    }
    // The offset is dropped, so blocks must come in file order.
    void OnBlock(const void* pBlock, size_t nLength, long long /*nOffset*/) override { m_check.Add(pBlock, nLength); }
    void OnRestart() override { m_check.Restart(); }
    int OnComplete(CFileResult* pResult) override {
        if (m_check.Verify(pResult)) return 1;
        // Differed() sets a digest that did not match apart from the other ways Verify can fail.
        pResult->m_bDigestDiffered = m_check.Differed();
        return 0;
    }

private:
    CDigestCheck m_check;
    int m_bContinue;
};

/// -l: the entry's record, written as its retrieval ends.
class CReportObserver : public CRetrievalObserver {
public:
    // A null pszOutput means standard output. A std::string cannot be made from null, so the flag
    // remembers it and OnResult hands null on again.
    CReportObserver(const char* pszInput, const char* pszOutput)
        : m_nEntry(ReportEntry()),
          m_input(pszInput),
          m_output(pszOutput != NULL ? pszOutput : ""),
          m_bToStandardOutput(pszOutput == NULL),
          m_start(std::chrono::steady_clock::now()) {}

    void OnResult(const CFileResult& result) override {
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - m_start;
        WriteReportRecord(m_nEntry, m_input.c_str(), m_bToStandardOutput ? NULL : m_output.c_str(), result,
                          elapsed.count());
    }

private:
    unsigned long m_nEntry;
    std::string m_input;
    std::string m_output;
    int m_bToStandardOutput;
    // A steady clock, so that setting the system's time during a retrieval does not change the
    // seconds reported.
    std::chrono::steady_clock::time_point m_start;
};

}  // namespace

int AttachObservers(CFtpSession* pSession, const COptions& options, const char* pszInput, const char* pszOutput,
                    CSinkChain* pChain) {
    int bAdded = 1;
    if (options.m_nDigest != FTP_DIGEST_NONE)
        bAdded = pChain->Add(new (std::nothrow) CDigestObserver(pSession, pszInput, options.m_nDigest,
                                                                options.m_bContinue));
    // Tried even when the digest observer could not be added; either failure makes the result 0.
    if (ReportIsOpen() && !pChain->Add(new (std::nothrow) CReportObserver(pszInput, pszOutput))) bAdded = 0;
    return bAdded;
}
