// The retry decision: what a retrieval does after an attempt that did not
// bring the whole file.  A pure function of what the attempt told, so that
// every case can be read, and tested, as one row of a table.
#ifndef PELMOR_FRONTEND_RETRY_H
#define PELMOR_FRONTEND_RETRY_H

/// What one attempt of a retrieval told.  New facts are new fields, each
/// zero in the old cases.
struct CAttemptFacts {
    CAttemptFacts()
        : m_nFault(0), m_bWriteFailed(0), m_nGained(0), m_bDiffered(0), m_bTooLong(0), m_bFromStart(0),
          m_bEarlierRun(0), m_nAttemptsLeft(-1), m_bRewritable(1), m_bChanged(0), m_bNoSize(0),
          m_bLogonFailed(0) {}

    int m_nFault;           // the session's FTP_FAULT_* for the attempt
    int m_bWriteFailed;     // the output did not take a block
    long long m_nGained;    // bytes the attempt added to what is kept
    int m_bDiffered;        // what was sent again differed from what is kept
    int m_bTooLong;         // more is kept than the size the server gives
    int m_bFromStart;       // the attempt asked for the file from byte 0
    int m_bEarlierRun;      // what is kept came from an earlier run (-c)
                            // and was not fetched again yet
    int m_nAttemptsLeft;    // attempts left that bring under kLeastGain; -1 without -r
    int m_bRewritable;      // the output can be emptied and written again
                            // (a file), not standard output, a device or a pipe
    int m_bChanged;         // the size the transfer told is not the one the
                            // kept bytes came with: another version
    int m_bNoSize;          // the kept bytes came with no known size, so no
                            // later attempt can prove a resume of them
    int m_bLogonFailed;     // the attempt's new logon failed (m_nFault is its)
};

/// An attempt that adds fewer new bytes than this to what is kept counts as
/// one that brought nothing: a server that gives a few bytes per connection
/// cannot hold a run for long.
const long long kLeastGain = 64 * 1024;

/// What the server told of a remote file: the facts that bytes fetched of
/// it came with.
struct CRemoteFacts {
    CRemoteFacts() : m_nSize(-1) { m_szModified[0] = '\0'; }

    long long m_nSize;       // -1: not known
    char m_szModified[15];   // MDTM's YYYYMMDDHHMMSS; empty when it gave none
};

/// Why nKept bytes fetched while the server told kept may not be resumed
/// now that it tells now, or null when the resume is proved: the size is
/// known and the same both times, no more bytes are kept than it holds, and
/// the modification time is the same (or the server gave none either time).
const char* WhyNoResume(const CRemoteFacts& kept, const CRemoteFacts& now, long long nKept);

enum ERetryStep {
    kRetryGiveUp,        // the file fails; the output keeps what it has
    kRetryWriteFailed,   // the file fails: the output could not be written
    kRetryResume,        // log on again and resume after what is kept
    kRetryRestart,       // empty the output and fetch the file from byte 0
    kRetryFromStart      // fetch from byte 0, passing over what was given out
                         // (standard output, which cannot be emptied)
};

/// The next step, and whether it uses up one of the attempts left.
struct CRetryDecision {
    ERetryStep m_step;
    int m_bCountsAttempt;   // one of m_nAttemptsLeft is used up
    int m_bEndsEarlierRun;  // the earlier run's data is given up (restarted once, uncounted)
};

CRetryDecision DecideRetry(const CAttemptFacts& facts);

/// The words of a recovery line for what broke.
const char* WhatBroke(const CAttemptFacts& facts);

#endif  // PELMOR_FRONTEND_RETRY_H
