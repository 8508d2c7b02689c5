// What the two platforms' CDigest share.
#include "frontend/digest/digest.h"

#include <ctype.h>
#include <string.h>

namespace {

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
        if (pszKnown[i] == '\0' && pszName[i] == '\0') return n;
    }
    return FTP_DIGEST_NONE;
}

CDigest::CDigest() : m_nAlgorithm(FTP_DIGEST_NONE), m_bFailed(0), m_pState(NULL), m_nCrc(0) {}

CDigest::~CDigest() {
    Drop();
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
