// CDigest's hashes on POSIX: OpenSSL's libcrypto for the SHA family and MD5,
// zlib's crc32 for CRC-32.
#include <openssl/evp.h>
#include <zlib.h>

#include "frontend/digest/digest.h"

// FinishHash lets libcrypto write its value without passing a size, into an array of this many
// bytes in CDigest::Finish.
static_assert(EVP_MAX_MD_SIZE <= FTP_DIGEST_HEX_BUFFER / 2, "a digest's value fits its hex digits");

namespace {

const EVP_MD* MessageDigest(int nAlgorithm) {
    switch (nAlgorithm) {
    case FTP_DIGEST_MD5: return EVP_md5();
    case FTP_DIGEST_SHA1: return EVP_sha1();
    case FTP_DIGEST_SHA256: return EVP_sha256();
    case FTP_DIGEST_SHA512: return EVP_sha512();
    // CRC-32 has no entry because CDigest::Begin sends it to UpdateCrc; any value landing here
    // makes BeginHash yield null.
    default: return NULL;
    }
}

}  // namespace

void* CDigest::BeginHash(int nAlgorithm) {
    const EVP_MD* pMd = MessageDigest(nAlgorithm);
    if (pMd == NULL) return NULL;
    EVP_MD_CTX* pContext = EVP_MD_CTX_new();
    if (pContext == NULL) return NULL;
    if (EVP_DigestInit_ex(pContext, pMd, NULL) != 1) {
        // The caller sees only null and could not free the context itself.
        EVP_MD_CTX_free(pContext);
        return NULL;
    }
    return pContext;
}

int CDigest::UpdateHash(void* pState, const unsigned char* pBytes, size_t nLength) {
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(pState), pBytes, nLength) == 1 ? 1 : 0;
}

int CDigest::FinishHash(void* pState, unsigned char* pValue, size_t* pnValue) {
    unsigned int nValue = 0;
    // libcrypto stores the length as an unsigned int, hence the local instead of the caller's
    // size_t.
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(pState), pValue, &nValue) != 1) return 0;
    *pnValue = nValue;
    return 1;
}

void CDigest::FreeHash(void* pState) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(pState));
}

int CDigest::HasCrc() {
    return 1;
}

unsigned long CDigest::UpdateCrc(unsigned long nCrc, const unsigned char* pBytes, size_t nLength) {
    // The narrowing to uInt loses nothing, since CDigest::Update passes 1 GiB at most.
    return crc32(nCrc, pBytes, static_cast<uInt>(nLength));
}
