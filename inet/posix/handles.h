// The handles and their tree: the Internet session, the connections made
// from it, and the file or search open on a connection.
//
// A HINTERNET is a number that is never given out twice; the registry maps
// it to the handle under a lock.  Acquire hands out a shared reference, so a
// handle closed by another thread stays alive until the calls that use it
// have returned.  Closing a handle takes it and every handle below it out of
// the registry at once, stops what runs on them, and leaves the freeing to
// the last reference.
#ifndef PELMOR_INET_POSIX_HANDLES_H
#define PELMOR_INET_POSIX_HANDLES_H

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "inet/inet.h"
#include "inet/posix/connection.h"
#include "inet/posix/curl/request.h"

namespace pelmor_inet {

enum class Kind { kInternet, kConnect, kFile, kFind };

struct Handle {
    explicit Handle(Kind k) : kind(k) {}
    virtual ~Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    /// The caller closed this handle: its own rules (a store's final reply
    /// decides it).  False with the last error set.
    virtual bool Close() { return true; }
    /// A handle above this one is being closed: stop what runs (any thread).
    virtual void Cancel() {}

    const Kind kind;
    // Guarded by the registry's lock.
    uintptr_t nId = 0;  // the HINTERNET, once registered
    std::vector<std::weak_ptr<Handle>> children;
    bool bClosed = false;
};

struct InternetHandle : Handle {
    explicit InternetHandle(DWORD dwFlags) : Handle(Kind::kInternet), m_dwFlags(dwFlags) {}
    /// InternetOpenA's flags: INTERNET_FLAG_PASSIVE holds for every
    /// connection made from the handle.
    DWORD Flags() const { return m_dwFlags; }
    Settings GetSettings() const;
    void SetSetting(DWORD Settings::*pField, DWORD dwValue);
    void SetText(std::string Settings::*pField, const std::string& text);

private:
    mutable std::mutex m_mutex;
    Settings m_settings;
    const DWORD m_dwFlags;
};

struct ConnectHandle : Handle {
    ConnectHandle() : Handle(Kind::kConnect) {}
    bool Close() override;
    void Cancel() override;

    std::unique_ptr<Connection> connection;
    /// Held for every call on the connection and on the file or search
    /// open on it: they run one at a time.
    std::mutex callMutex;
    /// The file or search open on the connection; guarded by callMutex.
    std::weak_ptr<Handle> open;
    /// The listing lines the latest search could not read; guarded by
    /// callMutex.  Asked of the connection, or of its search handle (also
    /// for a search that found nothing and so gave no search handle).
    size_t nUnread = 0;
    /// The latest search listed with MLSD (PELMOR_OPTION_MACHINE_LISTING);
    /// guarded by callMutex.
    bool bListedByMachine = false;
};

struct FileHandle : Handle {
    FileHandle(std::shared_ptr<ConnectHandle> pParent, bool bForWriting)
        : Handle(Kind::kFile), parent(std::move(pParent)), bWrite(bForWriting) {}
    bool Close() override;  // transfer.cpp

    const std::shared_ptr<ConnectHandle> parent;
    const bool bWrite;
};

struct FindHandle : Handle {
    explicit FindHandle(std::shared_ptr<ConnectHandle> pParent) : Handle(Kind::kFind), parent(std::move(pParent)) {}
    bool Close() override;  // find.cpp

    const std::shared_ptr<ConnectHandle> parent;
    // Guarded by the parent's callMutex.
    std::vector<WIN32_FIND_DATAA> entries;
    size_t nNext = 0;
    // The listing lines that could not be read as entries are the parent's
    // nUnread: no other search starts on the connection while this is open.
};

/// Links child below parent before the child has a HINTERNET (a logon in
/// progress can so be cancelled by closing the parent).  False, with the
/// last error set, when the parent has been closed.
bool Adopt(const std::shared_ptr<Handle>& pParent, const std::shared_ptr<Handle>& pChild);

/// Gives the handle its HINTERNET, below pParent (null for the root).
/// Null, with the last error set, when it or its parent has been closed.
HINTERNET Register(const std::shared_ptr<Handle>& pHandle, const std::shared_ptr<Handle>& pParent);

/// The live handle of that kind, or null with the last error set.
std::shared_ptr<Handle> Acquire(HINTERNET hInternet, Kind kind);

template <typename T>
std::shared_ptr<T> Acquire(HINTERNET hInternet, Kind kind) {
    return std::static_pointer_cast<T>(Acquire(hInternet, kind));
}

/// Takes the call lock of a connection that has no file or search open.
/// False, with ERROR_FTP_TRANSFER_IN_PROGRESS, when one is open.
bool LockIdle(ConnectHandle* pConnect, std::unique_lock<std::mutex>* pCall);

/// With the call lock of a connection: the call running there, if any (on
/// another thread), is cancelled and waited for; *pbCancelled says whether
/// there was one.
std::unique_lock<std::mutex> TakeOverCalls(ConnectHandle* pConnect, bool* pbCancelled);

}  // namespace pelmor_inet

#endif  // PELMOR_INET_POSIX_HANDLES_H
