#include "inet/replytext.h"

#include <string.h>

namespace pelmor_reply {
namespace {

inline bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

inline bool IsLineEnd(char c) {
    return c == '\n' || c == '\r';
}

/// The code at p if it begins with three digits, the first 1 to 5; else 0.
int LeadingCode(const char* p, size_t n) {
    // The length is tested first, so p[0] to p[2] are read only when they exist.
    if (n < 3 || p[0] < '1' || p[0] > '5' || !IsDigit(p[1]) || !IsDigit(p[2])) return 0;
    return (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
}

size_t WithoutLineEnd(const char* p, size_t n) {
    while (n > 0 && IsLineEnd(p[n - 1])) --n;
    return n;
}

/// Yields 1 when the nName bytes at pszName occur in the line [pLine, pEnd)
/// around all of [pFrom, pTo): the text there is part of a name.
int WithinName(const char* pLine, const char* pEnd, const char* pFrom, const char* pTo, const char* pszName,
               size_t nName) {
    if (nName == 0 || static_cast<size_t>(pTo - pFrom) > nName) return 0;
    const char* pStart = static_cast<size_t>(pTo - pLine) >= nName ? pTo - nName : pLine;
    for (const char* p = pStart; p <= pFrom && static_cast<size_t>(pEnd - p) >= nName; ++p) {
        if (memcmp(p, pszName, nName) == 0) return 1;
    }
    return 0;
}

/// The last "(N bytes)" of the line [p, pEnd) that is not part of the name
/// pszName (null for none) where the line echoes it, whole or its last part
/// after a "/": a name may hold a count of its own.  -1 when there is none.
long long LastByteCount(const char* p, const char* pEnd, const char* pszName) {
    static const char kBytes[] = " bytes)";
    const size_t nBytes = sizeof kBytes - 1;
    const char* pszBase = pszName != nullptr ? strrchr(pszName, '/') : nullptr;
    pszBase = pszBase != nullptr ? pszBase + 1 : pszName;
    size_t nName = pszName != nullptr ? strlen(pszName) : 0;
    size_t nBase = pszBase != nullptr ? strlen(pszBase) : 0;
    long long nSize = -1;
    for (const char* pLine = p; p != pEnd; ++p) {
        if (*p != '(') continue;
        const char* pNext = nullptr;
        long long nValue = ReadCount(p + 1, pEnd, &pNext);
        if (nValue < 0 || static_cast<size_t>(pEnd - pNext) < nBytes || memcmp(pNext, kBytes, nBytes) != 0) continue;
        const char* pAfter = pNext + nBytes;
        if (WithinName(pLine, pEnd, p, pAfter, pszName, nName) || WithinName(pLine, pEnd, p, pAfter, pszBase, nBase))
            continue;
        nSize = nValue;
    }
    return nSize;
}

}  // namespace

long long ReadCount(const char* p, const char* pEnd, const char** ppNext) {
    const long long kLimit = 1LL << 60;
    if (p == pEnd || !IsDigit(*p)) return -1;
    long long nValue = 0;
    while (p != pEnd && IsDigit(*p)) {
        // Tested before the multiplication, so the next step cannot overflow a long long however
        // many digits follow.
        if (nValue > kLimit / 10) return -1;
        nValue = nValue * 10 + (*p - '0');
        ++p;
    }
    *ppNext = p;
    return nValue;
}

int ReplyCode(const char* pLine, size_t nLength) {
    size_t n = WithoutLineEnd(pLine, nLength);
    int nCode = LeadingCode(pLine, n);
    if (nCode == 0 || (n > 3 && pLine[3] != ' ' && pLine[3] != '-')) return 0;
    return nCode;
}

int FinalReplyCode(const char* pLine, size_t nLength) {
    size_t n = WithoutLineEnd(pLine, nLength);
    return n >= 4 && pLine[3] == ' ' ? LeadingCode(pLine, n) : 0;
}

size_t LastLineOffset(const char* pText, size_t nLength) {
    size_t nLine = 0;
    // Only a break followed by other text starts a line: "213-a\r\n213 b\r\n" yields 7. Writing i
    // + 1 < nLength also keeps an empty text from wrapping the unsigned length.
    for (size_t i = 0; i + 1 < nLength; ++i) {
        if (IsLineEnd(pText[i]) && !IsLineEnd(pText[i + 1])) nLine = i + 1;
    }
    return nLine;
}

int ResponseCode(const char* pText, size_t nLength) {
    size_t nLine = LastLineOffset(pText, nLength);
    return ReplyCode(pText + nLine, nLength - nLine);
}

long long AnnouncedSize(const char* pText, size_t nLength, const char* pszName) {
    long long nSize = -1;
    const char* pEnd = pText + nLength;
    const char* pLine = pText;
    while (pLine != pEnd) {
        const char* pLineEnd = pLine;
        while (pLineEnd != pEnd && !IsLineEnd(*pLineEnd)) ++pLineEnd;
        int nCode = ReplyCode(pLine, static_cast<size_t>(pLineEnd - pLine));
        if (nCode >= 100 && nCode < 200) {
            long long nValue = LastByteCount(pLine, pLineEnd, pszName);
            if (nValue >= 0) nSize = nValue;
        }
        pLine = pLineEnd;
        while (pLine != pEnd && IsLineEnd(*pLine)) ++pLine;
    }
    return nSize;
}

long long SizeFromReply(const char* pText, size_t nLength) {
    size_t nLine = LastLineOffset(pText, nLength);
    const char* pLine = pText + nLine;
    const char* pEnd = pLine + WithoutLineEnd(pLine, nLength - nLine);
    if (FinalReplyCode(pLine, static_cast<size_t>(pEnd - pLine)) != 213) return -1;
    const char* pNext = nullptr;
    // A code of 213 implies at least four characters, so pLine + 4 is at most pEnd; "213 " alone
    // fails in ReadCount.
    long long nSize = ReadCount(pLine + 4, pEnd, &pNext);
    if (nSize < 0) return -1;
    // Digits that run into other text, as in "213 12x", are refused rather than cut to 12.
    return pNext == pEnd || *pNext == ' ' ? nSize : -1;
}

size_t ShowableText(const char* pText, size_t nLength, char* pOut, size_t nOut) {
    if (nOut == 0) return 0;
    size_t n = WithoutLineEnd(pText, nLength);
    size_t nShown = 0;
    // One byte stays reserved for the zero. Each round reads c and cNext before it writes one
    // byte, and nShown never passes i, so working in place is possible.
    for (size_t i = 0; i < n && nShown + 1 < nOut; ++i) {
        unsigned char c = static_cast<unsigned char>(pText[i]);
        unsigned char cNext = i + 1 < n ? static_cast<unsigned char>(pText[i + 1]) : 0;
        if (c == '\n' || (c == '\r' && cNext == '\n')) {
            // A break between two lines of the reply stays one.
            pOut[nShown++] = static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            pOut[nShown++] = '?';
        } else if (c == 0xc2 && cNext >= 0x80 && cNext <= 0x9f) {
            // One C1 character in two bytes: a terminal would act on it.
            pOut[nShown++] = '?';
            ++i;
        } else {
            pOut[nShown++] = static_cast<char>(c);
        }
    }
    // A cut between a CR and its LF leaves no line end at the end either.
    while (nShown > 0 && IsLineEnd(pOut[nShown - 1])) --nShown;
    pOut[nShown] = '\0';
    return nShown;
}

}  // namespace pelmor_reply
