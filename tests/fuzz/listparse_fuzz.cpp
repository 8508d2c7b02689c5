// libFuzzer target for the directory listing parser.
//
// Feeds the input to both listing modes and to both line parsers, once with a
// fixed "now" and once with a "now" taken from the input's first eight bytes,
// and checks the promises every record keeps.  A broken promise aborts, which
// libFuzzer reports as a finding just like a sanitizer error.
#include "inet/posix/listparse.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

// 2026-12-22 01:40:00 UTC.
constexpr long long kFixedNow = 1797903600;

void Check(bool bCondition) {
    if (!bCondition) abort();
}

unsigned long long Ticks(const FILETIME& ft) {
    return (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

void CheckRecord(const WIN32_FIND_DATAA& d, size_t nInput) {
    const size_t nName = strnlen(d.cFileName, sizeof d.cFileName);
    Check(nName > 0 && nName < sizeof d.cFileName && nName < nInput);
    Check(d.dwFileAttributes == FILE_ATTRIBUTE_DIRECTORY || d.dwFileAttributes == FILE_ATTRIBUTE_NORMAL ||
          d.dwFileAttributes == FILE_ATTRIBUTE_REPARSE_POINT);
    if (d.dwFileAttributes == FILE_ATTRIBUTE_DIRECTORY) Check(d.nFileSizeHigh == 0 && d.nFileSizeLow == 0);
    Check(d.nFileSizeHigh <= 0x7FFFFFFFu);
    Check(Ticks(d.ftLastWriteTime) == Ticks(d.ftCreationTime));
    Check(Ticks(d.ftLastWriteTime) == Ticks(d.ftLastAccessTime));
    Check(Ticks(d.ftLastWriteTime) <= 0x7FFFFFFFFFFFFFFFULL);
    Check(d.dwReserved0 == 0 && d.dwReserved1 == 0);
    for (size_t i = nName; i < sizeof d.cFileName; ++i) Check(d.cFileName[i] == 0);
    for (char c : d.cAlternateFileName) Check(c == 0);
}

void CheckListing(const std::vector<WIN32_FIND_DATAA>& list, size_t nInput) {
    for (const WIN32_FIND_DATAA& d : list) {
        CheckRecord(d, nInput);
        Check(strcmp(d.cFileName, ".") != 0 && strcmp(d.cFileName, "..") != 0);
    }
}

void CheckLine(int nResult, const WIN32_FIND_DATAA& d, size_t nInput) {
    Check(nResult == 0 || nResult == 1);
    if (nResult) {
        CheckRecord(d, nInput);
    } else {
        static const WIN32_FIND_DATAA kZero = {};
        Check(memcmp(&d, &kZero, sizeof d) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    // A private copy of exactly nSize bytes, so that AddressSanitizer sees any
    // read past the end (libFuzzer's own buffer is also exact, but be sure).
    std::vector<char> text(pData, pData + nSize);
    const char* p = text.data();

    CheckListing(pelmor_inet::ParseListing(p, nSize, false, kFixedNow), nSize);
    CheckListing(pelmor_inet::ParseListing(p, nSize, true, kFixedNow), nSize);

    WIN32_FIND_DATAA d;
    memset(&d, 0x5A, sizeof d);
    CheckLine(pelmor_inet::ParseListLine(p, nSize, kFixedNow, &d), d, nSize);
    memset(&d, 0x5A, sizeof d);
    CheckLine(pelmor_inet::ParseMlsdLine(p, nSize, &d), d, nSize);

    if (nSize >= 8) {
        long long nNow;
        memcpy(&nNow, p, sizeof nNow);
        CheckListing(pelmor_inet::ParseListing(p + 8, nSize - 8, false, nNow), nSize - 8);
        memset(&d, 0x5A, sizeof d);
        CheckLine(pelmor_inet::ParseListLine(p + 8, nSize - 8, nNow, &d), d, nSize - 8);
        (void)pelmor_inet::FileTimeFromUnix(nNow);
    }
    return 0;
}
