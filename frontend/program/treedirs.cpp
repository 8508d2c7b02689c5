/*
 * Counts the pins on each directory and closes those idle longest, so that few handles are held.
 * Use pins a directory, first reopening closed ancestors from the nearest open one down; Leave
 * drops the pin, and the last one to go makes the directory idle. The public methods take the
 * lock, which the private ones need held.
 */
#include "frontend/program/treedirs.h"

#include <stddef.h>

// Runs before m_pParent is released, so Forget can still unpin the parent, and the lock is free
// again if the parent is then destroyed too.
CTreeDir::~CTreeDir() {
    if (m_pDirs != NULL) m_pDirs->Forget(this);
}

int CTreeDirs::Use(CTreeDir* pDir, int* pnKind, int* pbOutOfHandles) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *pnKind = LOCAL_DIRECTORY;
    *pbOutOfHandles = 0;
    return Pin(pDir, pnKind, pbOutOfHandles);
}

void CTreeDirs::Leave(CTreeDir* pDir) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Unpin(pDir);
    Trim();
}

void CTreeDirs::Opened(CTreeDir* pDir) {
    std::lock_guard<std::mutex> lock(m_mutex);
    pDir->m_pDirs = this;
    if (CLocalDir::HoldsParents()) ++pDir->m_pParent->m_nPins;
    pDir->m_nPins = 1;
}

void CTreeDirs::Forget(CTreeDir* pDir) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (pDir->m_dir.IsOpen()) Close(pDir);
    Trim();
}

int CTreeDirs::Pin(CTreeDir* pDir, int* pnKind, int* pbOutOfHandles) {
    // The top is never closed: every other directory has an open ancestor.
    if (!pDir->m_dir.IsOpen()) {
        CTreeDir* pParent = pDir->m_pParent.get();
        if (!Pin(pParent, pnKind, pbOutOfHandles)) return 0;
        if (!pDir->m_dir.Reopen(pParent->m_dir, pDir->m_name.c_str(), pnKind) && pDir->m_dir.OutOfHandles()) {
            // Others held for work to come make room.
            while (!m_idle.empty() && !pDir->m_dir.IsOpen()) {
                // The parent is pinned, so it is not in this list and stays open for the next try.
                Close(m_idle.front());
                pDir->m_dir.Reopen(pParent->m_dir, pDir->m_name.c_str(), pnKind);
            }
        }
        int bOpen = pDir->m_dir.IsOpen();
        *pbOutOfHandles = !bOpen && pDir->m_dir.OutOfHandles();
        // Where a directory's parents are held with it, the parent's pin
        // stays until it is closed.
        if (!bOpen || !CLocalDir::HoldsParents()) Unpin(pParent);
        if (!bOpen) return 0;
    } else if (pDir->m_bIdle) {
        m_idle.erase(pDir->m_idleAt);
        pDir->m_bIdle = 0;
    }
    ++pDir->m_nPins;
    return 1;
}

void CTreeDirs::Unpin(CTreeDir* pDir) {
    // The top has no m_pDirs, so it never becomes idle.
    if (--pDir->m_nPins > 0 || pDir->m_pDirs == NULL) return;
    pDir->m_idleAt = m_idle.insert(m_idle.end(), pDir);
    pDir->m_bIdle = 1;
}

void CTreeDirs::Close(CTreeDir* pDir) {
    if (pDir->m_bIdle) {
        m_idle.erase(pDir->m_idleAt);
        pDir->m_bIdle = 0;
    }
    pDir->m_dir.Close();
    if (CLocalDir::HoldsParents()) Unpin(pDir->m_pParent.get());
}

// Closing one may make its parent idle: 9 idle can stay 9, so the size is checked again each time.
void CTreeDirs::Trim() {
    while (m_idle.size() > kMostIdle) Close(m_idle.front());
}
