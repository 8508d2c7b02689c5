// What the command does differently on each platform: the console, the
// handling of interrupts, and the way an output file is written and put in
// place.
#ifndef PELMOR_FRONTEND_PLATFORM_H
#define PELMOR_FRONTEND_PLATFORM_H

#include <stdint.h>
#include <stdio.h>

class CLocalDir;

/// Sets standard output up as the console conventions ask: every print
/// reaches an interactive console at once; redirected, a 4096-byte buffer.
/// Also sets up the handling of interrupts, which removes every temporary
/// file: call it before any thread is started, so that every later thread
/// inherits what it needs.
void SetUpConsole();

/// A local output file.  The target is touched only once the whole file has
/// arrived: until then the data goes to a temporary file.  It then gets the
/// new data with its identity kept (owner, group, mode, every hard link, a
/// symbolic link staying a link): the temporary file is renamed over it when
/// that keeps all of this, else copied into the target, opened as it is named
/// so that the system follows links with its own checks.  A device or a pipe
/// is written directly.
class COutputFile {
public:
    COutputFile();
    ~COutputFile();

    /// Yields 1 when the target can be written; Stream() is then ready.
    ///
    /// With pszFacts (-c: what is known of the remote file, as text), the
    /// data goes to the partial file ".<base>.pelmor-part" beside the target,
    /// and pszFacts to ".<base>.pelmor-facts".  When an earlier run left
    /// those with the same facts, the partial file is taken over: Kept()
    /// tells how many bytes it holds, and the stream is at its end.  Keep()
    /// leaves both for a later run, and so does an interrupt.  Where no
    /// partial file can be made (no room for the name, a name in use by
    /// another run, a directory that cannot be written), the retrieval goes
    /// on as without pszFacts.
    int Open(const char* pszTarget, const char* pszFacts = NULL);

    /// Open for the file pszName (one safe name) in directory, which must
    /// outlive this object: every file is made, opened, renamed and removed
    /// relative to it, and a link, or anything else not a plain file, in the
    /// target's place is refused, not followed or written to.
    int OpenIn(const CLocalDir& directory, const char* pszName, const char* pszFacts = NULL);
    FILE* Stream() const { return m_pStream; }
    long long Kept() const { return m_nKept; }
    /// The data goes straight to the target (a device or a pipe), which can
    /// be neither read back nor written again from its start.
    int WritesDirectly() const { return m_pStream != NULL && m_pszTemporary == NULL; }

    /// Flushes and closes the stream and puts the file in place.  Yields 0
    /// when any of it failed; the temporary file is then removed.
    int Commit();

    /// Empties the temporary file so that the data can be written again from
    /// its first byte.  Yields 0 when there is none (a device or a pipe,
    /// written directly) or it could not be emptied.
    int Restart();

    /// Closes the stream and removes the temporary file, if there is one;
    /// the target is left as it was.
    void Discard();

    /// After a failed retrieval: closes the stream, and leaves a partial
    /// file that holds data, with its facts, for a later run; otherwise as
    /// Discard.
    void Keep();

private:
    COutputFile(const COutputFile&);
    COutputFile& operator=(const COutputFile&);

    /// Open and OpenIn, once the directory is set.
    int OpenNamed(const char* pszTarget, const char* pszFacts);

    /// Keeps the list of temporary files on disk, for the interrupt handler.
    friend class CTemporaryFiles;

    FILE* m_pStream;       // the temporary file, or the target when direct
    FILE* m_pTarget;       // the target, open for the final copy, or null
    int m_bCreateTarget;   // the copy opens (and may create) the target itself
    char* m_pszTarget;     // the name as given
    char* m_pszTemporary;  // the temporary file, or null when direct
    char* m_pszFacts;      // the partial file's facts file, or null
    long long m_nKept;     // bytes of a partial file taken over
    int m_bKeep;           // an interrupt keeps the partial file
    char* m_pBuffer;       // the stream's buffer
    COutputFile* m_pNextTemporary;  // in the list of temporary files on disk
    intptr_t m_nDirectory;  // the directory the names are relative to (OpenIn)
    intptr_t m_nTemporaryAt;  // the same for the temporary file's name
    int m_bNoLinks;         // OpenIn: a link or a device is refused
};

/// Every output file with a temporary file on disk, so that an interrupt,
/// or the stall guard, removes them all.  Whoever ends the program takes the
/// lock and never gives it back: a file that is being made, or put in
/// place, is finished first, and none is made after.
class CTemporaryFiles {
public:
    static void Lock();
    /// Yields 1 when the lock was free and is now held.
    static int TryLock();
    static void Unlock();

    /// Call these with the lock held.
    static void Add(COutputFile* pFile);
    static void Remove(COutputFile* pFile);
    /// A partial file to keep (-c) gets what its stream holds, when
    /// bFlush; the rest go.
    static void RemoveAll(int bFlush);
};

/// fseek for any size of file; yields 1 when it worked.
int SeekStream(FILE* pStream, long long nOffset, int nWhence);

/// A time given by the server, in UTC, to the second.
struct CRemoteTime {
    int m_nYear;
    int m_nMonth;
    int m_nDay;
    int m_nHour;
    int m_nMinute;
    int m_nSecond;
};

/// Yields 1 when pszTarget (a link followed) is a regular file of nSize
/// bytes last modified at time, to the second.
int IsSameLocalFile(const char* pszTarget, long long nSize, const CRemoteTime& time);

/// Sets the modification time of pszTarget (a link followed) to time.
int SetModifiedTime(const char* pszTarget, const CRemoteTime& time);

/// The same for the entry pszName of directory, a link not followed.
int IsSameLocalFile(const CLocalDir& directory, const char* pszName, long long nSize, const CRemoteTime& time);
int SetModifiedTime(const CLocalDir& directory, const char* pszName, const CRemoteTime& time);

/// The stall guard: ends the command when a call into the Internet service
/// does not come back within the command's time-outs.  On POSIX the layer's
/// own time-outs end every such call, and these do nothing.  Under wine a
/// blocked WinINet call cannot be made to return from within the program (a
/// handle closed from another thread, time-out options and
/// CancelSynchronousIo all leave it waiting), so on Windows a thread of the
/// guard's own removes the temporary file, prints the failure line and ends
/// the process.
///
/// SetGuardLimits (before any other): the logon must end within
/// nLogonSeconds, a retrieval fails after nRetrievalSeconds without a status
/// message (35 s and 65 s unless set).  GuardLogon: the logon that now
/// starts, naming pszHost in its failure line (the session's own, from
/// CFtpSession::FormatTimeoutLine).  GuardRetrieval: the retrieval of
/// pszRemote that now starts (each block brings a status message).  GuardActivity: a status message came.
/// GuardOff: nothing is waited for (reading the list, between files).
/// Each thread that calls them (the connections of a parallel list) has a
/// guard of its own; when one of them stalls, the command ends.
void SetGuardLimits(int nLogonSeconds, int nRetrievalSeconds);
void GuardLogon(const char* pszHost);
void GuardRetrieval(const char* pszRemote);
void GuardActivity();
void GuardOff();

/// Whether a logon running on another thread ends at once when its session
/// is abandoned (CFtpSession::Abandon closes its Internet handle).  The
/// POSIX layer cancels the call; under wine WinINet faults instead, so on
/// Windows such a logon is waited for.
int LogonsCanBeAbandoned();

#endif  // PELMOR_FRONTEND_PLATFORM_H
