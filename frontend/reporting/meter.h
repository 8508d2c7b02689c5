// What the run tells of its files beside their lines: -b's progress meter
// (a line rewritten in place on a terminal, a line per file elsewhere, and
// the count of a list or a tree at its end) and -q's quiet run, in which
// the console lines give way to one line per failure on standard error.
#ifndef PELMOR_FRONTEND_REPORTING_METER_H
#define PELMOR_FRONTEND_REPORTING_METER_H

#include <stddef.h>

#include <chrono>
#include <mutex>

#include "frontend/reporting/fileresult.h"

/// The run's meter: what -b and -q ask for (bMeter, bQuiet; nConnections
/// for -j: more than one, on a terminal, one line for them all), and the
/// counts of the run's files for its last line.  main makes it before any
/// thread starts; while it lives (bCurrent), the functions below and every
/// CFileMeter are its: the threads that count into it have no handle on
/// the run.  Without one, the plain console.
struct CRunMeter {
    CRunMeter(int bMeter, int bQuiet, int nConnections, int bCurrent = 1);
    ~CRunMeter();

    int m_bMeter;
    int m_bQuiet;
    int m_bTerminal;
    int m_bRunLine;  // several connections: one line for them all
    std::chrono::steady_clock::time_point m_start;

    /// Guards everything below, and what is written of the meter's line.
    std::mutex m_lock;
    int m_nRetrieved;
    int m_nFailed;
    int m_nUpToDate;
    int m_nSkipped;
    long long m_nBytes;    // of the files retrieved, what arrived
    long long m_nArrived;  // every byte that arrived, for the run's line
    int m_nRunning;        // transfers under way
    size_t m_nShown;       // characters of the line on the terminal

private:
    CRunMeter(const CRunMeter&);
    CRunMeter& operator=(const CRunMeter&);

    int m_bCurrent;
};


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
