/*
 * Picks single facts out of FTP commands and reply lines. The functions share no state and work
 * only on their arguments. Text that doesn't fit the expected form yields false, -1 or, for a
 * reply's text, the last line alone.
 */
#include "inet/posix/ftptext.h"

#include <string.h>
#include <strings.h>

#include "inet/replytext.h"

namespace pelmor_inet {
bool IsPassiveReply(long nCode) {
    return nCode == 227 || nCode == 229;
}

bool OffersFeature(const std::vector<std::string>& featLines, const char* pszFeature) {
    size_t nFeature = strlen(pszFeature);
    for (const std::string& line : featLines) {
        // Feature lines are the ones of the reply that begin with a space.
        if (line.size() < 2 || line[0] != ' ') continue;
        size_t nName = line.find(' ', 1);
        if (nName == std::string::npos) nName = line.size();
        // The name starts at index 1, so in " REST STREAM" nName is 5 and the length 4; comparing
        // lengths first keeps a longer name with the same beginning from matching.
        if (nName - 1 == nFeature && strncasecmp(line.c_str() + 1, pszFeature, nFeature) == 0) return true;
    }
    return false;
}

std::string LastReplyText(const std::vector<std::string>& lines, const std::string& lastLine) {
    // Without lastLine at the end of the list, the lines before it can't be tied to it.
    if (lines.empty() || lines.back() != lastLine) return lastLine;
    size_t nFirst = lines.size() - 1;
    while (nFirst > 0) {
        const std::string& line = lines[nFirst - 1];
        // The line that ended the reply before, by the one rule of replies.
        if (pelmor_reply::FinalReplyCode(line.data(), line.size()) != 0) break;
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
    long long nOffset = pelmor_reply::ReadCount(p, pEnd, &pNext);
    // Digits followed by anything else give -1, so "REST 100" yields 100 but "REST 100x" doesn't.
    return nOffset >= 0 && pNext == pEnd ? nOffset : -1;
}

bool NameFromPwdReply(const std::string& reply, std::string* pName) {
    if (reply.compare(0, 4, "257 ") != 0) return false;
    size_t nAt = reply.find('"', 4);
    if (nAt == std::string::npos) return false;
    std::string name;
    for (++nAt; nAt < reply.size(); ++nAt) {
        if (reply[nAt] != '"') {
            name += reply[nAt];
        } else if (nAt + 1 < reply.size() && reply[nAt + 1] == '"') {
            // A doubled quote stands for one inside the name: "a""b" gives a"b.
            name += '"';
            ++nAt;
        } else {
            if (name.empty()) return false;
            // *pName changes only on success.
            pName->swap(name);
            return true;
        }
    }
    return false;
}

}  // namespace pelmor_inet
