// The run's report (-l): its file, and a JSON record per entry.
#include "frontend/reporting/report.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "frontend/digest/digest.h"

namespace {

thread_local unsigned long t_nEntry = 1;

/// The run's report while it is open: process-wide, as the connections' threads
/// and the stall guard that write to it have no handle on the run (CReport).
std::atomic<CReport*> s_pRunReport(NULL);

double SecondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// The length of the valid UTF-8 sequence at p (of nLeft bytes), or 0:
/// no overlong form, no surrogate, nothing past U+10FFFF.
size_t Utf8Length(const unsigned char* p, size_t nLeft) {
    unsigned char c = p[0];
    size_t nLength;
    unsigned long nMin;
    unsigned long nValue;
    if (c >= 0xC2 && c <= 0xDF) {
        nLength = 2, nMin = 0x80, nValue = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        nLength = 3, nMin = 0x800, nValue = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        nLength = 4, nMin = 0x10000, nValue = c & 0x07;
    } else {
        return 0;
    }
    if (nLeft < nLength) return 0;
    for (size_t i = 1; i < nLength; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        nValue = (nValue << 6) | (p[i] & 0x3F);
    }
    if (nValue < nMin || nValue > 0x10FFFF || (nValue >= 0xD800 && nValue <= 0xDFFF)) return 0;
    return nLength;
}

void AppendNumber(std::string* pJson, long long nValue) {
    char szNumber[24];
    snprintf(szNumber, sizeof szNumber, "%lld", nValue);
    *pJson += szNumber;
}

const char* Outcome(const CFileResult& result) {
    if (result.m_nStatus == kFileUpToDate) return "up to date";
    if (result.m_nStatus == kFileSkipped) return "skipped";
    if (result.m_nStatus != kFileRetrieved) return "failed";
    return result.m_nKeptBefore > 0 ? "continued" : "retrieved";
}

}  // namespace

void AppendJsonString(std::string* pJson, const char* pszText) {
    static const char kHex[] = "0123456789abcdef";
    *pJson += '"';
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pszText);
    size_t nLeft = strlen(pszText);
    while (nLeft > 0) {
        unsigned char c = *p;
        size_t nTake = 1;
        if (c == '"' || c == '\\') {
            *pJson += '\\';
            *pJson += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            *pJson += static_cast<char>(c);
        } else if (c >= 0x80 && (nTake = Utf8Length(p, nLeft)) > 0) {
            pJson->append(reinterpret_cast<const char*>(p), nTake);
        } else {
            // A control character, or a byte outside valid UTF-8: the
            // character of its value.
            nTake = 1;
            *pJson += "\\u00";
            *pJson += kHex[c >> 4];
            *pJson += kHex[c & 0x0F];
        }
        p += nTake;
        nLeft -= nTake;
    }
    *pJson += '"';
}

std::string ReportRecord(unsigned long nEntry, const char* pszInput, const char* pszOutput,
                         const CFileResult& result, double dSeconds) {
    std::string json = "{\"entry\": ";
    AppendNumber(&json, static_cast<long long>(nEntry));
    json += ", \"input\": ";
    AppendJsonString(&json, pszInput);
    json += ", \"output\": ";
    if (pszOutput != NULL) {
        AppendJsonString(&json, pszOutput);
    } else {
        json += "null";
    }
    json += ", \"outcome\": \"";
    json += Outcome(result);
    json += "\", \"bytes\": ";
    AppendNumber(&json, result.m_nBytes);
    json += ", \"received\": ";
    AppendNumber(&json, result.m_nReceived);
    char szSeconds[32];
    snprintf(szSeconds, sizeof szSeconds, "%.3f", dSeconds >= 0 ? dSeconds : 0.0);
    json += ", \"seconds\": ";
    json += szSeconds;
    json += ", \"attempts\": ";
    AppendNumber(&json, result.m_nAttempts);
    json += ", \"recoveries\": ";
    AppendNumber(&json, result.m_nRecoveries);
    if (result.m_nRanges > 0) {
        json += ", \"connections\": ";
        AppendNumber(&json, result.m_nConnections);
        json += ", \"ranges\": ";
        AppendNumber(&json, result.m_nRanges);
    }
    json += ", \"digest\": ";
    if (result.m_nDigest != FTP_DIGEST_NONE) {
        json += "{\"algorithm\": \"";
        json += DigestOptionName(result.m_nDigest);
        json += "\", \"value\": ";
        AppendJsonString(&json, result.m_szDigest);
        json += "}";
    } else {
        json += "null";
    }
    json += ", \"failure\": ";
    if (!result.Complete()) {
        // The line as printed: a system's text ends in a line end of its
        // own on Windows, which is no part of it.
        std::string reason = result.m_szReason;
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
        AppendJsonString(&json, reason.c_str());
    } else {
        json += "null";
    }
    json += ", \"may_pass\": ";
    json += !result.Complete() && result.m_bMayPass ? "true" : "false";
    json += "}\n";
    return json;
}

void SetReportEntry(unsigned long nEntry) {
    t_nEntry = nEntry;
}

unsigned long ReportEntry() {
    return t_nEntry;
}

void ReportLineTooLong(unsigned long nEntry, const char* pszLine) {
    CFileResult result;
    snprintf(result.m_szReason, sizeof result.m_szReason, "%s", pszLine);
    WriteReportRecord(nEntry, "", NULL, result, 0.0);
}

void ReportNotRetrieved(const char* pszInput, const char* pszOutput, EFileStatus nStatus, const char* pszLine,
                        int bMayPass) {
    CFileResult result;
    result.Fail(nStatus, pszLine);
    result.m_bMayPass = bMayPass;
    WriteReportRecord(ReportEntry(), pszInput, pszOutput, result, 0.0);
}

CReport::CReport() : m_pFile(NULL), m_bFailed(0), m_pPending(NULL) {}

CReport::~CReport() {
    Close();
}

int CReport::Open(const char* pszName, const char* pszOutput) {
    // Named like the output, or the same file: the output would be put in
    // place over it, or it over the output.  Told before it is emptied.
    COutputIdentity report;
    COutputIdentity output;
    const char* pszWhy = NULL;
    if (pszOutput != NULL) {
        IdentifyOutput(pszName, &report);
        IdentifyOutput(pszOutput, &output);
        if (IsSameOutput(pszName, report, pszOutput, output)) pszWhy = "it is the output file";
    }
    FILE* pReport = pszWhy == NULL ? OpenReportStream(pszName, &pszWhy) : NULL;
    if (pReport != NULL && pszOutput != NULL) {
        // Made now, under another spelling of the output's name.
        IdentifyOutput(pszName, &report);
        IdentifyOutput(pszOutput, &output);
        if (IsSameOutput(pszName, report, pszOutput, output)) {
            fclose(pReport);
            pReport = NULL;
            pszWhy = "it is the output file";
        }
    }
    if (pReport == NULL) {
        printf("Cannot write the report %s: %s\n", pszName, pszWhy != NULL ? pszWhy : "it cannot be opened");
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pFile = pReport;
        m_bFailed = 0;
        m_name = pszName;
        IdentifyOutput(pszName, &m_identity);
    }
    s_pRunReport.store(this);
    return 1;
}

int CReport::Close() {
    CReport* pThis = this;
    s_pRunReport.compare_exchange_strong(pThis, NULL);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pFile == NULL) return 1;
    int bClosed = fclose(m_pFile) == 0 && !m_bFailed;
    m_pFile = NULL;
    return bClosed;
}

int CReport::IsFile(const char* pszOutput) {
    std::string name;
    COutputIdentity report;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pFile == NULL) return 0;
        name = m_name;
        report = m_identity;
    }
    COutputIdentity output;
    IdentifyOutput(pszOutput, &output);
    return IsSameOutput(name.c_str(), report, pszOutput, output);
}

void CReport::WriteLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    WriteLocked(line);
}

void CReport::WriteLocked(const std::string& line) {
    if (m_pFile == NULL) return;
    if (fwrite(line.data(), 1, line.size(), m_pFile) != line.size() || fflush(m_pFile) != 0) m_bFailed = 1;
}

int IsReportFile(const char* pszOutput) {
    CReport* pReport = s_pRunReport.load();
    return pReport != NULL && pReport->IsFile(pszOutput);
}

int ReportIsOpen() {
    return s_pRunReport.load() != NULL;
}

void WriteReportRecord(unsigned long nEntry, const char* pszInput, const char* pszOutput,
                       const CFileResult& result, double dSeconds) {
    CReport* pReport = s_pRunReport.load();
    if (pReport != NULL) pReport->WriteLine(ReportRecord(nEntry, pszInput, pszOutput, result, dSeconds));
}

CPendingRecord::CPendingRecord(const char* pszInput, const char* pszOutput)
    : m_pReport(s_pRunReport.load()),
      m_nEntry(ReportEntry()),
      m_input(pszInput),
      m_output(pszOutput != NULL ? pszOutput : ""),
      m_bToStandardOutput(pszOutput == NULL),
      m_dStart(SecondsNow()),
      m_nHeld(0),
      m_nReceived(0),
      m_bBegun(0),
      m_bWritten(0),
      m_pMark(ReportThreadMark()),
      m_pNext(NULL) {
    if (m_pReport == NULL) return;
    std::lock_guard<std::mutex> lock(m_pReport->m_mutex);
    m_pNext = m_pReport->m_pPending;
    m_pReport->m_pPending = this;
}

CPendingRecord::~CPendingRecord() {
    if (m_pReport == NULL) return;
    std::lock_guard<std::mutex> lock(m_pReport->m_mutex);
    for (CPendingRecord** pp = &m_pReport->m_pPending; *pp != NULL; pp = &(*pp)->m_pNext) {
        if (*pp == this) {
            *pp = m_pNext;
            break;
        }
    }
}

void CPendingRecord::SetProgress(long long nHeld, long long nReceived, int bBegun) {
    if (m_pReport == NULL) return;
    std::lock_guard<std::mutex> lock(m_pReport->m_mutex);
    m_nHeld = nHeld;
    m_nReceived = nReceived;
    m_bBegun = bBegun;
}

void CPendingRecord::Write(const CFileResult& result) {
    if (m_pReport == NULL) return;
    std::string line = ReportRecord(m_nEntry, m_input.c_str(), m_bToStandardOutput ? NULL : m_output.c_str(), result,
                                    SecondsNow() - m_dStart);
    std::lock_guard<std::mutex> lock(m_pReport->m_mutex);
    if (m_bWritten) return;
    m_bWritten = 1;
    m_pReport->WriteLocked(line);
}

namespace {

thread_local char t_cReportMark;

}  // namespace

const void* ReportThreadMark() {
    return &t_cReportMark;
}

void WritePendingRecords(const char* pszFailure) {
    WritePendingRecordsOf(NULL, pszFailure);
}

void WritePendingRecordsOf(const void* pMark, const char* pszFailure) {
    CReport* pReport = s_pRunReport.load();
    if (pReport != NULL) pReport->WritePending(pMark, pszFailure);
}

void CReport::WritePending(const void* pMark, const char* pszFailure) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (CPendingRecord* p = m_pPending; p != NULL; p = p->m_pNext) {
        if (p->m_bWritten || (pMark != NULL && p->m_pMark != pMark)) continue;
        p->m_bWritten = 1;
        CFileResult result;
        result.Fail(kFileFailed, pszFailure);
        result.m_nBytes = p->m_nHeld;
        result.m_nReceived = p->m_nReceived;
        result.m_nAttempts = p->m_bBegun;
        result.m_bMayPass = 1;
        WriteLocked(ReportRecord(p->m_nEntry, p->m_input.c_str(), p->m_bToStandardOutput ? NULL : p->m_output.c_str(),
                                 result, SecondsNow() - p->m_dStart));
    }
}
