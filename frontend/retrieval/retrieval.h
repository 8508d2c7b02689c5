// One file retrieved: the status lines its session prints, the lines held
// while a step may still be recovered, and the retrieval itself, to a file,
// to standard output, or into a tree's directory.
#ifndef PELMOR_FRONTEND_RETRIEVAL_RETRIEVAL_H
#define PELMOR_FRONTEND_RETRIEVAL_RETRIEVAL_H

#include "frontend/local/outputfile.h"
#include "frontend/reporting/fileresult.h"

class CFtpSession;
class CLocalDir;
struct COptions;

/// The session's status callback: a "." for its progress message, else
/// the message as a line.
int PrintStatus(const char* pszMessage);

/// PrintStatus for the command's sessions: every message also tells the
/// stall guard that the service is not stuck.
int GuardAndPrint(const char* pszMessage);

/// Waits nSeconds: the pause between two attempts.
void WaitSeconds(int nSeconds);

/// -c: the facts of a partial file (which file of which server it began,
/// and the size and time the server told then), at most this long.
const size_t kFactsText = 1536;

/// Writes them into pszFacts (kFactsText bytes); yields 0 when they do not
/// fit: cut short, they would lose the size and the time that prove a
/// later resume.
int FormatFacts(const CFtpSession* pSession, const char* pszInput, long long nSize, const char* pszModified,
                char* pszFacts);

/// Reads "YYYYMMDDHHMMSS" (MDTM's time); yields 0 for anything else.
int ReadRemoteTime(const char* pszText, CRemoteTime* pTime);

struct CAttemptLines;

/// The session's failure lines, held while steps run that may then be
/// recovered (-r): a recovered step's lines give way to the one line of its
/// recovery (Drop), and those of the step that was not recovered are
/// printed when the holding ends.  Progress and the first "Opening" pass.
class CHeldLines {
public:
    explicit CHeldLines(CFtpSession* pSession);
    /// Prints what is held and gives the session its callback back.
    ~CHeldLines();
    /// 0 when memory ran out: nothing is held, the lines print as they come.
    int Holding() const { return m_pLines != NULL; }
    CAttemptLines* Lines() const { return m_pLines; }
    /// The step was recovered: what it said is not printed.
    void Drop();

private:
    CHeldLines(const CHeldLines&);
    CHeldLines& operator=(const CHeldLines&);

    CFtpSession* m_pSession;
    CAttemptLines* m_pLines;
    CAttemptLines* m_pOuter;
    int (*m_pfnBefore)(const char*);
};

/// Retrieves pszInput into the file pszOutput, or to standard output when
/// pszOutput is null, printing the command's lines.  The result tells
/// whether the whole file arrived and was written (Complete()), and how.
/// With -r a fault that may pass is met by a new logon and a verified
/// resume; with -c a partial file is kept and taken over.
CFileResult RetrieveOne(CFtpSession* pSession, const COptions& options, const char* pszInput,
                        const char* pszOutput);

/// What a listing told of a file: its size, and its time when that is
/// exact to the second (m_bExact; a LIST line's is to the minute at best).
struct CListedFile {
    long long m_nSize;
    int m_bExact;
    CRemoteTime m_time;
};

/// Retrieves pszInput into the file pszName of directory (shown as
/// pszShown), printing the lines of RetrieveOne.  With -c a file whose
/// local size and time are the listing's is not fetched; where the listing's
/// time is not exact, the server is asked (SIZE, MDTM) only for a file whose
/// local size matches it, and for a file fetched.  A fetched file gets the
/// remote time.  The result is Complete() when the file arrived or was up
/// to date.
CFileResult RetrieveListed(CFtpSession* pSession, const COptions& options, const char* pszInput,
                           const CLocalDir& directory, const char* pszName, const char* pszShown,
                           const CListedFile& listed);

#endif  // PELMOR_FRONTEND_RETRIEVAL_RETRIEVAL_H
