// The command line: every flag and argument of the command, read and
// checked in one place, and the defaults that follow from them.
#ifndef PELMOR_FRONTEND_OPTIONS_H
#define PELMOR_FRONTEND_OPTIONS_H

#include <stddef.h>

/// The logon arguments are held in buffers of this size.
const size_t kArgBuffer = 256;

/// The stall time-out without -t, in seconds, and the range -t takes.
const int kDefaultStallSeconds = 60;
const int kMaxStallSeconds = 3600;

/// What the command was asked to do.  Filled by ParseOptions, then passed
/// down read-only; nothing of it is global.
struct COptions {
    COptions();
    ~COptions();

    const char* m_pszProxy;    // -p<proxy>: the proxy (may be empty), or null
    int m_nConnections;        // -j<N>: connections for a list, 1 without
    const char* m_pszTlsFlag;  // the -s argument as given, or null
    const char* m_pszCaFile;   // -s<file>: the certificates trusted, or null
    int m_nRetries;            // -r[<N>]: attempts that bring under 64 KiB new; -1 without
    int m_bContinue;           // -c: keep and resume partial files
    int m_bTree;               // -m: the input is a remote directory tree
    int m_nDigest;             // -i[<algorithm>]: FTP_DIGEST_*, kDigestStrongest
                               // for -i alone, FTP_DIGEST_NONE without
    const char* m_pszReport;   // -l<file>: the report, or null
    int m_nStallSeconds;       // -t<seconds>: the stall time-out
    int m_bStallGiven;         // -t was given
    int m_bMeter;              // -b: the progress meter and the summary
    int m_bQuiet;              // -q: failures alone, on standard error

    char m_szServer[kArgBuffer];
    char m_szUserId[kArgBuffer];    // "." and "" are "anonymous"
    char m_szPassword[kArgBuffer];  // "." is the empty password; WipePassword
    char m_szRemote[kArgBuffer];    // the path of an ftp:// URL
    const char* m_pszInput;    // the one file to retrieve, or null for a list
    const char* m_pszOutput;   // its output file, or null for standard output

    /// Overwrites the password; the stores are not dropped as dead.
    void WipePassword();

    /// The connect time-out that follows the stall time-out: half of it,
    /// rounded up (30 s by default).
    int ConnectSeconds() const { return (m_nStallSeconds + 1) / 2; }
    /// The stall guard's limits (Windows): a little beyond the connect and
    /// the stall time-out, 5 s by default, less for short ones (35 s, 65 s).
    int GuardLogonSeconds() const { return ConnectSeconds() + Slack(ConnectSeconds()); }
    int GuardRetrievalSeconds() const { return m_nStallSeconds + Slack(m_nStallSeconds); }
    static int Slack(int nSeconds) { return (nSeconds + 1) / 2 < 5 ? (nSeconds + 1) / 2 : 5; }
    /// The host a logon connects to: the proxy when there is one.
    const char* LogonHost() const { return m_pszProxy != NULL ? m_pszProxy : m_szServer; }

private:
    COptions(const COptions&);
    COptions& operator=(const COptions&);
};

/// Reads the command line into pOptions.  Yields 1 when the command is to
/// run; otherwise it printed what it had to (the usage text, --help,
/// --version, or why an argument was refused) and *pnExit is the exit
/// status.  The password argument is overwritten in argv once copied.
int ParseOptions(int argc, char** argv, COptions* pOptions, int* pnExit);

/// -s<file>: the file must be a regular file that can be read; checked
/// before anything is sent and without waiting on it (a FIFO).  Prints why
/// not and yields 0 when it is not.
int CheckCaFile(const COptions& options);

/// Exit statuses.
const int kAllRetrieved = 0;
const int kNotAllRetrieved = 1;
const int kRefused = 2;

/// The pause before attempt after attempt: 1 s, doubling to kLongestWait.
const int kLongestWait = 30;
int NextWait(int nWait);

#endif  // PELMOR_FRONTEND_OPTIONS_H
