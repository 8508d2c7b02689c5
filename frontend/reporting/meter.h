// What the run tells of its files beside their lines: -b's progress meter
// (a line rewritten in place on a terminal, a line per file elsewhere, and
// the count of a list or a tree at its end) and -q's quiet run, in which
// the console lines give way to one line per failure on standard error.
#ifndef PELMOR_FRONTEND_REPORTING_METER_H
#define PELMOR_FRONTEND_REPORTING_METER_H

#include <stddef.h>

#include <chrono>

#include "frontend/reporting/fileresult.h"

/// Sets the meter up for the run, once, before any thread is started:
/// bMeter for -b, bQuiet for -q, nConnections for -j (more than one: on a
/// terminal one line tells all the connections together).
void SetUpMeter(int bMeter, int bQuiet, int nConnections);

/// -b was given.
int MeterOn();
/// -q was given: nothing is printed on standard output but file data.
int QuietRun();
/// Neither: progress is told by a dot per block.
int DotsShown();

/// A failure line the run has said on the console (or would have, but for
/// -q): counted for the summary, and under -q written on standard error.
void TellFailure(const char* pszLine);
/// The same for an entry skipped (a tree's link on the server), counted
/// as skipped.
void TellSkipped(const char* pszLine);

/// Erases the meter's line from the terminal, if one is shown, so that
/// other text starts on a clean line; it is drawn again with the next
/// block.  Whoever prints during a run with several connections holds
/// ConsoleLock (capture.h).
void MeterBreakLine();

/// -b: at the end of a list or a tree, the line that counts its files
/// (retrieved, failed, up to date, skipped), their bytes and the time.
void PrintMeterSummary();

/// The meter of one file's retrieval: fed by the file's observer.
class CFileMeter {
public:
    /// pszName: the remote name shown; bToStandardOutput: the file's data
    /// goes to standard output, where no line is rewritten among it.
    CFileMeter(const char* pszName, int bToStandardOutput);
    ~CFileMeter();

    /// The output already holds nKept bytes of the file.
    void Begin(long long nKept);
    /// The output holds nHeld bytes of the file, of nSize (-1: not known).
    void Progress(long long nHeld, long long nSize);
    /// The retrieval ended: its line under -b, its count, its failure.
    void End(const CFileResult& result);

private:
    CFileMeter(const CFileMeter&);
    CFileMeter& operator=(const CFileMeter&);

    /// Draws the file's line on the terminal, or the run's under -j.
    void Draw(int bForce);

    const char* m_pszName;
    int m_bToStandardOutput;
    int m_bBegun;
    int m_bRunning;           // counted among the transfers under way
    long long m_nStartHeld;   // what the output held as the transfer began
    long long m_nHeld;
    long long m_nSize;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastDrawn;
};

/// The platform's half (meter_posix.cpp, meter_win32.cpp): whether standard
/// output is a terminal, and how many columns it has (80 when not told).
int OutputIsTerminal();
int TerminalColumns();

#endif  // PELMOR_FRONTEND_REPORTING_METER_H
