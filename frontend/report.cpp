// The run's report (-l): its file, and a JSON record per entry.
#include "frontend/report.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

#include "frontend/digest.h"

namespace {

// Each thread has its own copy, so connections working at once do not overwrite each other's entry
// number.
thread_local unsigned long t_nEntry = 1;

// Held for every use of g_pReport and g_bReportFailed, and through a whole write and flush.
std::mutex g_reportMutex;
FILE* g_pReport = NULL;
// Stays set after one failed write, even if later ones succeed, until OpenReport clears it;
// CloseReport passes it on.
int g_bReportFailed = 0;

/// The length of the valid UTF-8 sequence at p (of nLeft bytes), or 0:
/// no overlong form, no surrogate, nothing past U+10FFFF.
size_t Utf8Length(const unsigned char* p, size_t nLeft) {
    unsigned char c = p[0];
    size_t nLength;
    unsigned long nMin;
    unsigned long nValue;
    // C0 and C1 could only begin overlong forms, and F5 and above only values past U+10FFFF, so
    // neither is accepted as a first byte.
    if (c >= 0xC2 && c <= 0xDF) {
        nLength = 2, nMin = 0x80, nValue = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        nLength = 3, nMin = 0x800, nValue = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        nLength = 4, nMin = 0x10000, nValue = c & 0x07;
    } else {
        return 0;
    }
    // Must come before the loop, which would otherwise read past the end of a sequence cut short.
    if (nLeft < nLength) return 0;
    for (size_t i = 1; i < nLength; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        // Each further byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
        nValue = (nValue << 6) | (p[i] & 0x3F);
    }
    // The first byte alone does not rule these out: E0 80 80 gives 0, below 0x800, and ED A0 80
    // gives the surrogate 0xD800.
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
    char szSeconds[32];
    // The comparison is false for a negative time and for NaN, which JSON cannot hold, so both are
    // written as 0.000.
    snprintf(szSeconds, sizeof szSeconds, "%.3f", dSeconds >= 0 ? dSeconds : 0.0);
    json += ", \"seconds\": ";
    json += szSeconds;
    json += ", \"attempts\": ";
    AppendNumber(&json, result.m_nAttempts);
    json += ", \"recoveries\": ";
    AppendNumber(&json, result.m_nRecoveries);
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
        AppendJsonString(&json, result.m_szReason);
    } else {
        json += "null";
    }
    json += ", \"may_pass\": ";
    // A complete result gives false whatever m_bMayPass holds, in step with the null failure
    // above.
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
    // A line longer than m_szReason is cut to fit. If the cut splits a UTF-8 sequence,
    // AppendJsonString escapes the bytes left over, so the record stays valid JSON.
    snprintf(result.m_szReason, sizeof result.m_szReason, "%s", pszLine);
    WriteReportRecord(nEntry, "", NULL, result, 0.0);
}

int OpenReport(const char* pszName) {
    const char* pszWhy = NULL;
    FILE* pReport = OpenReportStream(pszName, &pszWhy);
    if (pReport == NULL) {
        printf("Cannot write the report %s: %s\n", pszName, pszWhy != NULL ? pszWhy : "it cannot be opened");
        return 0;
    }
    // The lock is taken only once the file is open, so a failed open leaves the shared state as it
    // was.
    std::lock_guard<std::mutex> lock(g_reportMutex);
    g_pReport = pReport;
    g_bReportFailed = 0;
    return 1;
}

int ReportIsOpen() {
    std::lock_guard<std::mutex> lock(g_reportMutex);
    return g_pReport != NULL;
}

void WriteReportRecord(unsigned long nEntry, const char* pszInput, const char* pszOutput,
                       const CFileResult& result, double dSeconds) {
    // Built before locking, so other threads wait only for the write itself.
    std::string line = ReportRecord(nEntry, pszInput, pszOutput, result, dSeconds);
    std::lock_guard<std::mutex> lock(g_reportMutex);
    if (g_pReport == NULL) return;
    if (fwrite(line.data(), 1, line.size(), g_pReport) != line.size() || fflush(g_pReport) != 0)
        g_bReportFailed = 1;
}

int CloseReport() {
    std::lock_guard<std::mutex> lock(g_reportMutex);
    if (g_pReport == NULL) return 1;
    // fclose stands first so that the stream is closed even after a failed write; it can also fail
    // itself.
    int bClosed = fclose(g_pReport) == 0 && !g_bReportFailed;
    g_pReport = NULL;
    return bClosed;
}
