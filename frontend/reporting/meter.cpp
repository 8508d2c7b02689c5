#include "frontend/reporting/meter.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include "frontend/reporting/capture.h"
#include "frontend/reporting/console.h"

namespace {

typedef std::chrono::steady_clock CClock;

/// How often a line on the terminal is drawn again, at most.
const std::chrono::milliseconds kRedraw(250);

/// What the run was asked for; set before any thread starts.
int s_bMeter = 0;
int s_bQuiet = 0;
int s_bTerminal = 0;
int s_bRunLine = 0;  // several connections: one line for them all
CClock::time_point s_start;

/// Guards everything below, and what is written of the meter's line.
std::mutex s_meter;
int s_nRetrieved = 0;
int s_nFailed = 0;
int s_nUpToDate = 0;
int s_nSkipped = 0;
long long s_nBytes = 0;    // of the files retrieved, what arrived
long long s_nArrived = 0;  // every byte that arrived, for the run's line
int s_nRunning = 0;        // transfers under way
size_t s_nShown = 0;       // characters of the line on the terminal

double SecondsSince(CClock::time_point start) {
    return std::chrono::duration<double>(CClock::now() - start).count();
}

/// A rate or an amount with its unit: "512 B", "3.4 kB", "12.1 MB".
std::string Amount(double dBytes, const char* pszAfter) {
    static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB"};
    int nUnit = 0;
    while (dBytes >= 1000.0 && nUnit < 4) {
        dBytes /= 1000.0;
        ++nUnit;
    }
    char szText[48];
    snprintf(szText, sizeof szText, nUnit == 0 ? "%.0f %s%s" : "%.1f %s%s", dBytes, kUnits[nUnit], pszAfter);
    return szText;
}

/// "0:07", "12:30", "1:02:03".
std::string Duration(double dSeconds) {
    long long nSeconds = static_cast<long long>(dSeconds + 0.5);
    char szText[32];
    if (nSeconds >= 3600) {
        snprintf(szText, sizeof szText, "%lld:%02lld:%02lld", nSeconds / 3600, nSeconds / 60 % 60, nSeconds % 60);
    } else {
        snprintf(szText, sizeof szText, "%lld:%02lld", nSeconds / 60, nSeconds % 60);
    }
    return szText;
}

/// The end of pszName that fits nRoom characters, "..." before it when cut.
std::string Fitted(const char* pszName, size_t nRoom) {
    size_t nLength = strlen(pszName);
    if (nLength <= nRoom) return pszName;
    if (nRoom <= 3) return std::string(pszName + nLength - nRoom);
    return "..." + std::string(pszName + nLength - (nRoom - 3));
}

/// Writes the meter's line over the one shown (s_meter held).
void ShowLine(const std::string& line) {
    std::string text = "\r" + line;
    if (line.size() < s_nShown) text += std::string(s_nShown - line.size(), ' ');
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
    s_nShown = line.size();
}

/// The line that tells every connection's transfers together (s_meter held).
std::string RunLine() {
    char szLine[160];
    double dSeconds = SecondsSince(s_start);
    snprintf(szLine, sizeof szLine, "%d retrieved, %d failed, %d under way: %lld bytes", s_nRetrieved, s_nFailed,
             s_nRunning, s_nArrived);
    std::string line = szLine;
    if (dSeconds > 0) line += "  " + Amount(static_cast<double>(s_nArrived) / dSeconds, "/s");
    return line;
}

/// Counts a failure or an entry skipped; under -q writes its line on
/// standard error.
void Tell(int* pnCount, const char* pszLine) {
    std::lock_guard<std::mutex> meter(s_meter);
    ++*pnCount;
    if (!s_bQuiet) return;
    fputs(pszLine, stderr);
    fputc('\n', stderr);
}

}  // namespace

void SetUpMeter(int bMeter, int bQuiet, int nConnections) {
    s_bMeter = bMeter && !bQuiet;
    s_bQuiet = bQuiet;
    s_bTerminal = OutputIsTerminal();
    s_bRunLine = nConnections > 1;
    s_start = CClock::now();
}

int MeterOn() {
    return s_bMeter;
}

int QuietRun() {
    return s_bQuiet;
}

int DotsShown() {
    return !s_bMeter && !s_bQuiet;
}

void TellFailure(const char* pszLine) {
    Tell(&s_nFailed, pszLine);
}

void TellSkipped(const char* pszLine) {
    Tell(&s_nSkipped, pszLine);
}

void MeterBreakLine() {
    std::lock_guard<std::mutex> meter(s_meter);
    if (s_nShown == 0) return;
    std::string blank = "\r" + std::string(s_nShown, ' ') + "\r";
    fwrite(blank.data(), 1, blank.size(), stdout);
    s_nShown = 0;
}

void PrintMeterSummary() {
    if (!s_bMeter) return;
    char szLine[256];
    {
        std::lock_guard<std::mutex> meter(s_meter);
        char szSkipped[32] = "";
        if (s_nSkipped > 0) snprintf(szSkipped, sizeof szSkipped, ", %d skipped", s_nSkipped);
        snprintf(szLine, sizeof szLine, "Retrieved %d file%s, %d failed, %d up to date%s: %lld bytes in %.2f s\n",
                 s_nRetrieved, s_nRetrieved == 1 ? "" : "s", s_nFailed, s_nUpToDate, szSkipped, s_nBytes,
                 SecondsSince(s_start));
    }
    ConsoleWrite(szLine);
}

CFileMeter::CFileMeter(const char* pszName, int bToStandardOutput)
    : m_pszName(pszName),
      m_bToStandardOutput(bToStandardOutput),
      m_bBegun(0),
      m_bRunning(0),
      m_nStartHeld(0),
      m_nHeld(0),
      m_nSize(-1) {}

CFileMeter::~CFileMeter() {
    if (!m_bRunning) return;
    std::lock_guard<std::mutex> meter(s_meter);
    --s_nRunning;
}

void CFileMeter::Begin(long long nKept) {
    m_nHeld = nKept;
    if (m_bBegun) return;
    m_bBegun = 1;
    m_nStartHeld = nKept;
    m_start = m_lastDrawn = CClock::now();
    std::lock_guard<std::mutex> meter(s_meter);
    ++s_nRunning;
    m_bRunning = 1;
}

void CFileMeter::Progress(long long nHeld, long long nSize) {
    if (!m_bBegun) Begin(0);
    {
        std::lock_guard<std::mutex> meter(s_meter);
        if (nHeld > m_nHeld) s_nArrived += nHeld - m_nHeld;
    }
    int bFirst = m_nHeld == m_nStartHeld;
    m_nHeld = nHeld;
    if (nSize >= 0) m_nSize = nSize;
    Draw(bFirst);
}

void CFileMeter::Draw(int bForce) {
    // The data of a file for standard output is on the terminal itself.
    if (!s_bMeter || !s_bTerminal || m_bToStandardOutput) return;
    CClock::time_point now = CClock::now();
    if (!bForce && now - m_lastDrawn < kRedraw) return;
    // Whoever holds the console prints lines now: drawn with a later block.
    std::unique_lock<std::mutex> console(ConsoleLock(), std::try_to_lock);
    if (!console.owns_lock()) return;
    m_lastDrawn = now;
    std::lock_guard<std::mutex> meter(s_meter);
    size_t nColumns = static_cast<size_t>(TerminalColumns());
    size_t nRoom = nColumns > 20 ? nColumns - 1 : 19;
    std::string line;
    if (s_bRunLine) {
        line = RunLine();
        if (line.size() > nRoom) line.resize(nRoom);
    } else {
        char szCounts[96];
        double dSeconds = SecondsSince(m_start);
        double dRate = dSeconds > 0 ? static_cast<double>(m_nHeld - m_nStartHeld) / dSeconds : 0;
        if (m_nSize > 0) {
            snprintf(szCounts, sizeof szCounts, "  %lld of %lld bytes  %3d%%", m_nHeld, m_nSize,
                     static_cast<int>(m_nHeld >= m_nSize ? 100 : m_nHeld * 100 / m_nSize));
        } else {
            snprintf(szCounts, sizeof szCounts, "  %lld bytes", m_nHeld);
        }
        std::string rest = szCounts;
        if (dRate > 0) {
            rest += "  " + Amount(dRate, "/s");
            if (m_nSize > m_nHeld) rest += "  " + Duration(static_cast<double>(m_nSize - m_nHeld) / dRate) + " left";
        }
        size_t nName = nRoom > rest.size() + 8 ? nRoom - rest.size() : 8;
        line = Fitted(m_pszName, nName) + rest;
        if (line.size() > nRoom) line.resize(nRoom);
    }
    ShowLine(line);
}

void CFileMeter::End(const CFileResult& result) {
    {
        std::lock_guard<std::mutex> meter(s_meter);
        if (m_bRunning) --s_nRunning;
        m_bRunning = 0;
        if (result.m_nStatus == kFileRetrieved) {
            ++s_nRetrieved;
            s_nBytes += result.m_nReceived;
        } else if (result.m_nStatus == kFileUpToDate) {
            ++s_nUpToDate;
        }
    }
    if (!result.Complete()) {
        char szLine[sizeof result.m_szReason + 64];
        if (result.m_szReason[0] != '\0') {
            snprintf(szLine, sizeof szLine, "%s", result.m_szReason);
        } else {
            snprintf(szLine, sizeof szLine, "Cannot retrieve %s", m_pszName);
        }
        if (result.m_nStatus == kFileSkipped) {
            TellSkipped(szLine);
        } else {
            TellFailure(szLine);
        }
        return;
    }
    if (!s_bMeter || result.m_nStatus != kFileRetrieved) return;
    // Its line ends with the "done" that follows it.  Data that came by
    // another way than this meter's blocks (ranges over several
    // connections) has no time here to tell.
    int bTimed = m_bBegun && (m_nHeld > m_nStartHeld || result.m_nReceived == 0);
    double dSeconds = bTimed ? SecondsSince(m_start) : 0;
    char szLine[96];
    if (bTimed) {
        snprintf(szLine, sizeof szLine, ": %lld bytes in %.2f s", result.m_nBytes, dSeconds);
    } else {
        snprintf(szLine, sizeof szLine, ": %lld bytes", result.m_nBytes);
    }
    std::string line = m_pszName;
    line += szLine;
    if (bTimed && dSeconds > 0 && result.m_nReceived > 0)
        line += " (" + Amount(static_cast<double>(result.m_nReceived) / dSeconds, "/s") + ")";
    line += ", ";
    ConsoleWrite(line.c_str());
}
