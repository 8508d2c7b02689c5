// The connections of a list or a tree over several logons (-j): each one's
// logon, made like the first connection's and abandoned once the run needs
// no more connections, and the stalls the guard failed, each connection's
// lines shown once.  The run's own lock guards it, with the rest of the run.
#ifndef PELMOR_FRONTEND_PROGRAM_CONNECTIONS_H
#define PELMOR_FRONTEND_PROGRAM_CONNECTIONS_H

#include <mutex>
#include <string>
#include <vector>

class CConsoleRecord;
class CFtpSession;

/// Logs pSession on with pFirst's settings (CopyLogon, through the proxy and
/// over TLS too, on an Internet handle of its own), when nothing may abandon
/// it; its lines go to pRecord, the calling thread's record.  Yields 0 when
/// it failed; *pbShow then tells whether the lines are worth printing (not
/// so when the server is only at its connection limit).
int LogOnLike(CFtpSession* pFirst, CFtpSession* pSession, CConsoleRecord* pRecord, int* pbShow);

class CConnections {
public:
    /// pFirst is connection 0's session, logged on; the others log on like
    /// it.  mutex is the run's lock.
    CConnections(CFtpSession* pFirst, std::mutex& mutex, int nConnections);

    /// How the logon of a connection came out.
    enum ELogon {
        kLoggedOn,   // taking work
        kRefused,    // failed: its lines are in the record, to be printed
        kAtLimit,    // the server is at its limit of connections: not shown
        kNotNeeded,  // the run ended first: not shown
    };

    /// Logs connection nIndex on over pSession, its lines going to pRecord
    /// (cleared when they are not to be shown).  Called with *pLock (on the
    /// run's lock) not held; returns with it held.  The logon is published
    /// and its guard begun under the run's lock, so that End finds it under
    /// way and may abandon it.
    ELogon LogOn(int nIndex, CFtpSession* pSession, CConsoleRecord* pRecord, std::unique_lock<std::mutex>* pLock);

    /// The rest with the run's lock held, but for ShowStalled.

    /// The run needs no more connections: a logon still running would only
    /// log off again, and is abandoned (AbandonLogon); one that runs on is
    /// not waited for.  Once.
    void End();
    /// Whether End was called.
    int Ended() const { return m_bEnded; }

    /// The record of connection nIndex's thread, printed should it stall.
    void SetRecord(int nIndex, CConsoleRecord* pRecord) { m_connections[nIndex].m_pRecord = pRecord; }

    /// The guard failed connection nIndex's logon (bLogon) or work, with
    /// pszLine: its thread is left where it is, and its record and pszLine
    /// are printed by ShowStalled, but for a logon the run no longer needed.
    void Stalled(int nIndex, int bLogon, const char* pszLine);
    int IsStalled(int nIndex) const { return m_connections[nIndex].m_bStalled; }
    /// Whether a stalled connection's lines are still to be printed.
    int StallUnshown() const;
    /// Prints them, each once.  Called without the run's lock.
    void ShowStalled();

    /// Whether connection nIndex's thread may not be waited for (its
    /// abandoned logon runs on, or the guard failed it), and whether any
    /// connection's: the run must then stay for as long as the process
    /// does, for those threads to end on.
    int LeftRunning(int nIndex) const { return m_connections[nIndex].m_bLeftRunning; }
    int AnyLeftRunning() const { return m_bAnyLeftRunning; }

private:
    CConnections(const CConnections&);
    CConnections& operator=(const CConnections&);

    struct CConnection {
        CFtpSession* m_pSession = NULL;  // whose logon runs (m_bLoggingOn)
        int m_bLoggingOn = 0;
        int m_bAbandoned = 0;      // the run no longer needed its logon
        int m_bLeftRunning = 0;    // not waited for
        int m_bStalled = 0;        // the guard failed its logon or work
        int m_bStallUnshown = 0;   // ... and its lines are still to be printed
        CConsoleRecord* m_pRecord = NULL;
        std::string m_stallLine;
    };

    CFtpSession* m_pFirst;
    std::mutex& m_mutex;
    std::vector<CConnection> m_connections;
    int m_bEnded = 0;
    int m_bAnyLeftRunning = 0;
};

#endif  // PELMOR_FRONTEND_PROGRAM_CONNECTIONS_H
