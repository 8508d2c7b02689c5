// CDigest's hashes on Windows: the system's cryptography (bcrypt) for the SHA family
// and MD5, ntdll's RtlComputeCrc32 for CRC-32, so the program needs no
// library beyond the system's.
#include <windows.h>
#include <bcrypt.h>

#include <new>

#include "frontend/digest/digest.h"

namespace {

/// ntdll's CRC-32 (the one of zlib and the FTP servers), found at run time:
/// the import libraries do not declare it.
typedef DWORD(WINAPI* CrcProc)(DWORD dwInitial, const BYTE* pData, INT nLength);

CrcProc FindSystemCrc() {
    HMODULE hNtdll = GetModuleHandleA("ntdll.dll");
    return hNtdll != NULL ? reinterpret_cast<CrcProc>(reinterpret_cast<void*>(GetProcAddress(hNtdll, "RtlComputeCrc32")))
                          : NULL;
}

/// Looked up once, not for every block.
CrcProc SystemCrc() {
    static const CrcProc s_pfnCrc = FindSystemCrc();
    return s_pfnCrc;
}

LPCWSTR AlgorithmName(int nAlgorithm) {
    switch (nAlgorithm) {
    case FTP_DIGEST_MD5: return BCRYPT_MD5_ALGORITHM;
    case FTP_DIGEST_SHA1: return BCRYPT_SHA1_ALGORITHM;
    case FTP_DIGEST_SHA256: return BCRYPT_SHA256_ALGORITHM;
    case FTP_DIGEST_SHA512: return BCRYPT_SHA512_ALGORITHM;
    default: return NULL;
    }
}

/// A running bcrypt hash: the provider, the hash and the memory it lives in.
struct CHashState {
    BCRYPT_ALG_HANDLE hAlgorithm;
    BCRYPT_HASH_HANDLE hHash;
    unsigned char* pObject;
    DWORD nValue;
};

void FreeState(CHashState* pState) {
    if (pState->hHash != NULL) BCryptDestroyHash(pState->hHash);
    if (pState->hAlgorithm != NULL) BCryptCloseAlgorithmProvider(pState->hAlgorithm, 0);
    delete[] pState->pObject;
    delete pState;
}

}  // namespace

void* CDigest::BeginHash(int nAlgorithm) {
    LPCWSTR pszName = AlgorithmName(nAlgorithm);
    if (pszName == NULL) return NULL;
    CHashState* pState = new (std::nothrow) CHashState();
    if (pState == NULL) return NULL;
    DWORD nObject = 0;
    DWORD nGot = 0;
    int bReady = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&pState->hAlgorithm, pszName, NULL, 0)) &&
                 BCRYPT_SUCCESS(BCryptGetProperty(pState->hAlgorithm, BCRYPT_OBJECT_LENGTH,
                                                  reinterpret_cast<PUCHAR>(&nObject), sizeof nObject, &nGot, 0)) &&
                 BCRYPT_SUCCESS(BCryptGetProperty(pState->hAlgorithm, BCRYPT_HASH_LENGTH,
                                                  reinterpret_cast<PUCHAR>(&pState->nValue), sizeof pState->nValue,
                                                  &nGot, 0)) &&
                 pState->nValue <= FTP_DIGEST_HEX_BUFFER / 2;
    if (bReady) {
        pState->pObject = new (std::nothrow) unsigned char[nObject > 0 ? nObject : 1];
        bReady = pState->pObject != NULL &&
                 BCRYPT_SUCCESS(BCryptCreateHash(pState->hAlgorithm, &pState->hHash, pState->pObject, nObject,
                                                 NULL, 0, 0));
    }
    if (!bReady) {
        FreeState(pState);
        return NULL;
    }
    return pState;
}

int CDigest::UpdateHash(void* pState, const unsigned char* pBytes, size_t nLength) {
    return BCRYPT_SUCCESS(BCryptHashData(static_cast<CHashState*>(pState)->hHash, const_cast<PUCHAR>(pBytes),
                                         static_cast<ULONG>(nLength), 0))
               ? 1
               : 0;
}

int CDigest::FinishHash(void* pState, unsigned char* pValue, size_t* pnValue) {
    CHashState* pHash = static_cast<CHashState*>(pState);
    if (!BCRYPT_SUCCESS(BCryptFinishHash(pHash->hHash, pValue, pHash->nValue, 0))) return 0;
    *pnValue = pHash->nValue;
    return 1;
}

void CDigest::FreeHash(void* pState) {
    FreeState(static_cast<CHashState*>(pState));
}

int CDigest::HasCrc() {
    return SystemCrc() != NULL ? 1 : 0;
}

unsigned long CDigest::UpdateCrc(unsigned long nCrc, const unsigned char* pBytes, size_t nLength) {
    return SystemCrc()(static_cast<DWORD>(nCrc), pBytes, static_cast<INT>(nLength));
}
