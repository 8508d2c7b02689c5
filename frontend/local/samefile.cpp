// Whether a local file is already the remote one: its owner, size and time.
#include <stdlib.h>
#include <string.h>

#include "frontend/local/outputfile.h"

namespace {

/// The modification time the file system keeps when it is given nSeconds:
/// the same, or what it makes of a time it cannot store.  Tried on a new
/// file beside pszTarget, removed at once; yields 0 when none can be made.
int StoredTime(intptr_t nAt, const char* pszTarget, long long nSeconds, long long* pnStored) {
    size_t nDirectory = DirectoryLength(pszTarget);
    CTargetFacts facts;
    memset(&facts, 0, sizeof facts);
    facts.m_bExists = 1;
    char* pszProbe = NULL;
    CFileIdentity probe;
    int bTooLong = 0;
    FILE* pProbe = CreateTemporary(nAt, pszTarget, nDirectory, pszTarget + nDirectory, &facts, &pszProbe, &probe,
                                   &bTooLong);
    if (pProbe == NULL) return 0;
    int bRead = SetStreamTime(pProbe, nSeconds) && StreamTime(pProbe, pnStored);
    RemoveOwnFile(nAt, pszProbe, probe);
    fclose(pProbe);
    free(pszProbe);
    return bRead;
}

/// IsSameLocalFile for a name relative to nAt.
int IsSameFileAt(intptr_t nAt, const char* pszTarget, int bNoFollow, long long nSize, const CRemoteTime& time,
                 FILE** ppFile) {
    long long nLocalSize = -1;
    long long nLocalSeconds = 0;
    int bOurs = 0;
    FILE* pFile = NULL;
    if (ppFile != NULL) *ppFile = NULL;
    // Another user's file may have been given any size and time: it is
    // never taken for the remote file.
    if (!ReadLocalFile(nAt, pszTarget, bNoFollow, &nLocalSize, &nLocalSeconds, &bOurs, ppFile != NULL ? &pFile : NULL))
        return 0;
    long long nRemote = SecondsOfRemoteTime(time);
    int bSame = bOurs && nLocalSize == nSize && nLocalSeconds == nRemote;
    if (!bSame && bOurs && nLocalSize == nSize) {
        // A time the file system cannot store (a year such as 9999) is kept
        // as something else: the file is up to date when it has that.  Under
        // the lock, so that an interrupt finds no probe left behind.
        long long nStored = 0;
        CTemporaryFiles::Lock();
        int bStored = StoredTime(nAt, pszTarget, nRemote, &nStored);
        CTemporaryFiles::Unlock();
        bSame = bStored && nStored != nRemote && nStored == nLocalSeconds;
    }
    if (bSame && ppFile != NULL) {
        *ppFile = pFile;
    } else if (pFile != NULL) {
        fclose(pFile);
    }
    return bSame;
}

}  // namespace

int IsSameLocalFile(const char* pszTarget, long long nSize, const CRemoteTime& time, FILE** ppFile) {
    return IsSameFileAt(kHere, pszTarget, 0, nSize, time, ppFile);
}

int IsSameLocalFile(const CLocalDir& directory, const char* pszName, long long nSize, const CRemoteTime& time,
                    FILE** ppFile) {
    intptr_t nAt = kHere;
    if (ppFile != NULL) *ppFile = NULL;
    char* pszEntry = EntryName(directory, pszName, &nAt);
    int bSame = pszEntry != NULL && IsSameFileAt(nAt, pszEntry, 1, nSize, time, ppFile);
    free(pszEntry);
    return bSame;
}
