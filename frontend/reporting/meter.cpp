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

/// The run's meter while it lives; without one, the plain console.
CRunMeter* s_pRun = NULL;

CRunMeter& Run() {
    // Before main makes the run's meter (a refused command line) and after
    // it ends: no meter, nothing quiet, nothing counted that is shown.
    static CRunMeter s_none(0, 0, 1, 0);
    return s_pRun != NULL ? *s_pRun : s_none;
}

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

/// Writes the meter's line over the one shown (Run().m_lock held).
void ShowLine(const std::string& line) {
    std::string text = "\r" + line;
    if (line.size() < Run().m_nShown) text += std::string(Run().m_nShown - line.size(), ' ');
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
    Run().m_nShown = line.size();
}

/// The line that tells every connection's transfers together (Run().m_lock held).
std::string RunLine() {
    char szLine[160];
    double dSeconds = SecondsSince(Run().m_start);
    snprintf(szLine, sizeof szLine, "%d retrieved, %d failed, %d under way: %lld bytes", Run().m_nRetrieved, Run().m_nFailed,
             Run().m_nRunning, Run().m_nArrived);
    std::string line = szLine;
    if (dSeconds > 0) line += "  " + Amount(static_cast<double>(Run().m_nArrived) / dSeconds, "/s");
    return line;
}

/// Counts a failure or an entry skipped; under -q writes its line on
/// standard error.
void Tell(int* pnCount, const char* pszLine) {
    std::lock_guard<std::mutex> meter(Run().m_lock);
    ++*pnCount;
    if (!Run().m_bQuiet) return;
    fputs(pszLine, stderr);
    fputc('\n', stderr);
}

}  // namespace

CRunMeter::CRunMeter(int bMeter, int bQuiet, int nConnections, int bCurrent)
    : m_bMeter(bMeter && !bQuiet),
      m_bQuiet(bQuiet),
      m_bTerminal(bCurrent ? OutputIsTerminal() : 0),
      m_bRunLine(nConnections > 1),
      m_start(CClock::now()),
      m_nRetrieved(0),
      m_nFailed(0),
      m_nUpToDate(0),
      m_nSkipped(0),
      m_nBytes(0),
      m_nArrived(0),
      m_nRunning(0),
      m_nShown(0),
      m_bCurrent(bCurrent) {
    if (m_bCurrent) s_pRun = this;
}

CRunMeter::~CRunMeter() {
    if (m_bCurrent && s_pRun == this) s_pRun = NULL;
}

int MeterOn() {
    return Run().m_bMeter;
}

int QuietRun() {
    return Run().m_bQuiet;
}

int DotsShown() {
    return !Run().m_bMeter && !Run().m_bQuiet;
}

void TellFailure(const char* pszLine) {
    Tell(&Run().m_nFailed, pszLine);
}

void TellSkipped(const char* pszLine) {
    Tell(&Run().m_nSkipped, pszLine);
}

void MeterBreakLine() {
    std::lock_guard<std::mutex> meter(Run().m_lock);
    if (Run().m_nShown == 0) return;
    std::string blank = "\r" + std::string(Run().m_nShown, ' ') + "\r";
    fwrite(blank.data(), 1, blank.size(), stdout);
    Run().m_nShown = 0;
}

void PrintMeterSummary() {
    if (!Run().m_bMeter) return;
    char szLine[256];
    {
        std::lock_guard<std::mutex> meter(Run().m_lock);
        char szSkipped[32] = "";
        if (Run().m_nSkipped > 0) snprintf(szSkipped, sizeof szSkipped, ", %d skipped", Run().m_nSkipped);
        snprintf(szLine, sizeof szLine, "Retrieved %d file%s, %d failed, %d up to date%s: %lld bytes in %.2f s\n",
                 Run().m_nRetrieved, Run().m_nRetrieved == 1 ? "" : "s", Run().m_nFailed, Run().m_nUpToDate, szSkipped, Run().m_nBytes,
                 SecondsSince(Run().m_start));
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
    std::lock_guard<std::mutex> meter(Run().m_lock);
    --Run().m_nRunning;
}

void CFileMeter::Begin(long long nKept) {
    m_nHeld = nKept;
    if (m_bBegun) return;
    m_bBegun = 1;
    m_nStartHeld = nKept;
    m_start = m_lastDrawn = CClock::now();
    std::lock_guard<std::mutex> meter(Run().m_lock);
    ++Run().m_nRunning;
    m_bRunning = 1;
}

void CFileMeter::Progress(long long nHeld, long long nSize) {
    if (!m_bBegun) Begin(0);
    {
        std::lock_guard<std::mutex> meter(Run().m_lock);
        if (nHeld > m_nHeld) Run().m_nArrived += nHeld - m_nHeld;
    }
    int bFirst = m_nHeld == m_nStartHeld;
    m_nHeld = nHeld;
    if (nSize >= 0) m_nSize = nSize;
    Draw(bFirst);
}

void CFileMeter::Draw(int bForce) {
    // The data of a file for standard output is on the terminal itself.
    if (!Run().m_bMeter || !Run().m_bTerminal || m_bToStandardOutput) return;
    CClock::time_point now = CClock::now();
    if (!bForce && now - m_lastDrawn < kRedraw) return;
    // Whoever holds the console prints lines now: drawn with a later block.
    std::unique_lock<std::mutex> console(ConsoleLock(), std::try_to_lock);
    if (!console.owns_lock()) return;
    m_lastDrawn = now;
    std::lock_guard<std::mutex> meter(Run().m_lock);
    size_t nColumns = static_cast<size_t>(TerminalColumns());
    size_t nRoom = nColumns > 20 ? nColumns - 1 : 19;
    std::string line;
    if (Run().m_bRunLine) {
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
        std::lock_guard<std::mutex> meter(Run().m_lock);
        if (m_bRunning) --Run().m_nRunning;
        m_bRunning = 0;
        if (result.m_nStatus == kFileRetrieved) {
            ++Run().m_nRetrieved;
            Run().m_nBytes += result.m_nReceived;
        } else if (result.m_nStatus == kFileUpToDate) {
            ++Run().m_nUpToDate;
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
    if (!Run().m_bMeter || result.m_nStatus != kFileRetrieved) return;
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
