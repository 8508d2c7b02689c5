// What the two platforms' CDigest share.
#include "frontend/digest.h"

CDigest::CDigest() : m_nAlgorithm(FTP_DIGEST_NONE), m_bFailed(0), m_pState(NULL), m_nCrc(0) {}

CDigest::~CDigest() {
    Drop();
}

void FormatDigestHex(const unsigned char* pBytes, size_t nLength, char* pszHex) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < nLength; ++i) {
        // The high half of the byte goes first: 0x3a at i = 1 puts '3' into pszHex[2] and 'a' into
        // pszHex[3].
        pszHex[2 * i] = kDigits[pBytes[i] >> 4];
        pszHex[2 * i + 1] = kDigits[pBytes[i] & 0x0f];
    }
    pszHex[2 * nLength] = '\0';
}

unsigned CrcBytes(unsigned long nCrc, unsigned char* pBytes) {
    // The shifts run 24, 16, 8, 0, so the order doesn't depend on the machine's own: 0x12345678
    // gives 12 34 56 78.
    for (int i = 0; i < 4; ++i) pBytes[i] = static_cast<unsigned char>(nCrc >> (24 - 8 * i));
    return 4;
}
