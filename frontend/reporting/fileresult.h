// What the retrieval of one file ended with, and the observers that see
// its data on the way to the output.
#ifndef PELMOR_FRONTEND_FILERESULT_H
#define PELMOR_FRONTEND_FILERESULT_H

#include <stddef.h>
#include <stdio.h>

#include "session/ftpsession.h"

/// How the retrieval of one file ended.
enum EFileStatus {
    kFileRetrieved,     // the whole file arrived and is in place
    kFileUpToDate,      // -c: the output had the remote file's size and time
    kFileFailed,        // the transfer failed (the reason is in m_szReason)
    kFileNotOpened,     // the output could not be opened
    kFileNotWritten,    // the output could not be written or put in place
    kFileRefused,       // an observer refused the data (m_szReason says why)
    kFileSkipped        // not retrieved, and no failure: a link on the server
};

/// What was checked of a file that arrived (bits of CFileResult::m_fChecked).
enum {
    kCheckedConfirmed = 1,  // the server confirmed it and the size held
    kCheckedOverlap = 2,    // a resume compared the data sent again
    kCheckedFacts = 4,      // -c: size and time compared with the output
    kCheckedDigest = 8      // -i: its digest equals the server's
};

/// The result of the retrieval of one entry: returned by RetrieveOne, used
/// by the lists and main.
struct CFileResult {
    CFileResult()
        : m_nStatus(kFileFailed), m_nBytes(0), m_nReceived(0), m_nKeptBefore(0), m_nAttempts(0), m_nRecoveries(0),
          m_nFault(0), m_nConnections(0), m_nRanges(0), m_bMayPass(0), m_fChecked(0), m_nDigest(FTP_DIGEST_NONE), m_bDigestDiffered(0) {
        m_szReason[0] = '\0';
        m_szDigest[0] = '\0';
    }

    /// The file is where it was asked for, whole.
    int Complete() const { return m_nStatus == kFileRetrieved || m_nStatus == kFileUpToDate; }
    /// Sets the status and the reason (null: the reason stays).
    void Fail(EFileStatus nStatus, const char* pszReason);

    EFileStatus m_nStatus;
    long long m_nBytes;       // bytes the output holds from this file as it ends
    long long m_nReceived;    // bytes of the file that arrived, every attempt's
    long long m_nKeptBefore;  // of m_nBytes, kept by an earlier run (-c)
    int m_nAttempts;          // transfers begun
    int m_nRecoveries;        // of them, after a fault (-r, -c)
    int m_nFault;             // the session's FTP_FAULT_* of the last attempt
    int m_nConnections;       // fetched in ranges (-j): the connections used, else 0
    int m_nRanges;            // and the ranges it took
    int m_bMayPass;           // a failure that may pass: a later run may succeed
    unsigned m_fChecked;      // kChecked* bits
    int m_nDigest;            // -i: the FTP_DIGEST_* checked, or none
    char m_szDigest[FTP_DIGEST_HEX_BUFFER];  // its value, in hex
    int m_bDigestDiffered;    // -i: the file's digest differed from the server's
    char m_szReason[640];     // why it failed: the session's last error line,
                              // or the command's own (a digest's holds two values)
};

/// Sees the data of one retrieval on its way to the output, and its end.
/// An observer is added for a file by AttachObservers (observers.cpp), and
/// sees only bytes the output took, in file order.
class CRetrievalObserver {
public:
    virtual ~CRetrievalObserver() {}
    /// Before anything of the file is fetched or opened.  Yields 0 to refuse
    /// the file (pResult->Fail(kFileRefused, ...) tells why).
    virtual int OnPrepare(CFileResult* /*pResult*/) { return 1; }
    /// -c: the output pszShown, open as pLocal (for reading), has the size
    /// nSize and the time of the remote file, and is to be kept as up to
    /// date.  Yields 1 when it may be (pResult may hold what proved it), 0
    /// when it proved not to be the file (it is then fetched; the observer
    /// said so), -1 when that could not be told: pResult tells why, its line
    /// printed but for a failure that may pass (kFileFailed), which the
    /// caller may meet by asking again over a new logon.
    virtual int OnKept(FILE* /*pLocal*/, long long /*nSize*/, const char* /*pszShown*/, CFileResult* /*pResult*/) {
        return 1;
    }
    /// The retrieval starts; the output already holds nKept bytes of the
    /// file (-c: kept by an earlier run, readable in pKept from its start),
    /// which no OnBlock gives.  Yields 0 when those bytes proved not to be
    /// the file's start: the file is then fetched from byte 0 (OnRestart).
    virtual int OnBegin(long long /*nKept*/, FILE* /*pKept*/) { return 1; }
    /// nLength bytes written at nOffset of the file (kept data of an earlier
    /// run or attempt is not given again: nOffset then starts past it).
    virtual void OnBlock(const void* /*pBlock*/, size_t /*nLength*/, long long /*nOffset*/) {}
    /// The output was emptied: the data comes again from byte 0.
    virtual void OnRestart() {}
    /// Every byte has arrived; the output is not in place yet.  Yields 0 to
    /// refuse the file (pResult->Fail(kFileRefused, ...) tells why), or to
    /// fail it for a reason that may pass (kFileFailed, its line not printed:
    /// the caller may call again over a new logon, or prints it).
    virtual int OnComplete(CFileResult* /*pResult*/) { return 1; }
    /// The retrieval ended; the result is final.
    virtual void OnResult(const CFileResult& /*result*/) {}
};

#endif  // PELMOR_FRONTEND_FILERESULT_H
