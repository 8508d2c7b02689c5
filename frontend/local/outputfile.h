// The output-file policy, written once for both platforms (outputfile.cpp)
// over the file-system calls of filesystem.h: the temporary file beside the
// target or in the temporary directory, the rename or the copy into the
// target, devices written directly, -c's partial and facts files; the list
// of temporary files that an interrupt removes (temporaryfiles.cpp); and
// whether a local file is the remote one already (samefile.cpp).
#ifndef PELMOR_FRONTEND_OUTPUTFILE_H
#define PELMOR_FRONTEND_OUTPUTFILE_H

#include <stdio.h>

#include "frontend/local/filesystem.h"
#include "frontend/local/remotetime.h"

class CFileBuffer;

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

    /// Yields 1 when pszTarget's last part is one of the names this program
    /// gives its own files beside a target (a partial file, a facts file, a
    /// temporary file).  Open refuses such a target and touches nothing.
    static int IsOwnName(const char* pszTarget);

    /// The same for the name pszTarget leads to, relative to the working
    /// directory, when it is a link: the file written through it.
    static int LeadsToOwnName(const char* pszTarget);

    /// Yields 1 when the target can be written; Stream() is then ready.
    ///
    /// With pszFacts (-c: what is known of the remote file, as text), the
    /// data goes to the partial file ".<base>.pelmor-part" beside the target,
    /// and pszFacts to ".<base>.pelmor-facts".  When an earlier run left
    /// those with the same facts, the partial file is taken over: Kept()
    /// tells how many bytes it holds, and the stream is at its end.  Keep()
    /// leaves both for a later run, and so does an interrupt, from the
    /// moment Open yields.  Where no partial file can be made (no room for
    /// the name, a name in use by another run, a directory that cannot be
    /// written), the retrieval goes on as without pszFacts.
    int Open(const char* pszTarget, const char* pszFacts = NULL);

    /// Open for the file pszName (one safe name) in directory, which must
    /// outlive this object: every file is made, opened, renamed and removed
    /// relative to it, and a link, or anything else not a plain file, in the
    /// target's place is refused, not followed or written to.  A file with
    /// other names (hard links) is not written through either, as one of
    /// them may be outside the directory: Commit replaces it by a new file
    /// (Replaces() tells), and the other names keep the old data.
    int OpenIn(const CLocalDir& directory, const char* pszName, const char* pszFacts = NULL);

    /// Before Open: a facts file that holds pszFacts followed by more lines
    /// (a record of what the partial file holds, written by Record) is
    /// taken over too; KeptRecord() then gives those lines, and "" when
    /// the facts were pszFacts alone.
    void TakeRecords() { m_bRecords = 1; }
    /// The lines after the facts of a partial file taken over, or null
    /// when none was.
    const char* KeptRecord() const { return m_pszKeptRecord; }
    /// The partial file's facts become pszFacts followed by pszRecord, once
    /// what the stream holds is in the file: an interrupt finds either the
    /// facts before or these.  Yields 0 when there is no partial file or
    /// it failed (the facts are then gone, and no later run takes the
    /// partial file over).
    int Record(const char* pszFacts, const char* pszRecord);
    FILE* Stream() const { return m_pStream; }
    long long Kept() const { return m_nKept; }
    /// The data goes straight to the target (a device or a pipe), which can
    /// be neither read back nor written again from its start.
    int WritesDirectly() const { return m_pStream != NULL && m_pszTemporary == NULL; }
    /// OpenIn's target has other names, and is replaced rather than written.
    int Replaces() const { return m_bReplaces; }

    /// The modification time the file gets when Commit puts it in place: set
    /// on the open file before it is renamed or closed, never by its name.
    void SetModifiedTime(const CRemoteTime& time);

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
    /// Discard.  Yields 1 when a partial file was left.
    int Keep();

private:
    COutputFile(const COutputFile&);
    COutputFile& operator=(const COutputFile&);

    /// Open and OpenIn, once the directory is set.
    int OpenNamed(const char* pszTarget, const char* pszFacts);
    /// Makes the temporary (or partial) file; under the list's lock.
    /// bBesideOnly: none is made away from the target.
    int MakeTemporary(const char* pszFacts, size_t nDirectory, const CTargetFacts& facts, int bBesideOnly,
                      int* pbBeside);
    /// Removes the temporary file and the facts file; under the list's lock.
    void RemoveFiles();
    /// Takes the file off the list of temporary files; under the list's lock.
    void Unlist();
    /// Lets go of everything but the files on disk.
    void Close();

    /// Keeps the list of temporary files on disk, for the interrupt handler.
    friend class CTemporaryFiles;

    FILE* m_pStream;       // the temporary file, or the target when direct
    FILE* m_pTarget;       // the target, open for the final copy, or null
    int m_bCreateTarget;   // the copy opens (and may create) the target itself
    char* m_pszTarget;     // the name as given
    char* m_pszTemporary;  // the temporary file, or null when direct
    CFileIdentity m_temporary;
    char* m_pszFacts;      // the partial file's facts file, or null
    CFileIdentity m_facts;
    long long m_nKept;     // bytes of a partial file taken over
    int m_bKeep;           // an interrupt keeps the partial file
    int m_bTimed;          // Commit sets m_nModified
    long long m_nModified;  // seconds after 1970
    CFileBuffer* m_pBuffer;  // the thread's buffer, lent to the stream, or null
    COutputFile* m_pNextTemporary;  // in the list of temporary files on disk
    intptr_t m_nDirectory;    // what the names are relative to (OpenIn: the directory)
    intptr_t m_nTemporaryAt;  // the same for the temporary file's name
    int m_bNoLinks;           // OpenIn: a link or a device is refused
    int m_bReplaces;          // OpenIn: a file with other names, replaced
    int m_bRecords;           // TakeRecords
    char* m_pszKeptRecord;    // the lines after the facts taken over, or null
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

/// Yields 1 when pszTarget (a link followed) is a regular file of this
/// user's (ReadLocalFile tells the owner) of nSize bytes last modified at
/// time, to the second; or at the time the file system makes of it, where
/// it cannot store that one (a year such as 9999).  With ppFile, the file
/// judged is handed over open for reading (the caller closes it), and 0
/// comes too when it cannot be opened.
int IsSameLocalFile(const char* pszTarget, long long nSize, const CRemoteTime& time, FILE** ppFile = NULL);

/// The same for the entry pszName of directory, a link not followed.
int IsSameLocalFile(const CLocalDir& directory, const char* pszName, long long nSize, const CRemoteTime& time,
                    FILE** ppFile = NULL);

#endif  // PELMOR_FRONTEND_OUTPUTFILE_H
