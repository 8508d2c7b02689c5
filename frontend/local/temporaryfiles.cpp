// The list of output files with a temporary file on disk, and its lock.
#include <mutex>

#include "frontend/local/outputfile.h"

namespace {

// Process-wide: the interrupt and the stall guard end the process from a
// thread of their own, and must find every file of every run to remove it.
std::mutex s_lock;
COutputFile* s_pFirstTemporary = NULL;

}  // namespace

void CTemporaryFiles::Lock() {
    s_lock.lock();
}

int CTemporaryFiles::TryLock() {
    return s_lock.try_lock() ? 1 : 0;
}

void CTemporaryFiles::Unlock() {
    s_lock.unlock();
}

void CTemporaryFiles::Add(COutputFile* pFile) {
    pFile->m_pNextTemporary = s_pFirstTemporary;
    s_pFirstTemporary = pFile;
}

void CTemporaryFiles::Remove(COutputFile* pFile) {
    for (COutputFile** ppAt = &s_pFirstTemporary; *ppAt != NULL; ppAt = &(*ppAt)->m_pNextTemporary) {
        if (*ppAt == pFile) {
            *ppAt = pFile->m_pNextTemporary;
            break;
        }
    }
    pFile->m_pNextTemporary = NULL;
}

void CTemporaryFiles::RemoveAll(int bFlush) {
    for (COutputFile* pFile = s_pFirstTemporary; pFile != NULL; pFile = pFile->m_pNextTemporary) {
        if (pFile->m_bKeep) {
            if (bFlush) fflush(pFile->m_pStream);
        } else {
            pFile->RemoveFiles();
            if (pFile->m_pStream != NULL) ReleaseFileOf(pFile->m_pStream);
        }
    }
}
