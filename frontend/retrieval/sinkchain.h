// The one way a retrieved file's data goes to its output, a file or
// standard output alike: the session's blocks pass the resume check (what
// is kept already is passed over, its last bytes compared), then the
// writer, then the tail kept for the next resume, then the observers.
#ifndef PELMOR_FRONTEND_SINKCHAIN_H
#define PELMOR_FRONTEND_SINKCHAIN_H

#include <stdio.h>

#include "frontend/reporting/fileresult.h"

/// How much of what is kept is asked for again and compared on a resume.
const long long kOverlap = 64 * 1024;

class CSinkChain {
public:
    CSinkChain();
    ~CSinkChain();

    /// The data goes to pStream.  bKeepsTail: the output cannot be read
    /// back (standard output, a device, a pipe), so the chain keeps the
    /// first and the last kOverlap bytes written in memory.
    void Begin(FILE* pStream, int bKeepsTail);
    /// Takes pObserver (owned from now on); yields 0 when no more fit.
    int Add(CRetrievalObserver* pObserver);

    /// Makes room for the overlap of a resume; 0 when memory ran out.
    int AllocateTail();
    /// The output already holds nKept bytes (-c: an earlier run's).
    void SetKept(long long nKept) { m_nKept = nKept; }
    /// Reads the first and the last kOverlap bytes kept back from the
    /// output file, and leaves the stream at its end.
    int ReadTail();
    /// The size of the file the kept bytes belong to (-1: not known), and
    /// where the session puts the size it is told for the running attempt
    /// (GetFileFrom's pnSize; null for none).  On a resume nothing past
    /// nSize is taken (TooLong), nor anything once the session was told
    /// another size (Changed); from byte 0 more is taken, and Grew says so.
    void SetSize(long long nSize, const long long* pnTold) {
        m_nSize = nSize;
        m_pnTold = pnTold;
    }
    /// The whole file's size as the running attempt knows it: told by the
    /// session, else the one the kept bytes belong to; -1 when not known.
    long long ToldSize() const { return m_pnTold != NULL && *m_pnTold >= 0 ? *m_pnTold : m_nSize; }
    /// The overlap of a resume equals the file's first bytes, so a server
    /// that answered REST and sent from byte 0 would pass the comparison.
    int OverlapLooksLikeStart() const;
    /// Starts an attempt: from byte 0 with bFromStart, else kOverlap
    /// before the end of what is kept.  Yields the byte the attempt asks for.
    long long BeginAttempt(int bFromStart);
    /// The output was emptied to be written again from byte 0.
    void Restarted();

    /// The session's sink: the context is the chain.
    static int Sink(const void* pBlock, int nLength, void* pContext);

    long long Kept() const { return m_nKept; }
    /// Every byte the session handed over, each attempt's, passed over and
    /// compared ones too.
    long long Received() const { return m_nReceived; }
    /// Restarted was called: the bytes written are none an earlier run kept.
    int WasRestarted() const { return m_bRestarted; }
    long long Overlap() const { return m_nResumeAt < kOverlap ? m_nResumeAt : kOverlap; }
    long long Compared() const { return m_nCompared; }
    int Differed() const { return m_bDiffered; }
    void SetDiffered() { m_bDiffered = 1; }
    int WriteFailed() const { return m_bWriteFailed; }
    int TooLong() const { return m_bTooLong; }
    int Changed() const { return m_bChanged; }
    void SetChanged() { m_bChanged = 1; }
    int Grew() const { return m_bGrew; }

    /// To every observer.  NotifyPrepare yields 0 when one refused the file;
    /// NotifyBegin 0 when one found what is kept not to be its start.
    int NotifyPrepare(CFileResult* pResult);
    /// As OnKept, for every observer: 1 when all believe it, else the
    /// first's 0 or -1.
    int NotifyKept(FILE* pLocal, long long nSize, const char* pszShown, CFileResult* pResult);
    int NotifyBegin();
    int NotifyComplete(CFileResult* pResult);
    void NotifyResult(const CFileResult& result);

private:
    CSinkChain(const CSinkChain&);
    CSinkChain& operator=(const CSinkChain&);

    int Take(const unsigned char* pBytes, long long nLength);
    void KeepTail(const unsigned char* pBytes, long long nLength);

    enum { kMaxObservers = 4 };

    FILE* m_pStream;
    int m_bKeepsTail;
    long long m_nKept;        // bytes the output holds
    long long m_nReceived;    // bytes the session handed over
    int m_bRestarted;         // the output was emptied once at least
    long long m_nResumeAt;    // the bytes kept when the running attempt began
    long long m_nAt;          // the place in the file of the next byte to come
    long long m_nCompared;    // bytes of the overlap the running attempt matched
    int m_bDiffered;          // the running attempt's overlap differed
    int m_bTooLong;           // a resume went past the file's size
    int m_bChanged;           // the session was told another size
    int m_bGrew;              // from byte 0, more came than the size
    int m_bWriteFailed;
    long long m_nSize;        // the size of the file kept, or -1
    const long long* m_pnTold;  // the size told for the running attempt, or null
    unsigned char* m_pTail;   // the last bytes kept, a ring of kOverlap, or null
    unsigned char* m_pHead;   // the first kOverlap bytes kept, or null
    CRetrievalObserver* m_apObservers[kMaxObservers];
    int m_nObservers;
};

struct COptions;
class CFtpSession;

/// Adds the observers the options ask for to the chain of one file: the
/// one place where a check or a report joins every retrieval.
/// pszOutput is the output file as shown, null for standard output.  Yields
/// 0 when one could not be added (no memory): the file is not retrieved
/// unchecked.
int AttachObservers(CFtpSession* pSession, const COptions& options, const char* pszInput, const char* pszOutput,
                     CSinkChain* pChain);

#endif  // PELMOR_FRONTEND_SINKCHAIN_H
