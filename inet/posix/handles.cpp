/*
 * Maps the opaque HINTERNET values that callers hold to shared handle objects, and closes those
 * objects as trees. The registry's mutex covers the id map, the links to children and the closed
 * flags, while a connection's own callMutex serializes the work on it. A close unregisters the
 * whole subtree under the registry's lock, then cancels and closes with that lock released.
 */
#include "inet/posix/handles.h"

#include <stdint.h>

#include <algorithm>
#include <unordered_map>

#include "inet/posix/errors.h"

namespace pelmor_inet {
namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<Handle>> handles;
    // Ids count up from 1, so a closed handle's value does not soon name another object, and 0
    // stays free for the null handle.
    uintptr_t nLast = 0;
};

/// Never destroyed: a handle may still be closed while the program ends.
Registry& TheRegistry() {
    static Registry* s_pRegistry = new Registry();
    return *s_pRegistry;
}

/// With the registry's lock: pHandle and every live handle below it, the
/// handle first.
void CollectSubtree(const std::shared_ptr<Handle>& pHandle, std::vector<std::shared_ptr<Handle>>* pSubtree) {
    pSubtree->push_back(pHandle);
    for (const std::weak_ptr<Handle>& child : pHandle->children)
        if (std::shared_ptr<Handle> pChild = child.lock())
            if (!pChild->bClosed) CollectSubtree(pChild, pSubtree);
}

/// Drops the links to children that are gone, so a long-lived parent's list
/// does not grow with every connection it ever made.
void Prune(Handle* pHandle) {
    auto& children = pHandle->children;
    children.erase(std::remove_if(children.begin(), children.end(),
                                  [](const std::weak_ptr<Handle>& child) { return child.expired(); }),
                   children.end());
}

}  // namespace

// Links a child that has no id yet, so that closing the parent reaches it before Register hands it
// to a caller.
bool Adopt(const std::shared_ptr<Handle>& pParent, const std::shared_ptr<Handle>& pChild) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // A close that came first has already collected its subtree and would miss a child linked now.
    if (pParent->bClosed) {
        SetError(ERROR_INTERNET_OPERATION_CANCELLED);
        return false;
    }
    Prune(pParent.get());
    pParent->children.push_back(pChild);
    return true;
}

HINTERNET Register(const std::shared_ptr<Handle>& pHandle, const std::shared_ptr<Handle>& pParent) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (pHandle->bClosed || (pParent && pParent->bClosed)) {
        SetError(ERROR_INTERNET_OPERATION_CANCELLED);
        return nullptr;
    }
    if (pParent) {
        Prune(pParent.get());
        bool bLinked = false;
        // Adopt may have linked the child already; a second link would make CollectSubtree list it
        // twice.
        for (const std::weak_ptr<Handle>& child : pParent->children) bLinked = bLinked || child.lock() == pHandle;
        if (!bLinked) pParent->children.push_back(pHandle);
    }
    uintptr_t nId = registry.nLast + 1;
    // The insertion may throw, so nLast and the handle's nId change only after it has succeeded.
    registry.handles.emplace(nId, pHandle);
    registry.nLast = nId;
    pHandle->nId = nId;
    return reinterpret_cast<HINTERNET>(nId);
}

std::shared_ptr<Handle> Acquire(HINTERNET hInternet, Kind kind) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.handles.find(reinterpret_cast<uintptr_t>(hInternet));
    if (hInternet == nullptr || it == registry.handles.end()) {
        SetError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (it->second->kind != kind) {
        SetError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    // The caller's shared reference keeps the object alive even if another thread closes the
    // handle meanwhile.
    return it->second;
}

bool LockIdle(ConnectHandle* pConnect, std::unique_lock<std::mutex>* pCall) {
    *pCall = std::unique_lock<std::mutex>(pConnect->callMutex);
    // The link is weak, so a search that has been freed no longer blocks the connection. On
    // failure the caller's lock is still held until it goes out of scope.
    if (pConnect->open.expired()) return true;
    SetError(ERROR_FTP_TRANSFER_IN_PROGRESS);
    return false;
}

std::unique_lock<std::mutex> TakeOverCalls(ConnectHandle* pConnect, bool* pbCancelled) {
    std::unique_lock<std::mutex> lock(pConnect->callMutex, std::try_to_lock);
    *pbCancelled = !lock.owns_lock();
    if (!lock.owns_lock()) {
        // The call holding the mutex is cancelled before the blocking wait, which would otherwise
        // last as long as that call.
        pConnect->connection->Cancel(false);
        lock.lock();
    }
    return lock;
}

Settings InternetHandle::GetSettings() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_settings;
}

void InternetHandle::SetSetting(DWORD Settings::*pField, DWORD dwValue) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settings.*pField = dwValue;
}

bool ConnectHandle::Close() {
    // callMutex is not taken, so a close gets through while another thread's call holds it.
    connection->Cancel(true);
    return true;
}

void ConnectHandle::Cancel() {
    connection->Cancel(true);
}

// ---------------------------------------------------------------------------
// The operation

BOOL InternetCloseHandle(HINTERNET hInternet) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        Registry& registry = TheRegistry();
        // Declared outside the locked block, so references dropped here are released after the
        // registry is unlocked.
        std::vector<std::shared_ptr<Handle>> subtree;
        {
            std::lock_guard<std::mutex> lock(registry.mutex);
            auto it = registry.handles.find(reinterpret_cast<uintptr_t>(hInternet));
            if (hInternet == nullptr || it == registry.handles.end()) {
                SetError(ERROR_INVALID_HANDLE);
                return FALSE;
            }
            CollectSubtree(it->second, &subtree);
            // Nothing below allocates: the subtree goes as a whole.
            for (const std::shared_ptr<Handle>& pHandle : subtree) {
                pHandle->bClosed = true;
                pHandle->children.clear();
                // An adopted child that is not registered has nId 0 and no map entry; its bClosed
                // flag makes a later Register fail.
                if (pHandle->nId != 0) registry.handles.erase(pHandle->nId);
            }
        }
        // What runs below the handle stops first; the handle's own rules
        // come last.  Whatever a call on another thread still uses is freed
        // when that call returns.
        for (size_t i = subtree.size(); i-- > 1;) subtree[i]->Cancel();
        // For a chain of handles 1, 2 and 3, closing 1 cancels 3, then 2, and calls Close only on
        // 1.
        return subtree[0]->Close() ? TRUE : FALSE;
    });
}

}  // namespace pelmor_inet
