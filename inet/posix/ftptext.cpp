#include "inet/posix/ftptext.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "inet/posix/listparse.h"

namespace pelmor_inet {
namespace {

inline bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

/// Digits at p (at least one) up to a limit that no size or offset reaches;
/// *ppEnd is set past them.  -1 when there are none or too many.
long long Number(const char* p, const char* pEnd, const char** ppNext) {
    const long long kLimit = 1LL << 60;
    if (p == pEnd || !IsDigit(*p)) return -1;
    long long nValue = 0;
    while (p != pEnd && IsDigit(*p)) {
        if (nValue > kLimit / 10) return -1;
        nValue = nValue * 10 + (*p - '0');
        ++p;
    }
    *ppNext = p;
    return nValue;
}

size_t WithoutLineEnd(const char* p, size_t n) {
    while (n > 0 && (p[n - 1] == '\n' || p[n - 1] == '\r')) --n;
    return n;
}

}  // namespace

long FinalReplyCode(const char* pLine, size_t nLength) {
    size_t n = WithoutLineEnd(pLine, nLength);
    if (n < 4 || !IsDigit(pLine[0]) || !IsDigit(pLine[1]) || !IsDigit(pLine[2]) || pLine[3] != ' ') return 0;
    return (pLine[0] - '0') * 100 + (pLine[1] - '0') * 10 + (pLine[2] - '0');
}

std::string CleanReplyText(const char* pLine, size_t nLength) {
    size_t n = WithoutLineEnd(pLine, nLength);
    std::string text;
    text.reserve(n < kMaxReplyLine ? n : kMaxReplyLine);
    for (size_t i = 0; i < n && text.size() < kMaxReplyLine; ++i) {
        unsigned char c = static_cast<unsigned char>(pLine[i]);
        if (c < 0x20 || c == 0x7f) {
            text += '?';
        } else if (c == 0xc2 && i + 1 < n && static_cast<unsigned char>(pLine[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(pLine[i + 1]) <= 0x9f) {
            // One C1 character in two bytes: a terminal would act on it.
            text += '?';
            ++i;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

bool IsPassiveReply(long nCode) {
    return nCode == 227 || nCode == 229;
}

long long AnnouncedSize(const std::string& reply) {
    size_t nOpen = reply.rfind('(');
    if (nOpen == std::string::npos) return -1;
    const char* pEnd = reply.data() + reply.size();
    const char* pNext = nullptr;
    long long nSize = Number(reply.data() + nOpen + 1, pEnd, &pNext);
    if (nSize < 0) return -1;
    return static_cast<size_t>(pEnd - pNext) >= 7 && memcmp(pNext, " bytes)", 7) == 0 ? nSize : -1;
}

long long SizeFromReply(const std::string& reply) {
    if (reply.compare(0, 4, "213 ") != 0) return -1;
    const char* pEnd = reply.data() + reply.size();
    const char* pNext = nullptr;
    long long nSize = Number(reply.data() + 4, pEnd, &pNext);
    if (nSize < 0) return -1;
    return pNext == pEnd || *pNext == ' ' ? nSize : -1;
}

bool TimeFromMdtmReply(const std::string& reply, FILETIME* pTime) {
    if (reply.compare(0, 4, "213 ") != 0) return false;
    size_t nEnd = reply.find(' ', 4);
    if (nEnd == std::string::npos) nEnd = reply.size();
    return ParseTimeVal(reply.data() + 4, nEnd - 4, pTime);
}

bool OffersFeature(const std::vector<std::string>& featLines, const char* pszFeature) {
    size_t nFeature = strlen(pszFeature);
    for (const std::string& line : featLines) {
        // Feature lines are the ones of the reply that begin with a space.
        if (line.size() < 2 || line[0] != ' ') continue;
        size_t nName = line.find(' ', 1);
        if (nName == std::string::npos) nName = line.size();
        if (nName - 1 == nFeature && strncasecmp(line.c_str() + 1, pszFeature, nFeature) == 0) return true;
    }
    return false;
}

std::string LastReplyText(const std::vector<std::string>& lines, const std::string& lastLine) {
    if (lines.empty() || lines.back() != lastLine) return lastLine;
    size_t nFirst = lines.size() - 1;
    while (nFirst > 0) {
        const std::string& line = lines[nFirst - 1];
        // A line of three digits and a space (or nothing) ends a reply.
        bool bFinal = line.size() >= 3 && isdigit(static_cast<unsigned char>(line[0])) &&
                      isdigit(static_cast<unsigned char>(line[1])) && isdigit(static_cast<unsigned char>(line[2])) &&
                      (line.size() == 3 || line[3] == ' ');
        if (bFinal) break;
        --nFirst;
    }
    std::string text;
    for (size_t i = nFirst; i < lines.size(); ++i) {
        if (i > nFirst) text += "\r\n";
        text += lines[i];
    }
    return text;
}

long long RestartOffset(const char* pszCommand) {
    if (pszCommand == nullptr || strncasecmp(pszCommand, "REST ", 5) != 0) return -1;
    const char* p = pszCommand + 4;
    while (*p == ' ') ++p;
    const char* pEnd = p + strlen(p);
    const char* pNext = nullptr;
    long long nOffset = Number(p, pEnd, &pNext);
    return nOffset >= 0 && pNext == pEnd ? nOffset : -1;
}

}  // namespace pelmor_inet
