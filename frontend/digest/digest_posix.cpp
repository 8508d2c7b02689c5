// CDigest on POSIX: OpenSSL's libcrypto for the SHA family and MD5, zlib's
// crc32 for CRC-32.
#include <openssl/evp.h>
#include <zlib.h>

#include "frontend/digest/digest.h"

namespace {

const EVP_MD* MessageDigest(int nAlgorithm) {
    switch (nAlgorithm) {
    case FTP_DIGEST_MD5: return EVP_md5();
    case FTP_DIGEST_SHA1: return EVP_sha1();
    case FTP_DIGEST_SHA256: return EVP_sha256();
    case FTP_DIGEST_SHA512: return EVP_sha512();
    default: return NULL;
    }
}

}  // namespace

void CDigest::Drop() {
    if (m_pState != NULL) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_pState));
    m_pState = NULL;
    m_nAlgorithm = FTP_DIGEST_NONE;
}

int CDigest::Begin(int nAlgorithm) {
    Drop();
    m_bFailed = 0;
    if (nAlgorithm == FTP_DIGEST_CRC32) {
        m_nCrc = crc32(0L, Z_NULL, 0);
        m_nAlgorithm = nAlgorithm;
        return 1;
    }
    const EVP_MD* pMd = MessageDigest(nAlgorithm);
    if (pMd == NULL) return 0;
    EVP_MD_CTX* pContext = EVP_MD_CTX_new();
    if (pContext == NULL) return 0;
    if (EVP_DigestInit_ex(pContext, pMd, NULL) != 1) {
        EVP_MD_CTX_free(pContext);
        return 0;
    }
    m_pState = pContext;
    m_nAlgorithm = nAlgorithm;
    return 1;
}

int CDigest::Update(const void* pBytes, size_t nLength) {
    if (m_nAlgorithm == FTP_DIGEST_NONE || m_bFailed) return 0;
    if (m_nAlgorithm == FTP_DIGEST_CRC32) {
        // zlib takes a length of its own width; a long block goes in parts.
        const Bytef* p = static_cast<const Bytef*>(pBytes);
        while (nLength > 0) {
            uInt nPart = nLength > 0x40000000u ? 0x40000000u : static_cast<uInt>(nLength);
            m_nCrc = crc32(m_nCrc, p, nPart);
            p += nPart;
            nLength -= nPart;
        }
        return 1;
    }
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_pState), pBytes, nLength) != 1) m_bFailed = 1;
    return m_bFailed ? 0 : 1;
}

int CDigest::Finish(char* pszHex) {
    pszHex[0] = '\0';
    if (m_nAlgorithm == FTP_DIGEST_NONE || m_bFailed) {
        Drop();
        return 0;
    }
    unsigned char aValue[EVP_MAX_MD_SIZE];
    unsigned int nValue = 0;
    int bDone = 1;
    if (m_nAlgorithm == FTP_DIGEST_CRC32) {
        nValue = CrcBytes(m_nCrc, aValue);
    } else {
        bDone = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_pState), aValue, &nValue) == 1;
    }
    if (bDone) FormatDigestHex(aValue, nValue, pszHex);
    Drop();
    return bDone ? 1 : 0;
}
