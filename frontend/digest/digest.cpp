// CDigest's steps, over the platform's hashes (digest_posix.cpp,
// digest_win32.cpp), and what else the two platforms share.
#include "frontend/digest/digest.h"

#include <ctype.h>
#include <string.h>

namespace {

// Indexed by the FTP_DIGEST_* value, so the order must follow those constants. The names must stay
// lower case, as DigestFromOptionName lowers only the typed side.
const char* const kOptionNames[FTP_DIGEST_LAST + 1] = {NULL, "crc32", "md5", "sha1", "sha256", "sha512"};

}  // namespace

const char* DigestOptionName(int nAlgorithm) {
    return nAlgorithm > FTP_DIGEST_NONE && nAlgorithm <= FTP_DIGEST_LAST ? kOptionNames[nAlgorithm] : NULL;
}

int DigestFromOptionName(const char* pszName) {
    for (int n = FTP_DIGEST_CRC32; n <= FTP_DIGEST_LAST; ++n) {
        const char* pszKnown = kOptionNames[n];
        size_t i = 0;
        while (pszKnown[i] != '\0' && tolower(static_cast<unsigned char>(pszName[i])) == pszKnown[i]) ++i;
        // Both strings must end together: "sha" stops at the '1' of "sha1", and "sha1x" still has
        // its 'x' left, so neither matches.
        if (pszKnown[i] == '\0' && pszName[i] == '\0') return n;
    }
    return FTP_DIGEST_NONE;
}

CDigest::CDigest() : m_nAlgorithm(FTP_DIGEST_NONE), m_bFailed(0), m_pState(NULL), m_nCrc(0) {}

CDigest::~CDigest() {
    Drop();
}

void CDigest::Drop() {
    if (m_pState != NULL) FreeHash(m_pState);
    // Nulled because Drop runs again from Begin, Finish and the destructor, and a second call must
    // not free the same state.
    m_pState = NULL;
    m_nAlgorithm = FTP_DIGEST_NONE;
}

int CDigest::Begin(int nAlgorithm) {
    Drop();
    m_bFailed = 0;
    if (nAlgorithm == FTP_DIGEST_CRC32) {
        if (!HasCrc()) return 0;
        m_nCrc = 0;
    } else {
        m_pState = BeginHash(nAlgorithm);
        if (m_pState == NULL) return 0;
    }
    // Set only once the start succeeded: after a failed Begin the algorithm is still
    // FTP_DIGEST_NONE, so Update and Finish yield 0.
    m_nAlgorithm = nAlgorithm;
    return 1;
}

int CDigest::Update(const void* pBytes, size_t nLength) {
    if (m_nAlgorithm == FTP_DIGEST_NONE || m_bFailed) return 0;
    // The libraries take lengths of their own width: a long block goes in
    // parts.
    const size_t kMaxPart = 0x40000000u;
    const unsigned char* p = static_cast<const unsigned char*>(pBytes);
    while (nLength > 0 && !m_bFailed) {
        // 2.5 GiB goes in as parts of 1, 1 and 0.5 GiB.
        size_t nPart = nLength > kMaxPart ? kMaxPart : nLength;
        if (m_nAlgorithm == FTP_DIGEST_CRC32) {
            m_nCrc = UpdateCrc(m_nCrc, p, nPart);
        } else if (!UpdateHash(m_pState, p, nPart)) {
            // This sticks until the next Begin: the loop ends, later updates are refused and
            // Finish yields no value.
            m_bFailed = 1;
        }
        p += nPart;
        nLength -= nPart;
    }
    return m_bFailed ? 0 : 1;
}

int CDigest::Finish(char* pszHex) {
    // Emptied first, so that the caller holds a valid empty string on every failing path.
    pszHex[0] = '\0';
    if (m_nAlgorithm == FTP_DIGEST_NONE || m_bFailed) {
        Drop();
        return 0;
    }
    unsigned char aValue[FTP_DIGEST_HEX_BUFFER / 2];
    size_t nValue = 0;
    int bDone = 1;
    if (m_nAlgorithm == FTP_DIGEST_CRC32) {
        nValue = CrcBytes(m_nCrc, aValue);
    } else {
        bDone = FinishHash(m_pState, aValue, &nValue);
    }
    if (bDone) FormatDigestHex(aValue, nValue, pszHex);
    // The digest is used up whether or not it succeeded; another Finish yields 0 until Begin is
    // called again.
    Drop();
    return bDone ? 1 : 0;
}

void FormatDigestHex(const unsigned char* pBytes, size_t nLength, char* pszHex) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < nLength; ++i) {
        pszHex[2 * i] = kDigits[pBytes[i] >> 4];
        pszHex[2 * i + 1] = kDigits[pBytes[i] & 0x0f];
    }
    pszHex[2 * nLength] = '\0';
}

unsigned CrcBytes(unsigned long nCrc, unsigned char* pBytes) {
    for (int i = 0; i < 4; ++i) pBytes[i] = static_cast<unsigned char>(nCrc >> (24 - 8 * i));
    return 4;
}
