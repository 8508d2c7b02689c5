#include <stdio.h>
#include <string.h>

#include <chrono>
#include <new>
#include <thread>

#include "frontend/frontend.h"
#include "frontend/mirror.h"
#include "frontend/platform.h"
#include "session/ftpsession.h"

int g_nRetries = -1;
int g_bContinue = 0;

namespace {

/// How much of what is kept is asked for again and compared on a resume.
const long long kOverlap = 64 * 1024;

/// An attempt that adds fewer new bytes than this to what is kept counts as
/// one that brought nothing: a server that gives a few bytes per connection
/// cannot hold a run for long.
const long long kLeastGain = 64 * 1024;

/// The longest wait between two attempts, in seconds.
const int kLongestWait = 30;

/// Yields 1 for the session's own progress message, a count (digits after
/// an optional '-') and " bytes transferred".  Any other text that merely
/// holds those words, such as a server's refusal, is a message to show.
int IsProgressMessage(const char* pszMessage) {
    const char* p = pszMessage;
    if (*p == '-') ++p;
    if (*p < '0' || *p > '9') return 0;
    while (*p >= '0' && *p <= '9') ++p;
    return strcmp(p, " bytes transferred") == 0 ? 1 : 0;
}

/// What the server told of the remote file: the facts that bytes fetched of
/// it came with.
struct CRemoteFacts {
    long long m_nSize;       // -1: not known
    char m_szModified[15];   // MDTM's YYYYMMDDHHMMSS; empty when it gave none
};

void ClearFacts(CRemoteFacts* pFacts) {
    pFacts->m_nSize = -1;
    pFacts->m_szModified[0] = '\0';
}

/// Why nKept bytes fetched while the server told kept may not be resumed
/// now that it tells now, or null when the resume is proved: the size is
/// known and the same both times, no more bytes are kept than it holds, and
/// the modification time is the same (or the server gave none either time).
const char* WhyNoResume(const CRemoteFacts& kept, const CRemoteFacts& now, long long nKept) {
    if (kept.m_nSize < 0 || now.m_nSize < 0) return "the server gives no size to resume by";
    if (kept.m_nSize != now.m_nSize || strcmp(kept.m_szModified, now.m_szModified) != 0)
        return "it changed on the server";
    if (nKept > now.m_nSize) return "more bytes are kept than the file holds";
    return NULL;
}

/// One retrieval that may be resumed: where its data goes, how much of it
/// is kept, and the last kOverlap bytes of it, which a resumed transfer
/// must send again alike before anything new is taken.  A file holds those
/// bytes itself, and they are read back from it before each resume; an
/// output that cannot give them back (standard output, a device, a pipe)
/// has them kept in the ring as they pass, and its first kOverlap bytes in
/// m_head.
struct CResumable {
    FILE* m_pStream;
    int m_bRingTail;          // each block goes into the ring too
    long long m_nKept;        // bytes written so far
    long long m_nFrom;        // where the running attempt began
    long long m_nResumeAt;    // the bytes kept when it began
    long long m_nAt;          // the place in the file of the next byte to come
    long long m_nCompared;    // bytes of the overlap the running attempt matched
    long long m_nSize;        // the file's size by the facts of the kept bytes, or -1
    const long long* m_pnTold;  // the size the session was told for the running attempt
    int m_bDiffered;          // the running attempt's overlap differed
    int m_bTooLong;           // a resume went past the file's size
    int m_bChanged;           // the session was told another size than the facts
    int m_bGrew;              // a transfer from byte 0 went past the facts' size
    int m_bWriteFailed;
    unsigned char m_tail[kOverlap];  // the last bytes kept, a ring
    unsigned char m_head[kOverlap];  // the first bytes kept
};

/// Keeps the nLength bytes that follow the m_nKept bytes kept so far.
void KeepTail(CResumable* pResume, const unsigned char* pBytes, long long nLength) {
    long long nStart = pResume->m_nKept;
    if (nLength > kOverlap) {
        nStart += nLength - kOverlap;
        pBytes += nLength - kOverlap;
        nLength = kOverlap;
    }
    long long nAt = nStart % kOverlap;
    long long nFirst = nLength < kOverlap - nAt ? nLength : kOverlap - nAt;
    memcpy(pResume->m_tail + nAt, pBytes, static_cast<size_t>(nFirst));
    memcpy(pResume->m_tail, pBytes + nFirst, static_cast<size_t>(nLength - nFirst));
}

/// Keeps what of the nLength bytes after the m_nKept kept falls within the
/// first kOverlap bytes of the file.
void KeepHead(CResumable* pResume, const unsigned char* pBytes, long long nLength) {
    if (pResume->m_nKept >= kOverlap) return;
    long long nTake = kOverlap - pResume->m_nKept;
    if (nTake > nLength) nTake = nLength;
    memcpy(pResume->m_head + pResume->m_nKept, pBytes, static_cast<size_t>(nTake));
}

/// Yields 1 when the kept overlap, the last nOverlap of the m_nKept bytes,
/// equals the first nOverlap bytes of the file: a server that answered REST
/// and then sent from byte 0 would pass the comparison unseen.
int OverlapLooksLikeStart(const CResumable* pResume, long long nOverlap) {
    long long nFrom = pResume->m_nKept - nOverlap;
    long long nRing = nFrom % kOverlap;
    long long nFirst = nOverlap < kOverlap - nRing ? nOverlap : kOverlap - nRing;
    return memcmp(pResume->m_head, pResume->m_tail + nRing, static_cast<size_t>(nFirst)) == 0 &&
           memcmp(pResume->m_head + nFirst, pResume->m_tail, static_cast<size_t>(nOverlap - nFirst)) == 0;
}

/// The sink of a resumable retrieval: what is kept already is passed over,
/// its last kOverlap bytes compared, and the rest written and kept.  On a
/// resume with a known size nothing past that size is taken.
int ResumeSink(const void* pBlock, int nLength, void* pContext) {
    CResumable* pResume = static_cast<CResumable*>(pContext);
    const unsigned char* pBytes = static_cast<const unsigned char*>(pBlock);
    long long nLeft = nLength;
    long long nTold = pResume->m_pnTold != NULL ? *pResume->m_pnTold : -1;
    if (pResume->m_nResumeAt > 0 && nTold >= 0 && nTold != pResume->m_nSize) {
        pResume->m_bChanged = 1;
        return 0;
    }
    if (pResume->m_nSize >= 0 && pResume->m_nAt + nLeft > pResume->m_nSize) {
        if (pResume->m_nResumeAt > 0) {
            // Sent from another place than asked, or another file.
            pResume->m_bTooLong = 1;
            return 0;
        }
        // From byte 0 every byte is the file's, which grew on the way.
        pResume->m_bGrew = 1;
    }
    long long nCheckFrom = pResume->m_nResumeAt - (pResume->m_nResumeAt < kOverlap ? pResume->m_nResumeAt : kOverlap);
    if (pResume->m_nAt < nCheckFrom) {
        // Sent again from the start: what comes before the overlap is passed over.
        long long nSkip = nCheckFrom - pResume->m_nAt < nLeft ? nCheckFrom - pResume->m_nAt : nLeft;
        pResume->m_nAt += nSkip;
        pBytes += nSkip;
        nLeft -= nSkip;
    }
    while (nLeft > 0 && pResume->m_nAt < pResume->m_nResumeAt) {
        // Compared up to the end of the overlap or of the ring, whichever
        // comes first.
        long long nRing = pResume->m_nAt % kOverlap;
        long long nSpan = pResume->m_nResumeAt - pResume->m_nAt;
        if (nSpan > kOverlap - nRing) nSpan = kOverlap - nRing;
        if (nSpan > nLeft) nSpan = nLeft;
        if (memcmp(pResume->m_tail + nRing, pBytes, static_cast<size_t>(nSpan)) != 0) {
            pResume->m_bDiffered = 1;
            return 0;
        }
        pResume->m_nCompared += nSpan;
        pResume->m_nAt += nSpan;
        pBytes += nSpan;
        nLeft -= nSpan;
    }
    if (nLeft == 0) return 1;
    size_t nWanted = static_cast<size_t>(nLeft);
    if (fwrite(pBytes, 1, nWanted, pResume->m_pStream) != nWanted) {
        pResume->m_bWriteFailed = 1;
        return 0;
    }
    if (pResume->m_bRingTail) {
        KeepHead(pResume, pBytes, nLeft);
        KeepTail(pResume, pBytes, nLeft);
    }
    pResume->m_nKept += nLeft;
    pResume->m_nAt += nLeft;
    return 1;
}

/// What broke, for the recovery line.
const char* WhatBroke(const CResumable* pResume, int nFault, int bLogon) {
    if (pResume->m_bDiffered) return "the data sent again differed from the data kept";
    if (pResume->m_bTooLong) return "the server sent more than the file's size";
    if (pResume->m_bChanged) return "the file changed on the server";
    if (bLogon) {
        return nFault == FTP_FAULT_LOGON ? "the logon failed" : "the server could not be reached";
    }
    switch (nFault) {
    case FTP_FAULT_NO_RESTART: return "the server refused to restart the transfer";
    default: return "the connection broke";
    }
}

/// The lines of a retrieval with -r or -c.  The session's messages pass
/// through HoldFailure while its attempts run: progress goes on as dots,
/// "Opening" is said on the first attempt only, and any other message (the
/// failure of an attempt) is held.  A failure that is then recovered is
/// told by one line of the command's own; one that ends the retrieval has
/// its held lines printed.
struct CAttemptLines {
    FtpStatusProc m_pfnPrint;  // the session's own callback
    int m_nAttempt;
    int m_bDotLast;            // the last thing printed was a dot
    size_t m_nHeld;
    char m_szHeld[2048];
};

thread_local CAttemptLines* t_pLines = NULL;

int HoldFailure(const char* pszMessage) {
    CAttemptLines* pLines = t_pLines;
    if (IsProgressMessage(pszMessage)) {
        pLines->m_bDotLast = 1;
        return pLines->m_pfnPrint(pszMessage);
    }
    if (strncmp(pszMessage, "Opening ", 8) == 0) {
        if (pLines->m_nAttempt > 1) return 1;
        pLines->m_bDotLast = 0;
        return pLines->m_pfnPrint(pszMessage);
    }
    GuardActivity();
    size_t nLength = strlen(pszMessage);
    if (pLines->m_nHeld + nLength + 1 < sizeof pLines->m_szHeld) {
        memcpy(pLines->m_szHeld + pLines->m_nHeld, pszMessage, nLength + 1);
        pLines->m_nHeld += nLength + 1;
    }
    return 1;
}

/// Prints the held lines, each as the session's callback would have.
void PrintHeld(CAttemptLines* pLines) {
    for (size_t nAt = 0; nAt < pLines->m_nHeld; nAt += strlen(pLines->m_szHeld + nAt) + 1)
        pLines->m_pfnPrint(pLines->m_szHeld + nAt);
    pLines->m_nHeld = 0;
    pLines->m_bDotLast = 0;
}

/// A line of the command's own between attempts, on a line of its own.
void PrintAttemptLine(CAttemptLines* pLines, const char* pszFormat, const char* pszInput, const char* pszWhat) {
    if (pLines->m_bDotLast) ConsoleWrite("\n");
    pLines->m_bDotLast = 0;
    ConsolePrintf(pszFormat, pszInput, pszWhat);
}

int RetrieveAttempts(CFtpSession* pSession, const char* pszInput, CResumable* pResume, FILE* pStream,
                     COutputFile* pOutput, const CRemoteFacts* pFacts, CAttemptLines* pLines,
                     int* pbWriteFailed);

/// Retrieves pszInput into pStream with -r or -c: after a fault that may
/// pass, logs on again and resumes where that is proved.  pOutput is the
/// output file, or null for standard output, which cannot be written again
/// from its start.  pFacts, when given, are what the server told of the file
/// just before (with -c), and the facts a partial file taken over came with.
int RetrieveResumable(CFtpSession* pSession, const char* pszInput, FILE* pStream, COutputFile* pOutput,
                      const CRemoteFacts* pFacts, int* pbWriteFailed) {
    CResumable* pResume = new (std::nothrow) CResumable;
    CAttemptLines* pLines = new (std::nothrow) CAttemptLines;
    if (pResume == NULL || pLines == NULL) {
        delete pResume;
        delete pLines;
        ConsolePrintf("Not enough memory to retrieve %s\n", pszInput);
        return 0;
    }
    pLines->m_pfnPrint = pSession->m_pfnStatus != NULL ? pSession->m_pfnStatus : PrintStatus;
    pLines->m_nAttempt = 1;
    pLines->m_bDotLast = 0;
    pLines->m_nHeld = 0;
    CAttemptLines* pOuter = t_pLines;
    t_pLines = pLines;
    pSession->m_pfnStatus = HoldFailure;
    int bComplete = RetrieveAttempts(pSession, pszInput, pResume, pStream, pOutput, pFacts, pLines, pbWriteFailed);
    PrintHeld(pLines);
    pSession->m_pfnStatus = pLines->m_pfnPrint;
    t_pLines = pOuter;
    delete pLines;
    delete pResume;
    return bComplete;
}

/// Reads the first and the last kOverlap bytes of the m_nKept bytes in the
/// file pStream into m_head and the ring, and leaves the stream at its end.
int ReadTail(CResumable* pResume, FILE* pStream) {
    const long long nKept = pResume->m_nKept;
    long long nTail = nKept < kOverlap ? nKept : kOverlap;
    unsigned char* pTail = new (std::nothrow) unsigned char[kOverlap];
    if (pTail == NULL) return 0;
    size_t nWanted = static_cast<size_t>(nTail);
    int bRead = SeekStream(pStream, 0, SEEK_SET) && fread(pResume->m_head, 1, nWanted, pStream) == nWanted &&
                SeekStream(pStream, nKept - nTail, SEEK_SET) && fread(pTail, 1, nWanted, pStream) == nWanted;
    // A stream that was read is positioned before it is written.
    bRead = SeekStream(pStream, 0, SEEK_END) && bRead;
    if (bRead) {
        pResume->m_nKept = nKept - nTail;
        KeepTail(pResume, pTail, nTail);
        pResume->m_nKept = nKept;
    }
    delete[] pTail;
    return bRead;
}

int RetrieveAttempts(CFtpSession* pSession, const char* pszInput, CResumable* pResume, FILE* pStream,
                     COutputFile* pOutput, const CRemoteFacts* pFacts, CAttemptLines* pLines,
                     int* pbWriteFailed) {
    // The ring is filled before it is read: only its counts start at 0.
    pResume->m_pStream = pStream;
    // An output that cannot be read back or emptied is only ever added to.
    const int bOnlyForward = pOutput == NULL || pOutput->WritesDirectly();
    pResume->m_bRingTail = bOnlyForward;
    pResume->m_nKept = 0;
    pResume->m_bWriteFailed = 0;
    // The facts the kept bytes came with, and those the server tells now.
    CRemoteFacts kept;
    CRemoteFacts now;
    ClearFacts(&kept);
    ClearFacts(&now);
    int bToldNow = pFacts != NULL;
    if (pFacts != NULL) now = *pFacts;
    // -c: a partial file of an earlier run that proves not to be the start
    // of this file is fetched again from the start, with -r or without.
    int bOnceFromStart = 0;
    if (pOutput != NULL && pOutput->Kept() > 0 && pFacts != NULL) {
        // Its facts file holds the facts the server tells now.
        kept = now;
        pResume->m_nKept = pOutput->Kept();
        char szKept[24];
        snprintf(szKept, sizeof szKept, "%lld", pResume->m_nKept);
        const char* pszWhy = WhyNoResume(kept, now, pResume->m_nKept);
        if (pszWhy == NULL) {
            ConsolePrintf("Continuing %s from byte %s, kept by an earlier run\n", pszInput, szKept);
            bOnceFromStart = 1;
        }
    }
    int nLeft = g_nRetries;
    int nWait = 1;
    int bLoggedOn = pSession->m_hConnect != NULL;
    // An output only added to, which cannot take back what it was given, is
    // fetched from the start with what it has passed over, once the server
    // would not restart.
    int bFromStart = 0;
    for (;;) {
        long long nBefore = pResume->m_nKept;
        pResume->m_bDiffered = 0;
        pResume->m_bTooLong = 0;
        pResume->m_bChanged = 0;
        pResume->m_bGrew = 0;
        int bComplete = 0;
        int nFault = FTP_FAULT_CONNECTION;
        int bLogonFailed = 0;
        if (!bLoggedOn) {
            bLoggedOn = pSession->Connect(NULL, NULL, NULL, NULL) != NULL;
            nFault = pSession->m_nFault;
            bLogonFailed = !bLoggedOn;
        }
        if (bLoggedOn && !bToldNow && !pSession->GetFileFacts(pszInput, &now.m_nSize, now.m_szModified))
            ClearFacts(&now);
        bToldNow = 0;
        if (bLoggedOn && pResume->m_nKept > 0) {
            // What is kept is resumed only where it is proved to be the
            // start of the file the server holds now.
            const char* pszWhy = WhyNoResume(kept, now, pResume->m_nKept);
            if (pszWhy != NULL && bOnlyForward) {
                PrintAttemptLine(pLines, "Cannot resume %s: %s, and what was written cannot be taken back\n",
                                 pszInput, pszWhy);
                return 0;
            }
            if (pszWhy != NULL) {
                if (!pOutput->Restart()) {
                    *pbWriteFailed = 1;
                    return 0;
                }
                PrintAttemptLine(pLines, "Starting %s over from byte 0: %s\n", pszInput, pszWhy);
                pResume->m_nKept = 0;
            }
        }
        // The bytes this attempt brings from byte 0 come with what the
        // server tells now.
        if (pResume->m_nKept == 0) kept = now;
        long long nOverlap = pResume->m_nKept < kOverlap ? pResume->m_nKept : kOverlap;
        if (bLoggedOn) {
            if (!bOnlyForward && pResume->m_nKept > 0 && !ReadTail(pResume, pStream)) {
                *pbWriteFailed = 1;
                return 0;
            }
            // Kept bytes that look like the file's start cannot tell a server
            // that ignored REST: the file is asked for from its start, and
            // what is kept passed over.
            int bPassOver = bFromStart || (pResume->m_nKept > kOverlap && OverlapLooksLikeStart(pResume, nOverlap));
            pResume->m_nFrom = bPassOver ? 0 : pResume->m_nKept - nOverlap;
            pResume->m_nAt = pResume->m_nFrom;
            pResume->m_nResumeAt = pResume->m_nKept;
            pResume->m_nCompared = 0;
            pResume->m_nSize = kept.m_nSize;
            long long nSize = -1;
            pResume->m_pnTold = &nSize;
            bComplete = pSession->GetFileFrom(pszInput, pResume->m_nFrom, ResumeSink, pResume, &nSize);
            pResume->m_pnTold = NULL;
            nFault = pSession->m_nFault;
            if (pResume->m_nResumeAt == 0) {
                // Fetched from byte 0: the kept bytes are of the size the
                // transfer told, where SIZE gave none; of none where the two
                // differ or the file grew on the way.
                if (kept.m_nSize < 0) kept.m_nSize = nSize;
                if ((nSize >= 0 && nSize != kept.m_nSize) || pResume->m_bGrew) kept.m_nSize = -1;
            } else if (bComplete && (pResume->m_nKept != kept.m_nSize || (nSize >= 0 && nSize != kept.m_nSize))) {
                pResume->m_bChanged = 1;
            }
            if (bComplete && pResume->m_nCompared < nOverlap) {
                // The file ended within what was kept: not the file we began.
                pResume->m_bDiffered = 1;
            }
            if (pResume->m_bTooLong || pResume->m_bDiffered || pResume->m_bChanged) bComplete = 0;
        }
        if (bComplete) {
            pLines->m_nHeld = 0;
            return 1;
        }
        if (pResume->m_bWriteFailed) {
            *pbWriteFailed = 1;
            return 0;
        }
        int bRestart = pResume->m_bDiffered || pResume->m_bTooLong || pResume->m_bChanged ||
                       nFault == FTP_FAULT_NO_RESTART;
        if (!bRestart && nFault == FTP_FAULT_FINAL) return 0;
        if (bRestart && bOnceFromStart) {
            bOnceFromStart = 0;
        } else if (g_nRetries < 0) {
            return 0;
        } else if (pResume->m_nKept - nBefore < kLeastGain || bRestart) {
            if (nLeft == 0) return 0;
            --nLeft;
        }
        if (bOnlyForward && !bRestart && pResume->m_nKept > 0 && (kept.m_nSize < 0 || now.m_nSize < 0)) {
            // No later attempt could prove a resume.
            PrintHeld(pLines);
            PrintAttemptLine(pLines, "Cannot resume %s: %s, and what was written cannot be taken back\n",
                             pszInput, WhyNoResume(kept, now, pResume->m_nKept));
            return 0;
        }
        if (bRestart && bOnlyForward) {
            // Fetched from the start again and found to differ: the file is
            // not the one whose bytes were given out.
            if (pResume->m_nFrom == 0 && pResume->m_bDiffered) return 0;
            bFromStart = 1;
            bRestart = 0;
        } else if (bRestart && !pOutput->Restart()) {
            return 0;
        }
        // The failure is recovered: its lines give way to the recovery's.
        pLines->m_nHeld = 0;
        ++pLines->m_nAttempt;
        char szKept[24];
        snprintf(szKept, sizeof szKept, "%lld", nBefore > pResume->m_nKept ? nBefore : pResume->m_nKept);
        char szWhat[128];
        if (bLogonFailed) {
            snprintf(szWhat, sizeof szWhat, "%s", WhatBroke(pResume, nFault, 1));
        } else {
            snprintf(szWhat, sizeof szWhat, "%s at byte %s", WhatBroke(pResume, nFault, 0), szKept);
        }
        char szAttempt[64];
        snprintf(szAttempt, sizeof szAttempt, "; attempt %d in %d s\n", pLines->m_nAttempt, nWait);
        strncat(szWhat, szAttempt, sizeof szWhat - strlen(szWhat) - 1);
        PrintAttemptLine(pLines, "Recovering %s: %s", pszInput, szWhat);
        if (bRestart) pResume->m_nKept = 0;
        pSession->CloseConnection();
        bLoggedOn = 0;
        WaitSeconds(nWait);
        nWait = nWait * 2 > kLongestWait ? kLongestWait : nWait * 2;
    }
}

/// The facts of a partial file: which file of which server it began, and
/// what the server told of it then.
const size_t kFactsText = 1536;

void FormatFacts(const CFtpSession* pSession, const char* pszInput, long long nSize, const char* pszModified,
                 char* pszFacts) {
    const char* pszProxy = pSession->m_pszProxy != NULL ? pSession->m_pszProxy : "";
    snprintf(pszFacts, kFactsText,
             "pelmor partial file\nserver %s\nproxy %s\nuser %s\nfile %s\nsize %lld\nmodified %s\n",
             pSession->m_pszServer != NULL ? pSession->m_pszServer : "", pszProxy,
             pSession->m_pszUserId != NULL ? pSession->m_pszUserId : "", pszInput, nSize, pszModified);
}

/// Reads "YYYYMMDDHHMMSS" (MDTM's time); yields 0 for anything else.
int ReadRemoteTime(const char* pszText, CRemoteTime* pTime) {
    if (strlen(pszText) != 14) return 0;
    int aField[6];
    static const int kWidth[6] = {4, 2, 2, 2, 2, 2};
    for (int i = 0, nAt = 0; i < 6; nAt += kWidth[i], ++i) {
        aField[i] = 0;
        for (int j = 0; j < kWidth[i]; ++j) {
            char c = pszText[nAt + j];
            if (c < '0' || c > '9') return 0;
            aField[i] = aField[i] * 10 + (c - '0');
        }
    }
    if (aField[0] < 1970 || aField[1] < 1 || aField[1] > 12 || aField[2] < 1 || aField[2] > 31 ||
        aField[3] > 23 || aField[4] > 59 || aField[5] > 60)
        return 0;
    pTime->m_nYear = aField[0];
    pTime->m_nMonth = aField[1];
    pTime->m_nDay = aField[2];
    pTime->m_nHour = aField[3];
    pTime->m_nMinute = aField[4];
    pTime->m_nSecond = aField[5];
    return 1;
}

}  // namespace

void WaitSeconds(int nSeconds) {
    std::this_thread::sleep_for(std::chrono::seconds(nSeconds));
}

int PrintStatus(const char* pszMessage) {
    if (IsProgressMessage(pszMessage)) {
        ConsoleWrite(".");
    } else {
        ConsolePrintf("%s\n", pszMessage);
    }
    return 1;
}

int GuardAndPrint(const char* pszMessage) {
    GuardActivity();
    return PrintStatus(pszMessage);
}

int WriteToStream(const void* pBlock, int nLength, void* pContext) {
    FILE* pStream = static_cast<FILE*>(pContext);
    size_t nWanted = static_cast<size_t>(nLength);
    return fwrite(pBlock, 1, nWanted, pStream) == nWanted ? 1 : 0;
}

namespace {

/// Retrieves pszInput into the file pszName (in pDirectory, or as named when
/// that is null), shown as pszShown in lines.  pListed: what a listing told
/// of the file, which then stands for SIZE and MDTM where it can.  Yields 1
/// when the file arrived and was put in place, or was up to date already
/// (*pbUpToDate then set).
int RetrieveToFile(CFtpSession* pSession, const char* pszInput, const CLocalDir* pDirectory, const char* pszName,
                   const char* pszShown, const CListedFile* pListed, int* pbUpToDate) {
    *pbUpToDate = 0;
    // -c: what the server tells of the file, for a target that is up to
    // date already and for a partial file to be taken over.  A tree sets
    // every file's time, so that a later run with -c tells by it.
    char szFacts[kFactsText];
    const char* pszFacts = NULL;
    CRemoteTime modified;
    int bModified = 0;
    long long nSize = -1;
    char szModified[15] = "";
    if (pListed != NULL) {
        nSize = pListed->m_nSize;
        bModified = pListed->m_bExact;
        if (bModified) {
            modified = pListed->m_time;
            snprintf(szModified, sizeof szModified, "%04d%02d%02d%02d%02d%02d", modified.m_nYear,
                     modified.m_nMonth, modified.m_nDay, modified.m_nHour, modified.m_nMinute, modified.m_nSecond);
        }
    }
    int bAsk = pListed == NULL ? g_bContinue : !bModified;
    if (pListed != NULL && g_bContinue && bModified && IsSameLocalFile(*pDirectory, pszName, nSize, modified)) {
        ConsolePrintf("%s is up to date: it has the size and time of %s\n", pszShown, pszInput);
        *pbUpToDate = 1;
        return 1;
    }
    if (bAsk) {
        if (pSession->GetFileFacts(pszInput, &nSize, szModified)) {
            bModified = ReadRemoteTime(szModified, &modified);
            int bSame = nSize >= 0 && bModified &&
                        (pDirectory != NULL ? IsSameLocalFile(*pDirectory, pszName, nSize, modified)
                                            : IsSameLocalFile(pszName, nSize, modified));
            if (g_bContinue && bSame) {
                ConsolePrintf("%s is up to date: it has the size and time of %s\n", pszShown, pszInput);
                *pbUpToDate = 1;
                return 1;
            }
        } else {
            nSize = -1;
            bAsk = 0;
        }
    }
    if (g_bContinue && (bAsk || pListed != NULL)) {
        FormatFacts(pSession, pszInput, nSize, bModified ? szModified : "unknown", szFacts);
        pszFacts = szFacts;
    }
    COutputFile output;
    int bOpen = pDirectory != NULL ? output.OpenIn(*pDirectory, pszName, pszFacts) : output.Open(pszName, pszFacts);
    if (!bOpen) {
        ConsolePrintf("Cannot open file %s\n", pszShown);
        return 0;
    }
    int bWriteFailed = 0;
    int bComplete;
    if (g_nRetries >= 0 || pszFacts != NULL) {
        CRemoteFacts facts;
        facts.m_nSize = nSize;
        snprintf(facts.m_szModified, sizeof facts.m_szModified, "%s", szModified);
        bComplete = RetrieveResumable(pSession, pszInput, output.Stream(), &output,
                                      pszFacts != NULL ? &facts : NULL, &bWriteFailed);
    } else {
        bComplete = pSession->GetFile(pszInput, WriteToStream, output.Stream(), NULL, NULL, NULL, NULL);
    }
    bWriteFailed = bWriteFailed || ferror(output.Stream()) != 0;
    if (bComplete) {
        bWriteFailed = !output.Commit();
        bComplete = !bWriteFailed;
        // The next run with -c tells by it that the file is here.
        if (bComplete && bModified && (g_bContinue || pListed != NULL)) {
            if (pDirectory != NULL) {
                SetModifiedTime(*pDirectory, pszName, modified);
            } else {
                SetModifiedTime(pszName, modified);
            }
        }
    } else if (pszFacts != NULL) {
        output.Keep();
    } else {
        output.Discard();
    }
    if (bWriteFailed) ConsolePrintf("Cannot write file %s\n", pszShown);
    return bComplete;
}

}  // namespace

int RetrieveOne(CFtpSession* pSession, const char* pszInput, const char* pszOutput) {
    int bComplete;
    if (pszOutput != NULL) {
        int bUpToDate = 0;
        bComplete = RetrieveToFile(pSession, pszInput, NULL, pszOutput, pszOutput, NULL, &bUpToDate);
        if (bUpToDate) return 1;
    } else {
        int bWriteFailed = 0;
        if (g_nRetries >= 0) {
            bComplete = RetrieveResumable(pSession, pszInput, stdout, NULL, NULL, &bWriteFailed);
        } else {
            bComplete = pSession->GetFile(pszInput, WriteToStream, stdout, NULL, NULL, NULL, NULL);
        }
        // Data still in the stream's buffer has not reached its reader yet.
        if (fflush(stdout) != 0 || ferror(stdout) || bWriteFailed) {
            bComplete = 0;
            fputs("Cannot write to standard output\n", stderr);
        }
    }
    if (bComplete) ConsoleWrite("done\n");
    return bComplete;
}

int RetrieveListed(CFtpSession* pSession, const char* pszInput, const CLocalDir& directory, const char* pszName,
                   const char* pszShown, const CListedFile& listed) {
    int bUpToDate = 0;
    int bComplete = RetrieveToFile(pSession, pszInput, &directory, pszName, pszShown, &listed, &bUpToDate);
    if (bComplete && !bUpToDate) ConsoleWrite("done\n");
    return bComplete;
}
