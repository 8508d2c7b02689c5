// Directory listing parser: MLSD facts, Unix `ls -l` and DOS/Windows LIST lines.
//
// The text comes from the server and is not trusted.  Every scan is bounded by
// the length given, numbers are checked for overflow before they are formed,
// dates are checked against the calendar, and nothing is allocated per line.
#include "inet/posix/listparse.h"

#include <string.h>

#include "inet/posix/listfields.h"

namespace pelmor_inet {

using namespace listfields;

namespace {

// ---------------------------------------------------------------------------
// MLSD / MLST

/// "YYYYMMDDHHMMSS[.s...]", UTC, to ticks.  Fractions finer than 100 ns are dropped.
bool ParseMlsdTime(CSpan s, unsigned long long* pTicks) {
    if (s.n < 14) return false;
    unsigned y, mo, d, h, mi, sec;
    if (!FixedDigits(s.p, 4, &y) || !FixedDigits(s.p + 4, 2, &mo) || !FixedDigits(s.p + 6, 2, &d) ||
        !FixedDigits(s.p + 8, 2, &h) || !FixedDigits(s.p + 10, 2, &mi) || !FixedDigits(s.p + 12, 2, &sec))
        return false;
    // A leap second (60) is allowed and rolls over into the next minute.
    if (!ValidDate(y, mo, d) || h > 23 || mi > 59 || sec > 60) return false;
    unsigned long long frac = 0;
    if (s.n > 14) {
        if (s.p[14] != '.' || s.n == 15) return false;
        unsigned long long scale = kTicksPerSecond;
        for (size_t i = 15; i < s.n; ++i) {
            if (!IsDigit(s.p[i])) return false;
            scale /= 10;
            frac += static_cast<unsigned long long>(s.p[i] - '0') * scale;
        }
    }
    unsigned long long ticks = TicksFromUnix(UnixFromCivil(y, mo, d, h, mi, sec));
    if (ticks != 0) ticks += frac;
    *pTicks = ticks;
    return true;
}

enum EFactType { kTypeNone, kTypeFile, kTypeDir, kTypeLink, kTypeSkip };

/// What the facts say, before they are known to be well formed.
struct CFacts {
    EFactType eType = kTypeNone;
    unsigned long long nSize = 0;
    unsigned long long nTicks = 0;
};

/// "OS.unix=symlink", "OS.unix=slink:<target>": a symbolic link.
bool IsLinkType(CSpan value) {
    static const char kPrefix[] = "os.unix=";
    const size_t nPrefix = sizeof kPrefix - 1;
    if (value.n <= nPrefix || !EqualsNoCase({value.p, nPrefix}, kPrefix)) return false;
    CSpan rest = {value.p + nPrefix, value.n - nPrefix};
    if (EqualsNoCase(rest, "symlink")) return true;
    return rest.n >= 5 && EqualsNoCase({rest.p, 5}, "slink") && (rest.n == 5 || rest.p[5] == ':');
}

/// "fact=value;fact=value;" (every fact ended by ';').  Unknown facts are ignored.
bool ParseFacts(CSpan s, CFacts* pFacts) {
    if (s.n == 0 || s.p[s.n - 1] != ';') return false;
    size_t i = 0;
    while (i < s.n) {
        const char* pEnd = static_cast<const char*>(memchr(s.p + i, ';', s.n - i));
        const size_t end = static_cast<size_t>(pEnd - s.p);  // there is always a ';' at s.n - 1
        CSpan fact = {s.p + i, end - i};
        i = end + 1;
        const char* pEq = static_cast<const char*>(memchr(fact.p, '=', fact.n));
        if (pEq == nullptr || pEq == fact.p) return false;
        CSpan name = {fact.p, static_cast<size_t>(pEq - fact.p)};
        CSpan value = {pEq + 1, fact.n - name.n - 1};
        if (EqualsNoCase(name, "type")) {
            if (value.n == 0) return false;
            if (EqualsNoCase(value, "cdir") || EqualsNoCase(value, "pdir"))
                pFacts->eType = kTypeSkip;
            else if (EqualsNoCase(value, "dir"))
                pFacts->eType = kTypeDir;
            else if (IsLinkType(value))
                pFacts->eType = kTypeLink;
            else
                pFacts->eType = kTypeFile;  // file, devices
        } else if (EqualsNoCase(name, "size")) {
            if (!ParseUnsigned(value, kMaxSize, &pFacts->nSize)) return false;
        } else if (EqualsNoCase(name, "modify")) {
            if (!ParseMlsdTime(value, &pFacts->nTicks)) return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// LIST

/// Pieces of a line looked at for its date: room for an owner and a group
/// of many words each (Windows servers name groups such as "Domain Users").
constexpr size_t kMaxTokens = 64;

/// Splits the head of a line at runs of spaces, keeping at most nMax pieces.
size_t Tokenize(const char* p, size_t n, CSpan* pTokens, size_t nMax) {
    size_t count = 0;
    size_t i = 0;
    while (count < nMax) {
        while (i < n && p[i] == ' ') ++i;
        if (i == n) break;
        size_t start = i;
        while (i < n && p[i] != ' ') ++i;
        pTokens[count++] = {p + start, i - start};
    }
    return count;
}

unsigned MonthFromName(CSpan s) {
    static const char* const kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
    if (s.n != 3) return 0;
    for (unsigned m = 0; m < 12; ++m)
        if (EqualsNoCase(s, kMonths[m])) return m + 1;
    return 0;
}

/// "H:MM" or "HH:MM", 24-hour.
bool ParseClock(CSpan s, unsigned* pHour, unsigned* pMinute) {
    if (s.n != 4 && s.n != 5) return false;
    const size_t nHour = s.n - 3;
    if (s.p[nHour] != ':') return false;
    return FixedDigits(s.p, nHour, pHour) && FixedDigits(s.p + nHour + 1, 2, pMinute) && *pHour <= 23 &&
           *pMinute <= 59;
}

/// ls's permission column: a type letter and nine permission letters, perhaps an ACL or
/// security-context mark after them, and after a mark perhaps the link count with no space
/// between ("drwxr-x---+1464", when the count fills its column).
bool IsUnixMode(CSpan s) {
    if (s.n < 10) return false;
    if (strchr("-dlcbpsD", s.p[0]) == nullptr || s.p[0] == '\0') return false;
    for (size_t i = 1; i < 10; ++i)
        if (s.p[i] == '\0' || strchr("-rwxsStTlL", s.p[i]) == nullptr) return false;
    if (s.n == 10) return true;
    if (s.p[10] != '+' && s.p[10] != '@' && s.p[10] != '.') return false;
    unsigned long long nLinks;
    return s.n == 11 || ParseUnsigned({s.p + 11, s.n - 11}, 0xFFFFFFFFu, &nLinks);
}

/// "YYYY-MM-DD", as ls --time-style=long-iso writes a date (the calendar is checked later).
bool ParseIsoDate(CSpan s, unsigned* pYear, unsigned* pMonth, unsigned* pDay) {
    return s.n == 10 && s.p[4] == '-' && s.p[7] == '-' && FixedDigits(s.p, 4, pYear) &&
           FixedDigits(s.p + 5, 2, pMonth) && FixedDigits(s.p + 8, 2, pDay);
}

/// "1," of a device's "1, 3".
bool IsDeviceMajor(CSpan s) {
    unsigned long long v;
    return s.n >= 2 && s.p[s.n - 1] == ',' && ParseUnsigned({s.p, s.n - 1}, 0xFFFFFFFFu, &v);
}

/// "1,3" written as one piece.
bool IsDeviceNumbers(CSpan s) {
    const char* pComma = static_cast<const char*>(memchr(s.p, ',', s.n));
    if (pComma == nullptr) return false;
    unsigned long long v;
    const size_t nMajor = static_cast<size_t>(pComma - s.p);
    return ParseUnsigned({s.p, nMajor}, 0xFFFFFFFFu, &v) &&
           ParseUnsigned({pComma + 1, s.n - nMajor - 1}, 0xFFFFFFFFu, &v);
}

/// The year of a time-of-day date: the latest one that puts it no more than a day after now.
/// For every line ls writes that is the year within the six months before now.
bool InferYear(unsigned nMonth, unsigned nDay, unsigned nHour, unsigned nMinute, long long nNowUnix,
               long long* pYear) {
    // Keep now inside years 1601..9999 so that nothing below can overflow.
    const long long kMinNow = DaysFromCivil(1601, 1, 1) * kSecondsPerDay;
    const long long kMaxNow = DaysFromCivil(9999, 12, 31) * kSecondsPerDay;
    if (nNowUnix < kMinNow) nNowUnix = kMinNow;
    if (nNowUnix > kMaxNow) nNowUnix = kMaxNow;
    long long nDays = nNowUnix / kSecondsPerDay;
    if (nNowUnix % kSecondsPerDay < 0) --nDays;
    const long long nNowYear = YearFromDays(nDays);
    // Feb 29 may lie up to eight years back (2096 -> 2104).
    for (long long y = nNowYear + 1; y >= nNowYear - 8; --y) {
        if (!ValidDate(y, nMonth, nDay)) continue;
        if (UnixFromCivil(y, nMonth, nDay, nHour, nMinute, 0) <= nNowUnix + kSecondsPerDay) {
            *pYear = y;
            return true;
        }
    }
    return false;
}

int ParseUnixLine(const char* p, size_t n, long long nNowUnix, WIN32_FIND_DATAA* pData) {
    CSpan tok[kMaxTokens];
    const size_t count = Tokenize(p, n, tok, kMaxTokens);
    if (count < 6 || !IsUnixMode(tok[0])) return 0;
    const char cType = tok[0].p[0];
    const bool bDevice = cType == 'c' || cType == 'b';

    // The date is found by its shape rather than by column number, because the
    // group column may be missing and devices show two numbers for the size.
    // The leftmost date wins: a month name followed by a day and a time or
    // year, or a long-ISO date and time ("2005-04-08 11:22").
    for (size_t i = 3; i + 1 < count; ++i) {
        unsigned nYear = 0, nMonth = 0, nDay = 0, nHour = 0, nMinute = 0;
        bool bClock = false;  // a time of day: the year is inferred
        CSpan last;
        if (ParseIsoDate(tok[i], &nYear, &nMonth, &nDay) && ParseClock(tok[i + 1], &nHour, &nMinute)) {
            last = tok[i + 1];
        } else {
            if (i + 2 >= count) continue;
            nMonth = MonthFromName(tok[i]);
            if (nMonth == 0) continue;
            unsigned long long nDayOfMonth;
            if (!ParseUnsigned(tok[i + 1], 31, &nDayOfMonth) || nDayOfMonth == 0) continue;
            nDay = static_cast<unsigned>(nDayOfMonth);
            last = tok[i + 2];
            bClock = ParseClock(last, &nHour, &nMinute);
            if (!bClock && !(last.n == 4 && FixedDigits(last.p, 4, &nYear))) continue;
        }

        unsigned long long nSize = 0;
        const CSpan size = tok[i - 1];
        if (bDevice && (IsDeviceNumbers(size) ||
                        (IsDeviceMajor(tok[i - 2]) && ParseUnsigned(size, 0xFFFFFFFFu, &nSize)))) {
            nSize = 0;
        } else if (!ParseUnsigned(size, kMaxSize, &nSize)) {
            // All digits but too large: the line is broken, not merely shaped differently.
            bool bDigits = size.n > 0;
            for (size_t k = 0; k < size.n; ++k) bDigits = bDigits && IsDigit(size.p[k]);
            if (bDigits) return 0;
            continue;
        }

        long long y = nYear;
        if (bClock) {
            if (!InferYear(nMonth, nDay, nHour, nMinute, nNowUnix, &y)) return 0;
        } else if (!ValidDate(y, nMonth, nDay)) {
            return 0;
        }

        // The name follows the one space after the date; more spaces belong to it.
        const size_t nNameStart = static_cast<size_t>(last.p + last.n - p) + 1;
        if (nNameStart >= n) return 0;
        const char* pName = p + nNameStart;
        size_t nName = n - nNameStart;
        if (cType == 'l') {
            for (size_t k = 0; k + 4 <= nName; ++k) {
                if (memcmp(pName + k, " -> ", 4) == 0) {
                    nName = k;
                    break;
                }
            }
        }
        if (!SetName(pData, pName, nName)) return 0;
        if (cType == 'd') {
            pData->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        } else if (cType == 'l') {
            pData->dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
            SetSize(pData, nSize);
        } else {
            pData->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
            SetSize(pData, nSize);
        }
        SetTimes(pData, TicksFromUnix(UnixFromCivil(y, nMonth, nDay, nHour, nMinute, 0)));
        return 1;
    }
    return 0;
}

/// "MM-DD-YY" or "MM-DD-YYYY"; two-digit years below 70 are 20xx.
bool ParseDosDate(CSpan s, long long* pYear, unsigned* pMonth, unsigned* pDay) {
    if ((s.n != 8 && s.n != 10) || s.p[2] != '-' || s.p[5] != '-') return false;
    unsigned y;
    if (!FixedDigits(s.p, 2, pMonth) || !FixedDigits(s.p + 3, 2, pDay) || !FixedDigits(s.p + 6, s.n - 6, &y))
        return false;
    if (s.n == 8) y += y < 70 ? 2000 : 1900;
    *pYear = y;
    return ValidDate(y, *pMonth, *pDay);
}

/// "HH:MMAM", "HH:MMPM" (12-hour: 12:xxAM is just after midnight, 12:xxPM just after noon) or "HH:MM".
bool ParseDosClock(CSpan s, unsigned* pHour, unsigned* pMinute) {
    if (s.n == 7) {
        const char c0 = Lower(s.p[5]);
        if ((c0 != 'a' && c0 != 'p') || Lower(s.p[6]) != 'm') return false;
        if (!ParseClock({s.p, 5}, pHour, pMinute) || *pHour == 0 || *pHour > 12) return false;
        *pHour = *pHour % 12 + (c0 == 'p' ? 12 : 0);
        return true;
    }
    return s.n == 5 && ParseClock(s, pHour, pMinute);
}

int ParseDosLine(const char* p, size_t n, WIN32_FIND_DATAA* pData) {
    // Date, time, and the size or <DIR>; the name is the rest of the line.
    CSpan tok[3];
    if (Tokenize(p, n, tok, 3) < 3) return 0;
    long long y;
    unsigned mo, d, h, mi;
    if (!ParseDosDate(tok[0], &y, &mo, &d) || !ParseDosClock(tok[1], &h, &mi)) return 0;

    size_t nNameStart = static_cast<size_t>(tok[2].p + tok[2].n - p);
    unsigned long long nSize = 0;
    const bool bDir = tok[2].n == 5 && memcmp(tok[2].p, "<DIR>", 5) == 0;
    if (bDir) {
        // The <DIR> column is padded to the size column's width.
        while (nNameStart < n && p[nNameStart] == ' ') ++nNameStart;
    } else {
        if (!ParseUnsigned(tok[2], kMaxSize, &nSize)) return 0;
        ++nNameStart;  // the size is right-aligned and followed by one space
    }
    if (nNameStart >= n) return 0;
    if (!SetName(pData, p + nNameStart, n - nNameStart)) return 0;
    if (bDir) {
        pData->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    } else {
        pData->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
        SetSize(pData, nSize);
    }
    SetTimes(pData, TicksFromUnix(UnixFromCivil(y, mo, d, h, mi, 0)));
    return 1;
}

bool IsDotName(const char* pszName) {
    return pszName[0] == '.' && (pszName[1] == '\0' || (pszName[1] == '.' && pszName[2] == '\0'));
}

}  // namespace

FILETIME FileTimeFromUnix(long long nUnixSeconds) {
    const unsigned long long ticks = TicksFromUnix(nUnixSeconds);
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

namespace {

/// ParseMlsdLine; *pbNone is set when the line is known to carry no entry (a
/// cdir or pdir entry) rather than being one that could not be read.
int MlsdLine(const char* pszLine, size_t nLength, WIN32_FIND_DATAA* pData, bool* pbNone) {
    memset(pData, 0, sizeof *pData);
    if (pszLine == nullptr) return 0;
    const size_t n = TrimLineEnd(pszLine, nLength);
    if (n == 0) return 0;

    CFacts facts;
    CSpan name;
    const char* pSpace = static_cast<const char*>(memchr(pszLine, ' ', n));
    if (pSpace == nullptr) return 0;
    if (pSpace == pszLine) {
        // MLST puts one space before the facts; a fact-less MLSD entry is " name".
        const char* pSecond = n > 1 ? static_cast<const char*>(memchr(pszLine + 1, ' ', n - 1)) : nullptr;
        CFacts mlst;
        if (pSecond != nullptr && ParseFacts({pszLine + 1, static_cast<size_t>(pSecond - pszLine - 1)}, &mlst)) {
            facts = mlst;
            name = {pSecond + 1, static_cast<size_t>(pszLine + n - pSecond - 1)};
        } else {
            name = {pszLine + 1, n - 1};
        }
    } else {
        if (!ParseFacts({pszLine, static_cast<size_t>(pSpace - pszLine)}, &facts)) return Fail(pData);
        name = {pSpace + 1, static_cast<size_t>(pszLine + n - pSpace - 1)};
    }
    if (facts.eType == kTypeSkip) {
        *pbNone = true;
        return Fail(pData);
    }
    if (!SetName(pData, name.p, name.n)) return Fail(pData);
    if (facts.eType == kTypeDir) {
        pData->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    } else if (facts.eType == kTypeLink) {
        pData->dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
        SetSize(pData, facts.nSize);
    } else {
        pData->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
        SetSize(pData, facts.nSize);
    }
    SetTimes(pData, facts.nTicks);
    return 1;
}

/// Nothing but spaces and tabs.
bool IsBlank(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != ' ' && p[i] != '\t' && p[i] != '\r') return false;
    return true;
}

/// ls's "total N" line, which heads a LIST reply.
bool IsTotalLine(const char* p, size_t n) {
    CSpan tok[3];
    unsigned long long nBlocks;
    return Tokenize(p, n, tok, 3) == 2 && EqualsNoCase(tok[0], "total") &&
           ParseUnsigned(tok[1], ~0ULL, &nBlocks);
}

}  // namespace

int ParseMlsdLine(const char* pszLine, size_t nLength, WIN32_FIND_DATAA* pData) {
    bool bNone = false;
    return MlsdLine(pszLine, nLength, pData, &bNone);
}

int ParseListLine(const char* pszLine, size_t nLength, long long nNowUnix, WIN32_FIND_DATAA* pData) {
    memset(pData, 0, sizeof *pData);
    if (pszLine == nullptr) return 0;
    const size_t n = TrimLineEnd(pszLine, nLength);
    if (n == 0) return 0;
    const int ok = IsDigit(pszLine[0]) ? ParseDosLine(pszLine, n, pData) : ParseUnixLine(pszLine, n, nNowUnix, pData);
    return ok ? 1 : Fail(pData);
}

std::vector<WIN32_FIND_DATAA> ParseListing(const char* pText, size_t nLength, bool bMlsd, long long nNowUnix,
                                           size_t* pnUnread) {
    std::vector<WIN32_FIND_DATAA> entries;
    size_t nUnread = 0;
    if (pnUnread != nullptr) *pnUnread = 0;
    if (pText == nullptr) return entries;
    // One reservation instead of a series of copies; the bound keeps a reply of
    // empty or tiny lines from reserving far more than real entries would need.
    size_t nLines = 1;
    for (const char* q = pText; (q = static_cast<const char*>(memchr(q, '\n', pText + nLength - q))) != nullptr; ++q)
        ++nLines;
    const size_t nMinEntryLine = 24;
    entries.reserve(nLines < nLength / nMinEntryLine + 1 ? nLines : nLength / nMinEntryLine + 1);
    WIN32_FIND_DATAA data;
    size_t i = 0;
    while (i < nLength) {
        const char* pEnd = static_cast<const char*>(memchr(pText + i, '\n', nLength - i));
        const size_t end = pEnd ? static_cast<size_t>(pEnd - pText) : nLength;
        const char* pLine = pText + i;
        const size_t n = end - i;
        i = pEnd ? end + 1 : nLength;
        if (n == 0) continue;
        bool bNone = false;
        const int ok = bMlsd ? MlsdLine(pLine, n, &data, &bNone) : ParseListLine(pLine, n, nNowUnix, &data);
        if (ok) {
            if (!IsDotName(data.cFileName)) entries.push_back(data);
        } else if (!bNone && !IsBlank(pLine, n) && (bMlsd || !IsTotalLine(pLine, TrimLineEnd(pLine, n)))) {
            ++nUnread;
        }
    }
    if (pnUnread != nullptr) *pnUnread = nUnread;
    return entries;
}

}  // namespace pelmor_inet
