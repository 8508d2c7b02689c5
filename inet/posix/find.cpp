// Directory searches.  The pattern is a directory, a file name, or a name
// with the wildcards * and ? in its last part.  The server's own globbing
// differs from one server to the next, so we list the directory and match
// the last part ourselves.
#include <string.h>
#include <time.h>

#include <string>

#include "inet/posix/internal.h"
#include "inet/posix/listparse.h"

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

/// Lists one directory ("" for the current one) into entries.
bool ListDirectory(Connection* pConnection, const std::string& directory,
                   std::vector<WIN32_FIND_DATAA>* pEntries) {
    if (!pConnection->KnowsFeatures()) {
        // FEAT tells whether MLSD (exact sizes, UTC times) is there; a server
        // without FEAT simply gets LIST.
        if (pConnection->Start(Job::kFeatures, nullptr)) pConnection->Finish();
    }
    bool bMlsd = pConnection->OffersMlsd();
    if (!pConnection->Start(Job::kList, directory.c_str(), bMlsd ? "MLSD" : nullptr) ||
        !pConnection->Finish())
        return false;
    std::string listing = pConnection->TakeListing();
    *pEntries = ParseListing(listing.data(), listing.size(), bMlsd, static_cast<long long>(time(nullptr)));
    return true;
}

}  // namespace
}  // namespace pelmor_inet

using namespace pelmor_inet;

extern "C" {

HINTERNET FtpFindFirstFileA(HINTERNET hConnect, LPCSTR lpszSearchFile, LPWIN32_FIND_DATAA lpFindFileData,
                            DWORD dwFlags, DWORD_PTR dwContext) {
    (void)dwFlags;
    (void)dwContext;
    ConnectHandle* pConnect = static_cast<ConnectHandle*>(Lookup(hConnect, Kind::kConnect));
    if (pConnect == nullptr) return nullptr;
    if (HasLineBreak(lpszSearchFile)) {
        SetError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (pConnect->pChild != nullptr) {
        SetError(ERROR_FTP_TRANSFER_IN_PROGRESS);
        return nullptr;
    }
    Connection* pConnection = pConnect->connection.get();
    SetResponse(std::string());

    std::string pattern = lpszSearchFile != nullptr ? lpszSearchFile : "";
    std::vector<WIN32_FIND_DATAA> found;
    size_t nSlash = pattern.rfind('/');
    std::string directory = nSlash == std::string::npos ? std::string() : pattern.substr(0, nSlash);
    std::string last = nSlash == std::string::npos ? pattern : pattern.substr(nSlash + 1);
    if (nSlash == 0) directory = "/";

    if (last.empty() || last == "." || last == "*") {
        // A directory (or everything in one).
        std::string listed = last == "." ? pattern : directory;
        if (!ListDirectory(pConnection, listed, &found)) return nullptr;
    } else {
        std::vector<WIN32_FIND_DATAA> entries;
        if (!ListDirectory(pConnection, directory, &entries)) return nullptr;
        bool bWildcard = HasWildcard(last);
        for (const WIN32_FIND_DATAA& entry : entries) {
            if (bWildcard ? WildcardMatch(last.c_str(), entry.cFileName) : last == entry.cFileName)
                found.push_back(entry);
        }
        // A name without wildcards that is a directory means its contents.
        if (!bWildcard && found.size() == 1 && (found[0].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            found.clear();
            if (!ListDirectory(pConnection, pattern, &found)) return nullptr;
        }
    }
    if (found.empty()) {
        SetError(ERROR_NO_MORE_FILES);
        return nullptr;
    }
    FindHandle* pFind = new FindHandle();
    pFind->pParent = pConnect;
    pFind->entries.swap(found);
    pFind->nNext = 1;
    if (lpFindFileData != nullptr) *lpFindFileData = pFind->entries[0];
    pConnect->pChild = pFind;
    return Register(pFind);
}

BOOL InternetFindNextFileA(HINTERNET hFind, LPVOID lpvFindData) {
    FindHandle* pFind = static_cast<FindHandle*>(Lookup(hFind, Kind::kFind));
    if (pFind == nullptr) return FALSE;
    if (pFind->nNext >= pFind->entries.size()) {
        SetError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    if (lpvFindData != nullptr) {
        memcpy(lpvFindData, &pFind->entries[pFind->nNext], sizeof(WIN32_FIND_DATAA));
    }
    ++pFind->nNext;
    return TRUE;
}

}  // extern "C"
