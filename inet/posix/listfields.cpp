// The pieces a listing line is read with (see listfields.h).
#include "inet/posix/listfields.h"

#include <string.h>

namespace pelmor_inet {
namespace listfields {

// Only s is lowered, so a word holding a capital letter never matches.
bool EqualsNoCase(CSpan s, const char* pszWord) {
    size_t n = strlen(pszWord);
    if (s.n != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (Lower(s.p[i]) != pszWord[i]) return false;
    return true;
}

/// All digits, at least one, value at most nMax.
bool ParseUnsigned(CSpan s, unsigned long long nMax, unsigned long long* pValue) {
    if (s.n == 0) return false;
    unsigned long long v = 0;
    for (size_t i = 0; i < s.n; ++i) {
        if (!IsDigit(s.p[i])) return false;
        unsigned d = static_cast<unsigned>(s.p[i] - '0');
        // Tested before the multiply, so v can't pass nMax or wrap: with nMax 255 and v 25, a 6 is
        // refused (249 / 10 is 24) and a 5 is taken.
        if (v > (nMax - d) / 10) return false;
        v = v * 10 + d;
    }
    *pValue = v;
    return true;
}

/// Exactly nDigits decimal digits at p.
bool FixedDigits(const char* p, size_t nDigits, unsigned* pValue) {
    // The caller must have nDigits bytes at p; *pValue stays untouched on failure.
    unsigned v = 0;
    for (size_t i = 0; i < nDigits; ++i) {
        if (!IsDigit(p[i])) return false;
        v = v * 10 + static_cast<unsigned>(p[i] - '0');
    }
    *pValue = v;
    return true;
}

bool IsLeap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(long long y, unsigned m) {
    static const unsigned char kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (m == 2 && IsLeap(y)) ? 29 : kDays[m - 1];
}

bool ValidDate(long long y, unsigned m, unsigned d) {
    // The month is checked first because DaysInMonth indexes its table with m - 1.
    return m >= 1 && m <= 12 && d >= 1 && d <= DaysInMonth(y, m);
}

/// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day falls at the end: January and February belong to
    // the year before.
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is shifted first: -1 gives era -1, not 0.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306,
    // doe 135080; 584388 + 135080 - 719468 is 0.
    return era * 146097 + doe - 719468;
}

/// The Gregorian year of a day count since 1970-01-01.
long long YearFromDays(long long z) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    // Takes the leap days out before dividing by 365; the last term keeps the era's final day,
    // 146096, in year 399 rather than 400.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    // Months 10 and 11 counted from March are January and February, which belong to the next
    // calendar year.
    return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

long long UnixFromCivil(long long y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
    return DaysFromCivil(y, mo, d) * kSecondsPerDay + h * 3600LL + mi * 60LL + s;
}

unsigned long long TicksFromUnix(long long nUnixSeconds) {
    if (nUnixSeconds < -kUnixToFileTimeSeconds) return 0;
    const unsigned long long secs =
        static_cast<unsigned long long>(nUnixSeconds) + static_cast<unsigned long long>(kUnixToFileTimeSeconds);
    // Clamps before the multiplication, which could otherwise overflow.
    if (secs > kMaxTicks / kTicksPerSecond) return kMaxTicks;
    return secs * kTicksPerSecond;
}

void SetTimes(WIN32_FIND_DATAA* pData, unsigned long long nTicks) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(nTicks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(nTicks >> 32);
    pData->ftCreationTime = ft;
    pData->ftLastAccessTime = ft;
    pData->ftLastWriteTime = ft;
}

void SetSize(WIN32_FIND_DATAA* pData, unsigned long long nSize) {
    pData->nFileSizeHigh = static_cast<DWORD>(nSize >> 32);
    pData->nFileSizeLow = static_cast<DWORD>(nSize & 0xFFFFFFFFu);
}

/// Copies the name whole or not at all.
bool SetName(WIN32_FIND_DATAA* pData, const char* p, size_t n) {
    // A NUL inside would cut the name short for readers; kMaxName leaves room for the terminator.
    if (n == 0 || n > kMaxName || memchr(p, '\0', n) != nullptr) return false;
    memcpy(pData->cFileName, p, n);
    pData->cFileName[n] = '\0';
    return true;
}

size_t TrimLineEnd(const char* p, size_t n) {
    while (n > 0 && (p[n - 1] == '\r' || p[n - 1] == '\n')) --n;
    return n;
}

int Fail(WIN32_FIND_DATAA* pData) {
    memset(pData, 0, sizeof *pData);
    return 0;
}

}  // namespace listfields
}  // namespace pelmor_inet
