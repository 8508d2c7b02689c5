// The reading of the digest replies: FEAT's list, HASH's and the X
// commands' answers, and each algorithm's names.
#include "session/digestreply.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "inet/replytext.h"

namespace {

/// Reads nLength hex digits at pszText, lower-cased into pszHex; yields 0
/// unless there are exactly that many, followed by the end or a space.
int ReadHexValue(const char* pszText, int nLength, char* pszHex, const char** ppszAfter) {
    int i = 0;
    for (; isxdigit(static_cast<unsigned char>(pszText[i])); ++i) {
        // Checked before the write, so a run longer than nLength is refused and pszHex needs
        // nLength + 1 bytes at most, the zero included.
        if (i >= nLength) return 0;
        pszHex[i] = static_cast<char>(tolower(static_cast<unsigned char>(pszText[i])));
    }
    // Too few digits fail here, as does other text directly after the value. pszHex may then hold
    // digits without a closing zero.
    if (i != nLength || (pszText[i] != '\0' && pszText[i] != ' ')) return 0;
    pszHex[i] = '\0';
    *ppszAfter = pszText + i;
    return 1;
}

}  // namespace

namespace pelmor_session {

// The rows must stay in the order of the FTP_DIGEST_* values, which index them directly. The first
// row's names are null, so loops over the names start at FTP_DIGEST_CRC32.
const CDigestKind kDigestKinds[FTP_DIGEST_LAST + 1] = {
    {NULL, NULL, 0},
    {"CRC32", "XCRC", 8},
    {"MD5", "XMD5", 32},
    {"SHA-1", "XSHA1", 40},
    {"SHA-256", "XSHA256", 64},
    {"SHA-512", "XSHA512", 128},
};

int IsKnownDigest(int nAlgorithm) {
    return nAlgorithm > FTP_DIGEST_NONE && nAlgorithm <= FTP_DIGEST_LAST;
}

int DigestByHashName(const char* pszName, size_t nLength) {
    for (int n = FTP_DIGEST_CRC32; n <= FTP_DIGEST_LAST; ++n) {
        const char* pszKnown = kDigestKinds[n].pszHashName;
        // pszName points into a longer reply and has no zero at its end, so the lengths are
        // compared first; that also keeps "SHA-1" from matching "SHA-12".
        if (strlen(pszKnown) == nLength && strncasecmp(pszKnown, pszName, nLength) == 0) return n;
    }
    return FTP_DIGEST_NONE;
}

// Bits and flags are only added to the outputs, never cleared, so the caller sets them to zero
// first, as LearnDigests does. When this yields 0, LearnDigests goes on to ask for each feature
// singly.
int ReadDigestFeatures(const char* pszReply, int* pnHash, int* pnX, int* pbRange, int* pnCurrent) {
    int bFeatureLines = 0;
    for (const char* pszLine = pszReply; *pszLine != '\0';) {
        size_t nLine = strcspn(pszLine, "\r\n");
        const char* pszEnd = pszLine + nLine;
        // Feature lines begin with a space; the first and last carry the code.
        if (*pszLine == ' ') {
            bFeatureLines = 1;
            const char* p = pszLine + strspn(pszLine, " ");
            size_t nName = strcspn(p, " \r\n");
            if (nName == 4 && strncasecmp(p, "HASH", 4) == 0) {
                p += 4;
                while (p < pszEnd && *p == ' ') ++p;
                while (p < pszEnd) {
                    size_t nItem = strcspn(p, ";\r\n");
                    if (p + nItem > pszEnd) nItem = static_cast<size_t>(pszEnd - p);
                    // The "*" is not part of the name: for "HASH MD5;SHA-256*" the second item is
                    // 8 characters long, but 7 are looked up, and SHA-256 becomes the present
                    // choice.
                    int bCurrent = nItem > 0 && p[nItem - 1] == '*';
                    int nAlgorithm = DigestByHashName(p, bCurrent ? nItem - 1 : nItem);
                    if (nAlgorithm != FTP_DIGEST_NONE) {
                        *pnHash |= 1 << nAlgorithm;
                        if (bCurrent) *pnCurrent = nAlgorithm;
                    }
                    p += nItem;
                    if (p < pszEnd && *p == ';') ++p;
                }
            } else if (nName == 4 && strncasecmp(p, "RANG", 4) == 0) {
                *pbRange = 1;
            } else {
                for (int n = FTP_DIGEST_CRC32; n <= FTP_DIGEST_LAST; ++n) {
                    const char* pszCommand = kDigestKinds[n].pszXCommand;
                    // One bit for each algorithm, at the place of its FTP_DIGEST_* value, the same
                    // layout as in *pnHash.
                    if (strlen(pszCommand) == nName && strncasecmp(p, pszCommand, nName) == 0) *pnX |= 1 << n;
                }
            }
        }
        pszLine = pszEnd + strspn(pszEnd, "\r\n");
    }
    return bFeatureLines;
}

int ReadHashReply(const char* pszLine, int nAlgorithm, const char* pszRemote, long long nStart, long long nEnd,
                  char* pszHex) {
    // A final reply code needs at least four characters, so pszLine + 4 is still inside the text
    // or at its closing zero.
    if (pelmor_reply::FinalReplyCode(pszLine, strlen(pszLine)) != 213) return 0;
    const char* p = pszLine + 4;
    size_t nName = strcspn(p, " ");
    if (DigestByHashName(p, nName) != nAlgorithm || p[nName] != ' ') return 0;
    p += nName + 1;
    const char* pszLineEnd = p + strlen(p);
    const char* pszEnd = NULL;
    long long nFirst = pelmor_reply::ReadCount(p, pszLineEnd, &pszEnd);
    // The sign is tested first because ReadCount leaves pszEnd unset when it fails.
    if (nFirst < 0 || nFirst != nStart || *pszEnd != '-') return 0;
    long long nLast = pelmor_reply::ReadCount(pszEnd + 1, pszLineEnd, &pszEnd);
    if (nLast < 0 || *pszEnd != ' ') return 0;
    // For a file of 100 bytes asked for from 0, both "0-99" and "0-100" pass. For an empty one
    // only "0-0" does.
    if (nEnd >= 0 && nLast != nEnd && !(nEnd > nStart && nLast == nEnd - 1)) return 0;
    // The digits are written before the name is compared, so pszHex can be filled although the
    // result is 0; GetFileDigest and GetRangeDigest empty it then.
    if (!ReadHexValue(pszEnd + 1, kDigestKinds[nAlgorithm].nHexLength, pszHex, &pszEnd)) return 0;
    // The name is the rest of the line, exactly the one asked for.
    return *pszEnd == ' ' && strcmp(pszEnd + 1, pszRemote) == 0 ? 1 : 0;
}

// The code itself is not checked here: AskDigest calls this only after a 213.
int HashReplyAlgorithm(const char* pszLine) {
    if (strlen(pszLine) < 4) return FTP_DIGEST_NONE;
    const char* p = pszLine + 4;
    return DigestByHashName(p, strcspn(p, " "));
}

int ReadXReply(const char* pszLine, int nAlgorithm, const char* pszRemote, char* pszHex) {
    int nCode = pelmor_reply::FinalReplyCode(pszLine, strlen(pszLine));
    if (nCode < 200 || nCode >= 300) return 0;
    const char* pszAfter = NULL;
    if (!ReadHexValue(pszLine + 4, kDigestKinds[nAlgorithm].nHexLength, pszHex, &pszAfter)) return 0;
    // A bare value is accepted without a name to compare; once a space follows it, the whole rest
    // must equal pszRemote, case included.
    return *pszAfter == '\0' || strcmp(pszAfter + 1, pszRemote) == 0 ? 1 : 0;
}

}  // namespace pelmor_session

using pelmor_session::IsKnownDigest;
using pelmor_session::kDigestKinds;

const char* FtpDigestName(int nAlgorithm) {
    // The check comes before the table is indexed, so a number outside the known range yields
    // null.
    return IsKnownDigest(nAlgorithm) ? kDigestKinds[nAlgorithm].pszHashName : NULL;
}

int FtpDigestHexLength(int nAlgorithm) {
    return IsKnownDigest(nAlgorithm) ? kDigestKinds[nAlgorithm].nHexLength : 0;
}
