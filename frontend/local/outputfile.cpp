#include "frontend/local/outputfile.h"

#include <stdlib.h>
#include <string.h>

namespace {

/// Output files are written through a buffer of this size, so the disk sees
/// large writes whatever the block size of the transfer.
const size_t kFileBuffer = 1 << 20;

/// The final copy into a target moves blocks of this size.
const size_t kCopyBlock = 1 << 16;

/// -c: the partial file and its facts, ".<base>" and these.
const char kPartialSuffix[] = ".pelmor-part";
const char kFactsSuffix[] = ".pelmor-facts";

/// A facts file longer than this is not one of ours.
const size_t kMaxFacts = 4096;

}  // namespace

/// The buffer a thread's output files are written through, one file after
/// the other, so that a long list does not map and unmap a megabyte for
/// every file: made for the first, freed as the thread ends.  A file that
/// finds it in use is written through the stream's own.
class CFileBuffer {
public:
    CFileBuffer() : m_pBuffer(NULL), m_bInUse(0) {}
    ~CFileBuffer() { free(m_pBuffer); }

    /// Gives pStream the buffer; yields 0 when it is in use or cannot be had.
    int Lend(FILE* pStream) {
        if (m_bInUse) return 0;
        if (m_pBuffer == NULL) m_pBuffer = static_cast<char*>(malloc(kFileBuffer));
        if (m_pBuffer == NULL || setvbuf(pStream, m_pBuffer, _IOFBF, kFileBuffer) != 0) return 0;
        m_bInUse = 1;
        return 1;
    }
    /// The stream it was lent to is closed.
    void Return() { m_bInUse = 0; }

private:
    CFileBuffer(const CFileBuffer&);
    CFileBuffer& operator=(const CFileBuffer&);

    char* m_pBuffer;
    int m_bInUse;
};

namespace {

thread_local CFileBuffer t_fileBuffer;

char* CopyText(const char* pszText) {
    size_t nLength = strlen(pszText);
    char* pszCopy = static_cast<char*>(malloc(nLength + 1));
    if (pszCopy != NULL) memcpy(pszCopy, pszText, nLength + 1);
    return pszCopy;
}

/// "<directory>.<base><suffix>", or null when it would not fit a name or
/// there is no memory.
char* SideName(const char* pszDirectory, size_t nDirectory, const char* pszBase, const char* pszSuffix) {
    if (1 + strlen(pszBase) + strlen(pszSuffix) > kMaxName) return NULL;
    size_t nLength = nDirectory + 1 + strlen(pszBase) + strlen(pszSuffix) + 1;
    char* pszName = static_cast<char*>(malloc(nLength));
    if (pszName != NULL) {
        memcpy(pszName, pszDirectory, nDirectory);
        snprintf(pszName + nDirectory, nLength - nDirectory, ".%s%s", pszBase, pszSuffix);
    }
    return pszName;
}

/// Yields 1 when the file pszName is a facts file of ours holding pszFacts;
/// its identity then goes to *pIdentity.  With ppszRest, one that holds
/// more after pszFacts does too, and *ppszRest gets what follows (a copy,
/// "" for none).
int HoldsFacts(intptr_t nAt, const char* pszName, const char* pszFacts, CFileIdentity* pIdentity,
               char** ppszRest = NULL) {
    int bAbsent = 0;
    FILE* pFile = OpenOwnFile(nAt, pszName, 0, pIdentity, &bAbsent);
    if (pFile == NULL) return 0;
    char szRead[kMaxFacts + 1];
    size_t nRead = fread(szRead, 1, sizeof szRead - 1, pFile);
    fclose(pFile);
    szRead[nRead] = '\0';
    size_t nFacts = strlen(pszFacts);
    if (nRead == 0 || memchr(szRead, '\0', nRead) != NULL || nRead < nFacts || memcmp(szRead, pszFacts, nFacts) != 0)
        return 0;
    if (ppszRest == NULL) return nRead == nFacts;
    *ppszRest = static_cast<char*>(malloc(nRead - nFacts + 1));
    if (*ppszRest == NULL) return 0;
    memcpy(*ppszRest, szRead + nFacts, nRead - nFacts + 1);
    return 1;
}

/// Writes pszFacts to the new file pszName.
int WriteFacts(intptr_t nAt, const char* pszName, const char* pszFacts, CFileIdentity* pIdentity) {
    FILE* pFile = CreateOwnFile(nAt, pszName, NULL, pIdentity);
    if (pFile == NULL) return 0;
    size_t nLength = strlen(pszFacts);
    int bWritten = fwrite(pszFacts, 1, nLength, pFile) == nLength;
    if (fclose(pFile) != 0) bWritten = 0;
    if (!bWritten) RemoveOwnFile(nAt, pszName, *pIdentity);
    return bWritten;
}

/// Copies the whole of pFrom, from its start, into pTo.
int CopyStream(FILE* pFrom, FILE* pTo) {
    if (fseek(pFrom, 0, SEEK_SET) != 0) return 0;
    char aBlock[kCopyBlock];
    for (;;) {
        size_t nRead = fread(aBlock, 1, sizeof aBlock, pFrom);
        if (nRead > 0 && fwrite(aBlock, 1, nRead, pTo) != nRead) return 0;
        if (nRead < sizeof aBlock) return ferror(pFrom) == 0;
    }
}

/// Yields 1 when pszBase is ".<something><suffix>", as the platform
/// compares names.
int IsSideName(const char* pszBase, const char* pszSuffix) {
    return pszBase[0] == '.' && strlen(pszBase) > strlen(pszSuffix) && EndsWithName(pszBase, pszSuffix);
}

}  // namespace

COutputFile::COutputFile()
    : m_pStream(NULL),
      m_pTarget(NULL),
      m_bCreateTarget(0),
      m_pszTarget(NULL),
      m_pszTemporary(NULL),
      m_temporary(),
      m_pszFacts(NULL),
      m_facts(),
      m_nKept(0),
      m_bKeep(0),
      m_bTimed(0),
      m_nModified(0),
      m_pBuffer(NULL),
      m_pNextTemporary(NULL),
      m_nDirectory(kHere),
      m_nTemporaryAt(kHere),
      m_bNoLinks(0),
      m_bReplaces(0),
      m_bRecords(0),
      m_pszKeptRecord(NULL) {}

COutputFile::~COutputFile() {
    Discard();
}

int COutputFile::IsOwnName(const char* pszTarget) {
    const char* pszBase = pszTarget + DirectoryLength(pszTarget);
    return IsSideName(pszBase, kPartialSuffix) || IsSideName(pszBase, kFactsSuffix) || IsTemporaryName(pszBase);
}

int COutputFile::LeadsToOwnName(const char* pszTarget) {
    char* pszLinked = LinkedName(pszTarget);
    int bOwn = pszLinked != NULL && IsOwnName(pszLinked);
    free(pszLinked);
    return bOwn;
}

int COutputFile::Open(const char* pszTarget, const char* pszFacts) {
    Discard();
    // A link to one of our own names is refused once the name is looked
    // at (OpenNamed): an absent name is no link, and costs one look.
    m_nDirectory = kHere;
    m_bNoLinks = 0;
    return OpenNamed(pszTarget, pszFacts);
}

int COutputFile::OpenIn(const CLocalDir& directory, const char* pszName, const char* pszFacts) {
    Discard();
    // The directories on the way are held open by the tree (CLocalDir): on
    // POSIX every name is relative to its handle; on Windows the path
    // names the directory checked, and the name itself is opened without
    // following a reparse point.
    intptr_t nAt = kHere;
    char* pszEntry = EntryName(directory, pszName, &nAt);
    if (pszEntry == NULL) return 0;
    m_nDirectory = nAt;
    m_bNoLinks = 1;
    int bOpen = OpenNamed(pszEntry, pszFacts);
    free(pszEntry);
    return bOpen;
}

int COutputFile::OpenNamed(const char* pszTarget, const char* pszFacts) {
    if (pszTarget[0] == '\0' || IsOwnName(pszTarget)) return 0;
    m_pszTarget = CopyText(pszTarget);
    if (m_pszTarget == NULL) return 0;

    CTargetFacts facts;
    FILE* pOpened = NULL;
    ETargetWay way = LookAtTarget(m_nDirectory, m_pszTarget, m_bNoLinks, &facts, &pOpened);
    if (way == kTargetRefused) return 0;
    if (!m_bNoLinks && facts.m_bExists && LeadsToOwnName(m_pszTarget)) {
        if (pOpened != NULL) fclose(pOpened);
        ReleaseTarget(&facts);
        return 0;
    }
    if (way == kTargetDirect) {
        // A device or a pipe has nothing to keep and cannot be replaced.
        m_pStream = pOpened;
        return 1;
    }
    size_t nDirectory = DirectoryLength(m_pszTarget);
    if (strlen(m_pszTarget + nDirectory) > kMaxName) {
        if (pOpened != NULL) fclose(pOpened);
        ReleaseTarget(&facts);
        return 0;
    }
    m_pTarget = pOpened;
    m_bCreateTarget = way == kTargetCreate;

    // The temporary file is made beside the target, where a rename can move
    // it; when none can be made there, in the user's temporary directory,
    // from which it is copied.  A file with other names is only ever
    // replaced: without a temporary file beside it, it is not written.
    int bReplace = way == kTargetReplace;
    int bBeside = 0;
    CTemporaryFiles::Lock();
    int bMade = MakeTemporary(pszFacts, nDirectory, facts, bReplace, &bBeside);
    CTemporaryFiles::Unlock();
    if (!bMade) {
        ReleaseTarget(&facts);
        Discard();
        return 0;
    }

    // A replacement keeps what of the old file's identity it can.
    int bRename = (way == kTargetRename || bReplace) && bBeside;
    if (bRename && facts.m_bExists && !TakeIdentityOf(m_pStream, m_pszTemporary, m_pszTarget, facts))
        bRename = bReplace;
    m_bReplaces = bReplace;
    if (bRename) {
        ReleaseTarget(&facts);
    } else if (way == kTargetRename && !OpenForCopy(m_pszTarget, &facts, &m_pTarget, &m_bCreateTarget)) {
        Discard();
        return 0;
    }
    return 1;
}

int COutputFile::MakeTemporary(const char* pszFacts, size_t nDirectory, const CTargetFacts& facts,
                               int bBesideOnly, int* pbBeside) {
    const char* pszBase = m_pszTarget + nDirectory;
    int bTooLong = 0;
    if (pszFacts != NULL) {
        char* pszPartial = SideName(m_pszTarget, nDirectory, pszBase, kPartialSuffix);
        char* pszFactsName = SideName(m_pszTarget, nDirectory, pszBase, kFactsSuffix);
        if (pszPartial != NULL && pszFactsName != NULL) {
            // A link, another user's file or one that another run holds, in
            // the place of the partial file, is not ours: left alone.
            int bAbsent = 0;
            CFileIdentity partial;
            FILE* pPartial = OpenOwnFile(m_nDirectory, pszPartial, 1, &partial, &bAbsent);
            int bUsable = bAbsent;
            if (pPartial != NULL) {
                long long nLength = StreamLength(pPartial);
                if (HoldsFacts(m_nDirectory, pszFactsName, pszFacts, &m_facts, m_bRecords ? &m_pszKeptRecord : NULL) &&
                    nLength >= 0 && SeekStream(pPartial, 0, SEEK_END)) {
                    m_pStream = pPartial;
                    m_temporary = partial;
                    m_nKept = nLength;
                } else {
                    // Another file's, or another version's: it starts over.
                    free(m_pszKeptRecord);
                    m_pszKeptRecord = NULL;
                    bUsable = RemoveOwnFile(m_nDirectory, pszPartial, partial);
                    fclose(pPartial);
                }
            }
            if (bUsable) {
                CFileIdentity old;
                FILE* pOld = OpenOwnFile(m_nDirectory, pszFactsName, 0, &old, &bAbsent);
                if (pOld != NULL) {
                    RemoveOwnFile(m_nDirectory, pszFactsName, old);
                    fclose(pOld);
                }
                if (WriteFacts(m_nDirectory, pszFactsName, pszFacts, &m_facts)) {
                    m_pStream = CreateOwnFile(m_nDirectory, pszPartial, &facts, &m_temporary);
                    if (m_pStream == NULL) RemoveOwnFile(m_nDirectory, pszFactsName, m_facts);
                }
            }
        }
        if (m_pStream != NULL) {
            m_pszTemporary = pszPartial;
            m_pszFacts = pszFactsName;
        } else {
            free(pszPartial);
            free(pszFactsName);
        }
    }
    *pbBeside = 1;
    m_nTemporaryAt = m_nDirectory;
    if (m_pStream == NULL)
        m_pStream = CreateTemporary(m_nDirectory, m_pszTarget, nDirectory, pszBase, &facts, &m_pszTemporary, &m_temporary,
                                    &bTooLong);
    // A new file is made only where its temporary file can be (a name too
    // long for the suffix aside): elsewhere "wb" could not create it either.
    if (m_pStream == NULL && !bBesideOnly && (facts.m_bExists || bTooLong)) {
        m_pStream = CreateTemporary(kHere, NULL, 0, pszBase, NULL, &m_pszTemporary, &m_temporary, &bTooLong);
        m_nTemporaryAt = kHere;
        *pbBeside = 0;
    }
    if (m_pStream == NULL) return 0;
    // Listed, and marked to be kept, in one step: an interrupt from now on
    // removes the file, or keeps a partial file whole.
    CTemporaryFiles::Add(this);
    m_bKeep = m_pszFacts != NULL;
    if (t_fileBuffer.Lend(m_pStream)) m_pBuffer = &t_fileBuffer;
    return 1;
}

void COutputFile::SetModifiedTime(const CRemoteTime& time) {
    m_bTimed = 1;
    m_nModified = SecondsOfRemoteTime(time);
}

int COutputFile::Commit() {
    if (m_pStream == NULL) return 0;
    int bWritten = fflush(m_pStream) == 0 && !ferror(m_pStream);
    if (m_pszTemporary == NULL) {
        bWritten = fclose(m_pStream) == 0 && bWritten;
        m_pStream = NULL;
        Discard();
        return bWritten;
    }

    // An interrupt now waits until the target has all of the new data.
    CTemporaryFiles::Lock();
    int bRenamed = 0;
    if (bWritten && m_pTarget == NULL && !m_bCreateTarget) {
        // The time goes with the file through the rename.
        if (m_bTimed) SetStreamTime(m_pStream, m_nModified);
        bWritten = fclose(m_pStream) == 0;
        m_pStream = NULL;
        bWritten = bWritten && RenameOver(m_nTemporaryAt, m_pszTemporary, m_nDirectory, m_pszTarget);
        bRenamed = bWritten;
    } else if (bWritten) {
        if (m_bCreateTarget) {
            m_pTarget = CreateForCopy(m_nDirectory, m_pszTarget, m_bNoLinks, IsOwnName);
            bWritten = m_pTarget != NULL;
        } else {
            bWritten = EmptyStream(m_pTarget);
        }
        bWritten = bWritten && CopyStream(m_pStream, m_pTarget) && fflush(m_pTarget) == 0;
        if (bWritten && m_bTimed) SetStreamTime(m_pTarget, m_nModified);
        if (m_pTarget != NULL) bWritten = fclose(m_pTarget) == 0 && bWritten;
        m_pTarget = NULL;
    }
    if (bRenamed) {
        if (m_pszFacts != NULL) RemoveOwnFile(m_nDirectory, m_pszFacts, m_facts);
    } else {
        RemoveFiles();
    }
    Unlist();
    CTemporaryFiles::Unlock();
    Close();
    return bWritten;
}

int COutputFile::Record(const char* pszFacts, const char* pszRecord) {
    if (m_pszFacts == NULL || m_pStream == NULL) return 0;
    size_t nFacts = strlen(pszFacts);
    size_t nRecord = strlen(pszRecord);
    if (nFacts + nRecord > kMaxFacts) return 0;
    char* pszText = static_cast<char*>(malloc(nFacts + nRecord + 1));
    if (pszText == NULL) return 0;
    memcpy(pszText, pszFacts, nFacts);
    memcpy(pszText + nFacts, pszRecord, nRecord + 1);
    // Under the lock: an interrupt keeps the facts before or after, and
    // the bytes they name are in the file before they are named.
    CTemporaryFiles::Lock();
    int bRecorded = fflush(m_pStream) == 0 && !ferror(m_pStream);
    RemoveOwnFile(m_nDirectory, m_pszFacts, m_facts);
    bRecorded = bRecorded && WriteFacts(m_nDirectory, m_pszFacts, pszText, &m_facts);
    CTemporaryFiles::Unlock();
    free(pszText);
    return bRecorded;
}

int COutputFile::Restart() {
    if (m_pStream == NULL || m_pszTemporary == NULL) return 0;
    // Under the lock, so that an interrupt keeps a partial file whole or empty.
    CTemporaryFiles::Lock();
    int bEmptied = fflush(m_pStream) == 0 && !ferror(m_pStream) && EmptyStream(m_pStream) &&
                   fseek(m_pStream, 0, SEEK_SET) == 0;
    m_nKept = 0;
    CTemporaryFiles::Unlock();
    return bEmptied;
}

int COutputFile::Keep() {
    if (m_pszFacts == NULL || m_pStream == NULL) {
        Discard();
        return 0;
    }
    CTemporaryFiles::Lock();
    fflush(m_pStream);
    // What reached the file is the start of the remote file, whatever a
    // failed write left out after it.
    int bKept = StreamLength(m_pStream) > 0;
    if (!bKept) RemoveFiles();
    Unlist();
    CTemporaryFiles::Unlock();
    Close();
    return bKept;
}

void COutputFile::Discard() {
    if (m_pszTemporary != NULL) {
        CTemporaryFiles::Lock();
        // A partial file taken over from an earlier run, and not written
        // to, stays for the next.
        if (m_nKept == 0) RemoveFiles();
        Unlist();
        CTemporaryFiles::Unlock();
    }
    Close();
}

void COutputFile::Unlist() {
    CTemporaryFiles::Remove(this);
    m_bKeep = 0;
}

void COutputFile::RemoveFiles() {
    RemoveOwnFile(m_nTemporaryAt, m_pszTemporary, m_temporary);
    if (m_pszFacts != NULL) RemoveOwnFile(m_nDirectory, m_pszFacts, m_facts);
}

void COutputFile::Close() {
    free(m_pszTemporary);
    m_pszTemporary = NULL;
    free(m_pszFacts);
    m_pszFacts = NULL;
    free(m_pszKeptRecord);
    m_pszKeptRecord = NULL;
    m_nKept = 0;
    m_bTimed = 0;
    // Closed without a write, the target is as it was.
    if (m_pTarget != NULL) fclose(m_pTarget);
    m_pTarget = NULL;
    if (m_pStream != NULL) fclose(m_pStream);
    m_pStream = NULL;
    m_bCreateTarget = 0;
    m_bReplaces = 0;
    free(m_pszTarget);
    m_pszTarget = NULL;
    if (m_pBuffer != NULL) m_pBuffer->Return();
    m_pBuffer = NULL;
}

