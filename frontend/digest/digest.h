// The digest of a file's bytes, computed as they are written, by the
// platform's own cryptography: OpenSSL's libcrypto and zlib's crc32 on
// POSIX (digest_posix.cpp), the system's bcrypt and ntdll on Windows
// (digest_win32.cpp).  The algorithms are the session's FTP_DIGEST_*.
//
// CDigest is one running digest on the caller's thread.  CDigestFeed puts
// one beside the writes of a transfer: blocks are gathered and handed to a
// thread of its own, so that hashing a large file costs the writer little
// more than a copy.
#ifndef PELMOR_FRONTEND_DIGEST_H
#define PELMOR_FRONTEND_DIGEST_H

#include <stddef.h>

#include "session/ftpsession.h"

class CDigest {
public:
    CDigest();
    ~CDigest();

    /// Starts a digest by nAlgorithm (FTP_DIGEST_*), dropping any running
    /// one.  Yields 0 when the platform cannot compute it.
    int Begin(int nAlgorithm);

    /// Adds nLength bytes.  Yields 0 when the library failed; the digest
    /// then cannot be finished.
    int Update(const void* pBytes, size_t nLength);

    /// Ends the digest: its value as lower-case hex digits into pszHex
    /// (FTP_DIGEST_HEX_BUFFER bytes).  Yields 0 when none was begun or an
    /// update failed.
    int Finish(char* pszHex);

private:
    CDigest(const CDigest&);
    CDigest& operator=(const CDigest&);

    /// Releases the platform's state.
    void Drop();

    // The platform's half (digest_posix.cpp, digest_win32.cpp).
    /// A hash by nAlgorithm (any but CRC-32) begun, or null when the platform
    /// cannot compute it.
    static void* BeginHash(int nAlgorithm);
    /// Adds nLength bytes (1 GiB at most); yields 0 when the library failed.
    static int UpdateHash(void* pState, const unsigned char* pBytes, size_t nLength);
    /// The hash's value into pValue (FTP_DIGEST_HEX_BUFFER / 2 bytes) and its
    /// length into *pnValue; yields 0 when the library failed.
    static int FinishHash(void* pState, unsigned char* pValue, size_t* pnValue);
    static void FreeHash(void* pState);
    /// Yields 1 when the platform computes CRC-32.
    static int HasCrc();
    /// The CRC-32 nCrc runs into, given nLength more bytes (1 GiB at most).
    static unsigned long UpdateCrc(unsigned long nCrc, const unsigned char* pBytes, size_t nLength);

    int m_nAlgorithm;     // FTP_DIGEST_NONE when none runs
    int m_bFailed;
    void* m_pState;       // the platform's hash object, or null (CRC-32)
    unsigned long m_nCrc; // the running CRC-32
};

/// The names the command line gives the algorithms (-i<algorithm>):
/// "sha512", "sha256", "sha1", "md5", "crc32".
const char* DigestOptionName(int nAlgorithm);

/// The algorithm pszName names, in either case; FTP_DIGEST_NONE for none.
int DigestFromOptionName(const char* pszName);

/// Writes the hex digits of nLength bytes into pszHex, lower case.
void FormatDigestHex(const unsigned char* pBytes, size_t nLength, char* pszHex);

/// A CRC-32's four bytes, the most significant first as the servers write
/// it; yields 4.
unsigned CrcBytes(unsigned long nCrc, unsigned char* pBytes);

class CDigestThread;

/// A digest beside the writes: Add copies each block into a gathering
/// buffer; each full buffer goes to a thread of the feed's own, started
/// with the first one, while the next fills.  A small file never starts it.
class CDigestFeed {
public:
    CDigestFeed();
    ~CDigestFeed();

    /// Starts over with nAlgorithm.  Yields 0 when it cannot be computed or
    /// there is no memory for its buffers.
    int Begin(int nAlgorithm);

    /// Adds nLength bytes; yields 0 once the digest has failed.
    int Add(const void* pBytes, size_t nLength);

    /// Waits for the thread and finishes the digest into pszHex.
    int Finish(char* pszHex);

    /// Stops without a value (the thread, if any, is joined).
    void Cancel();

    long long Bytes() const { return m_nBytes; }

private:
    CDigestFeed(const CDigestFeed&);
    CDigestFeed& operator=(const CDigestFeed&);

    /// Hands the gathered bytes on: to the thread, or at the end straight
    /// to the digest when no thread was needed.
    int Hand(int bLast);

    int m_nAlgorithm;
    int m_bFailed;
    long long m_nBytes;
    unsigned char* m_pGather;  // the buffer being filled
    size_t m_nGathered;
    CDigestThread* m_pThread;  // null until the first full buffer
    CDigest m_digest;          // used on this thread only while m_pThread is null
};

/// -i alone asks for the strongest digest the server offers.
const int kDigestStrongest = -1;

#endif  // PELMOR_FRONTEND_DIGEST_H
