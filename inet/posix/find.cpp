// Directory searches.  The pattern is a directory, a file name, or a name
// with the wildcards * and ? in its last part.  The server's own globbing
// differs from one server to the next, so we list the directory and match
// the last part ourselves.
//
// An entry's time is the listing's own, and nothing is asked per entry:
// MLSD's modify fact is exact (UTC, to the second or finer); a LIST line
// gives the minute for a file of the last six months (its year the one that
// puts the date within the six months before now, or up to a day after) and
// the day for an older one (listparse.h).  A caller that needs the exact
// time of a file asks for it (MDTM).
#include <string.h>

#include <string>

#include "inet/posix/errors.h"
#include "inet/posix/handles.h"

namespace pelmor_inet {
namespace {

/// Matches a name against a pattern of literal characters, * and ?.
bool WildcardMatch(const char* pszPattern, const char* pszName) {
    const char* pStar = nullptr;
    const char* pResume = nullptr;
    while (*pszName != '\0') {
        if (*pszPattern == '*') {
            pStar = pszPattern++;
            pResume = pszName;
        } else if (*pszPattern == '?' || *pszPattern == *pszName) {
            ++pszPattern;
            ++pszName;
        } else if (pStar != nullptr) {
            pszPattern = pStar + 1;
            pszName = ++pResume;
        } else {
            return false;
        }
    }
    while (*pszPattern == '*') ++pszPattern;
    return *pszPattern == '\0';
}

bool HasWildcard(const std::string& text) {
    return text.find_first_of("*?") != std::string::npos;
}

}  // namespace

bool FindHandle::Close() {
    // A search running on another thread is cancelled first.
    bool bCancelled = false;
    std::unique_lock<std::mutex> call = TakeOverCalls(parent.get(), &bCancelled);
    if (parent->open.lock().get() == this) parent->open.reset();
    return true;
}

HINTERNET FtpFindFirstFileA(HINTERNET hConnect, LPCSTR lpszSearchFile, LPWIN32_FIND_DATAA lpFindFileData,
                            DWORD dwFlags, DWORD_PTR dwContext) {
    (void)dwFlags;
    (void)dwContext;
    return Guarded<HINTERNET>(nullptr, [&]() -> HINTERNET {
        std::shared_ptr<ConnectHandle> pConnect = Acquire<ConnectHandle>(hConnect, Kind::kConnect);
        if (!pConnect) return nullptr;
        if (HasControlCharacter(lpszSearchFile)) {
            SetError(ERROR_INVALID_NAME);
            return nullptr;
        }
        std::unique_lock<std::mutex> call;
        if (!LockIdle(pConnect.get(), &call)) return nullptr;
        Connection* pConnection = pConnect->connection.get();
        ClearResponse();

        std::string pattern = lpszSearchFile != nullptr ? lpszSearchFile : "";
        std::vector<WIN32_FIND_DATAA> found;
        size_t nUnread = 0;
        pConnect->nUnread = 0;
        pConnect->bListedByMachine = false;
        size_t nSlash = pattern.rfind('/');
        std::string directory = nSlash == std::string::npos ? std::string() : pattern.substr(0, nSlash);
        std::string last = nSlash == std::string::npos ? pattern : pattern.substr(nSlash + 1);
        if (nSlash == 0) directory = "/";

        if (last.empty() || last == "." || last == "*") {
            // A directory (or everything in one).
            if (!pConnection->List(last == "." ? pattern : directory, &found, &nUnread)) return nullptr;
        } else {
            std::vector<WIN32_FIND_DATAA> entries;
            if (!pConnection->List(directory, &entries, &nUnread)) return nullptr;
            bool bWildcard = HasWildcard(last);
            for (const WIN32_FIND_DATAA& entry : entries) {
                if (bWildcard ? WildcardMatch(last.c_str(), entry.cFileName) : last == entry.cFileName)
                    found.push_back(entry);
            }
            // A name without wildcards that is a directory means its contents.
            if (!bWildcard && found.size() == 1 && (found[0].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                found.clear();
                if (!pConnection->List(pattern, &found, &nUnread)) return nullptr;
            }
        }
        pConnect->nUnread = nUnread;
        pConnect->bListedByMachine = pConnection->ListedByMachine();
        if (found.empty()) {
            SetError(ERROR_NO_MORE_FILES);
            return nullptr;
        }
        std::shared_ptr<FindHandle> pFind = std::make_shared<FindHandle>(pConnect);
        pFind->entries.swap(found);
        pFind->nNext = 1;
        HINTERNET hFind = Register(pFind, pConnect);
        if (hFind == nullptr) return nullptr;
        if (lpFindFileData != nullptr) *lpFindFileData = pFind->entries[0];
        pConnect->open = pFind;
        return hFind;
    });
}

BOOL InternetFindNextFileA(HINTERNET hFind, LPVOID lpvFindData) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        std::shared_ptr<FindHandle> pFind = Acquire<FindHandle>(hFind, Kind::kFind);
        if (!pFind) return FALSE;
        std::lock_guard<std::mutex> call(pFind->parent->callMutex);
        if (pFind->nNext >= pFind->entries.size()) {
            SetError(ERROR_NO_MORE_FILES);
            return FALSE;
        }
        const WIN32_FIND_DATAA* pEntry = &pFind->entries[pFind->nNext];
        if (lpvFindData != nullptr) memcpy(lpvFindData, pEntry, sizeof(WIN32_FIND_DATAA));
        ++pFind->nNext;
        return TRUE;
    });
}

}  // namespace pelmor_inet
