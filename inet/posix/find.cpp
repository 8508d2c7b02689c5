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
                   std::vector<WIN32_FIND_DATAA>* pEntries, bool* pbMlsd = nullptr) {
    if (!pConnection->KnowsFeatures()) {
        // FEAT tells whether MLSD (exact sizes, UTC times) is there; a server
        // without FEAT simply gets LIST.
        if (pConnection->Start(Job::kQuote, nullptr, "*FEAT")) pConnection->Finish();
    }
    bool bMlsd = pConnection->OffersMlsd();
    if (pbMlsd != nullptr) *pbMlsd = bMlsd;
    if (!pConnection->Start(Job::kList, directory.c_str(), bMlsd ? "MLSD" : nullptr) ||
        !pConnection->Finish())
        return false;
    std::string listing = pConnection->TakeListing();
    *pEntries = ParseListing(listing.data(), listing.size(), bMlsd, static_cast<long long>(time(nullptr)));
    return true;
}

/// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
long long DaysFromCivil(long long nYear, unsigned nMonth, unsigned nDay) {
    nYear -= nMonth <= 2;
    long long nEra = (nYear >= 0 ? nYear : nYear - 399) / 400;
    unsigned nYearOfEra = static_cast<unsigned>(nYear - nEra * 400);
    unsigned nDayOfYear = (153 * (nMonth + (nMonth > 2 ? -3 : 9)) + 2) / 5 + nDay - 1;
    unsigned nDayOfEra = nYearOfEra * 365 + nYearOfEra / 4 - nYearOfEra / 100 + nDayOfYear;
    return nEra * 146097 + static_cast<long long>(nDayOfEra) - 719468;
}

/// "213 YYYYMMDDHHMMSS[.sss]" (UTC) into seconds since 1970.
bool ParseMdtmReply(const std::string& reply, long long* pnUnix) {
    if (reply.size() < 18 || reply.compare(0, 4, "213 ") != 0) return false;
    int nDigits[14];
    for (int i = 0; i < 14; ++i) {
        char c = reply[4 + static_cast<size_t>(i)];
        if (c < '0' || c > '9') return false;
        nDigits[i] = c - '0';
    }
    auto number = [&](int nFrom, int nCount) {
        int nValue = 0;
        for (int i = nFrom; i < nFrom + nCount; ++i) nValue = nValue * 10 + nDigits[i];
        return nValue;
    };
    int nYear = number(0, 4), nMonth = number(4, 2), nDay = number(6, 2);
    int nHour = number(8, 2), nMinute = number(10, 2), nSecond = number(12, 2);
    if (nMonth < 1 || nMonth > 12 || nDay < 1 || nDay > 31 || nHour > 23 || nMinute > 59 || nSecond > 60)
        return false;
    *pnUnix = DaysFromCivil(nYear, static_cast<unsigned>(nMonth), static_cast<unsigned>(nDay)) * 86400 +
              nHour * 3600 + nMinute * 60 + nSecond;
    return true;
}

/// A LIST line tells the time to the minute at best (to the day for older
/// files); MDTM tells it to the second, in UTC.  Asked only for the entries
/// the caller takes, so a large directory costs no more than it gives.
void RefineTime(Connection* pConnection, const std::string& directory, WIN32_FIND_DATAA* pEntry) {
    if ((pEntry->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return;
    std::string path = directory.empty() ? pEntry->cFileName
                       : directory.back() == '/' ? directory + pEntry->cFileName
                                                 : directory + "/" + pEntry->cFileName;
    if (HasLineBreak(path.c_str())) return;
    std::string command = "*MDTM " + path;
    if (!pConnection->Start(Job::kQuote, nullptr, command.c_str()) || !pConnection->Finish()) return;
    long long nUnix = 0;
    if (!ParseMdtmReply(pConnection->LastReply(), &nUnix)) return;
    FILETIME time = FileTimeFromUnix(nUnix);
    pEntry->ftLastWriteTime = time;
    pEntry->ftCreationTime = time;
    pEntry->ftLastAccessTime = time;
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
    if (HasControlCharacter(lpszSearchFile)) {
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

    bool bMlsd = false;
    std::string listed = directory;
    if (last.empty() || last == "." || last == "*") {
        // A directory (or everything in one).
        if (last == ".") listed = pattern;
        if (!ListDirectory(pConnection, listed, &found, &bMlsd)) return nullptr;
    } else {
        std::vector<WIN32_FIND_DATAA> entries;
        if (!ListDirectory(pConnection, directory, &entries, &bMlsd)) return nullptr;
        bool bWildcard = HasWildcard(last);
        for (const WIN32_FIND_DATAA& entry : entries) {
            if (bWildcard ? WildcardMatch(last.c_str(), entry.cFileName) : last == entry.cFileName)
                found.push_back(entry);
        }
        // A name without wildcards that is a directory means its contents.
        if (!bWildcard && found.size() == 1 && (found[0].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            found.clear();
            listed = pattern;
            if (!ListDirectory(pConnection, pattern, &found, &bMlsd)) return nullptr;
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
    pFind->bRefineTimes = !bMlsd;
    pFind->directory = listed;
    if (pFind->bRefineTimes) RefineTime(pConnection, listed, &pFind->entries[0]);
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
    WIN32_FIND_DATAA* pEntry = &pFind->entries[pFind->nNext];
    if (pFind->bRefineTimes) RefineTime(pFind->pParent->connection.get(), pFind->directory, pEntry);
    if (lpvFindData != nullptr) memcpy(lpvFindData, pEntry, sizeof(WIN32_FIND_DATAA));
    ++pFind->nNext;
    return TRUE;
}

}  // extern "C"
