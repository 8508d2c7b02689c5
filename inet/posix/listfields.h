// The pieces a listing line is read with: spans of the line, bounded
// numbers, the proleptic Gregorian calendar, and the setters that fill a
// WIN32_FIND_DATAA record.  Shared by the parsers of listparse.cpp; none of
// them reads past the length it is given.
#ifndef PELMOR_INET_POSIX_LISTFIELDS_H
#define PELMOR_INET_POSIX_LISTFIELDS_H

#include <stddef.h>

#include "inet/inet.h"

namespace pelmor_inet {
namespace listfields {

constexpr long long kUnixToFileTimeSeconds = 11644473600LL;  // 1601-01-01 .. 1970-01-01
constexpr unsigned long long kTicksPerSecond = 10000000ULL;
// FileTimeToSystemTime refuses anything with the top bit set.
constexpr unsigned long long kMaxTicks = 0x7FFFFFFFFFFFFFFFULL;
// Sizes are signed 64-bit on the platform; anything larger is not a size.
constexpr unsigned long long kMaxSize = 0x7FFFFFFFFFFFFFFFULL;
constexpr long long kSecondsPerDay = 86400;
constexpr size_t kMaxName = MAX_PATH - 1;

/// A piece of the line: start and length, never owning.
struct CSpan {
    const char* p;
    size_t n;
};

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

/// s equals the lower-case word, letters compared without case.
bool EqualsNoCase(CSpan s, const char* pszWord);
/// All digits, at least one, value at most nMax.
bool ParseUnsigned(CSpan s, unsigned long long nMax, unsigned long long* pValue);
/// Exactly nDigits decimal digits at p.
bool FixedDigits(const char* p, size_t nDigits, unsigned* pValue);

bool IsLeap(long long y);
unsigned DaysInMonth(long long y, unsigned m);
bool ValidDate(long long y, unsigned m, unsigned d);
/// Days since 1970-01-01 of a proleptic Gregorian date.
long long DaysFromCivil(long long y, unsigned m, unsigned d);
/// The Gregorian year of a day count since 1970-01-01.
long long YearFromDays(long long z);
long long UnixFromCivil(long long y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s);
/// Seconds since 1970 to FILETIME ticks: 0 before 1601, clamped past kMaxTicks.
unsigned long long TicksFromUnix(long long nUnixSeconds);

/// The record's three times, its size, its name (whole or not at all:
/// false for an empty name, one holding a NUL, or one too long).
void SetTimes(WIN32_FIND_DATAA* pData, unsigned long long nTicks);
void SetSize(WIN32_FIND_DATAA* pData, unsigned long long nSize);
bool SetName(WIN32_FIND_DATAA* pData, const char* p, size_t n);

/// The length of the line without its trailing CR and LF characters.
size_t TrimLineEnd(const char* p, size_t n);
/// Zeroes the record; yields 0, the result of a line that is no entry.
int Fail(WIN32_FIND_DATAA* pData);

}  // namespace listfields
}  // namespace pelmor_inet

#endif  // PELMOR_INET_POSIX_LISTFIELDS_H
