// CDigest on Windows: the system's cryptography (bcrypt) for the SHA family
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

void CDigest::Drop() {
    if (m_pState != NULL) FreeState(static_cast<CHashState*>(m_pState));
    m_pState = NULL;
    m_nAlgorithm = FTP_DIGEST_NONE;
}

int CDigest::Begin(int nAlgorithm) {
    Drop();
    m_bFailed = 0;
    if (nAlgorithm == FTP_DIGEST_CRC32) {
        if (SystemCrc() == NULL) return 0;
        m_nCrc = 0;
        m_nAlgorithm = nAlgorithm;
        return 1;
    }
    LPCWSTR pszName = AlgorithmName(nAlgorithm);
    if (pszName == NULL) return 0;
    CHashState* pState = new (std::nothrow) CHashState();
    if (pState == NULL) return 0;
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
        return 0;
    }
    m_pState = pState;
    m_nAlgorithm = nAlgorithm;
    return 1;
}

int CDigest::Update(const void* pBytes, size_t nLength) {
    if (m_nAlgorithm == FTP_DIGEST_NONE || m_bFailed) return 0;
    const BYTE* p = static_cast<const BYTE*>(pBytes);
    CrcProc pfnCrc = m_nAlgorithm == FTP_DIGEST_CRC32 ? SystemCrc() : NULL;
    while (nLength > 0 && !m_bFailed) {
        ULONG nPart = nLength > 0x40000000u ? 0x40000000u : static_cast<ULONG>(nLength);
        if (pfnCrc != NULL) {
            m_nCrc = pfnCrc(static_cast<DWORD>(m_nCrc), p, static_cast<INT>(nPart));
        } else if (m_nAlgorithm == FTP_DIGEST_CRC32 ||
                   !BCRYPT_SUCCESS(BCryptHashData(static_cast<CHashState*>(m_pState)->hHash, const_cast<PUCHAR>(p),
                                                  nPart, 0))) {
            m_bFailed = 1;
        }
        p += nPart;
        nLength -= nPart;
    }
    return m_bFailed ? 0 : 1;
}

int CDigest::Finish(char* pszHex) {
    pszHex[0] = '\0';
    if (m_nAlgorithm == FTP_DIGEST_NONE || m_bFailed) {
        Drop();
        return 0;
    }
    unsigned char aValue[FTP_DIGEST_HEX_BUFFER / 2];
    DWORD nValue = 0;
    int bDone = 1;
    if (m_nAlgorithm == FTP_DIGEST_CRC32) {
        nValue = CrcBytes(m_nCrc, aValue);
    } else {
        CHashState* pState = static_cast<CHashState*>(m_pState);
        nValue = pState->nValue;
        bDone = BCRYPT_SUCCESS(BCryptFinishHash(pState->hHash, aValue, nValue, 0));
    }
    if (bDone) FormatDigestHex(aValue, nValue, pszHex);
    Drop();
    return bDone ? 1 : 0;
}
