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

/// One retrieval that may be resumed: where its data goes, how much of it
/// is kept, and the last kOverlap bytes of it, which a resumed transfer
/// must send again alike before anything new is taken.  A file holds those
/// bytes itself, and they are read back from it before each resume;
/// standard output cannot give them back, so they are kept in the ring as
/// they pass.
struct CResumable {
    FILE* m_pStream;
    int m_bRingTail;          // standard output: each block goes into the ring too
    long long m_nKept;        // bytes written so far
    long long m_nFrom;        // where the running attempt began
    long long m_nResumeAt;    // the bytes kept when it began
    long long m_nAt;          // the place in the file of the next byte to come
    long long m_nCompared;    // bytes of the overlap the running attempt matched
    int m_bDiffered;          // the running attempt's overlap differed
    int m_bWriteFailed;
    unsigned char m_tail[kOverlap];  // the last bytes kept, a ring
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

/// The sink of a resumable retrieval: what is kept already is passed over,
/// its last kOverlap bytes compared, and the rest written and kept.
int ResumeSink(const void* pBlock, int nLength, void* pContext) {
    CResumable* pResume = static_cast<CResumable*>(pContext);
    const unsigned char* pBytes = static_cast<const unsigned char*>(pBlock);
    long long nLeft = nLength;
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
    if (pResume->m_bRingTail) KeepTail(pResume, pBytes, nLeft);
    pResume->m_nKept += nLeft;
    pResume->m_nAt += nLeft;
    return 1;
}

/// What broke, for the recovery line.
const char* WhatBroke(int nFault, int bDiffered, int bTooLong) {
    if (bDiffered) return "the data sent again differed from the data kept";
    if (bTooLong) return "the server sent more than the file's size";
    switch (nFault) {
    case FTP_FAULT_LOGON: return "the logon failed";
    case FTP_FAULT_NO_RESTART: return "the server refused to restart the transfer";
    default: return "the connection broke";
    }
}

int RetrieveAttempts(CFtpSession* pSession, const char* pszInput, CResumable* pResume, FILE* pStream,
                     COutputFile* pOutput, int* pbWriteFailed);

/// Retrieves pszInput into pStream with -r: after a fault that may pass,
/// logs on again and resumes.  pOutput is the output file, or null for
/// standard output, which cannot be written again from its start.
int RetrieveResumable(CFtpSession* pSession, const char* pszInput, FILE* pStream, COutputFile* pOutput,
                      int* pbWriteFailed) {
    CResumable* pResume = new (std::nothrow) CResumable;
    if (pResume == NULL) {
        ConsolePrintf("Not enough memory to retrieve %s\n", pszInput);
        return 0;
    }
    int bComplete = RetrieveAttempts(pSession, pszInput, pResume, pStream, pOutput, pbWriteFailed);
    delete pResume;
    return bComplete;
}

/// Reads the last kOverlap bytes of the m_nKept bytes in the file pStream
/// into the ring, and leaves the stream at its end.
int ReadTail(CResumable* pResume, FILE* pStream) {
    const long long nKept = pResume->m_nKept;
    long long nTail = nKept < kOverlap ? nKept : kOverlap;
    unsigned char* pTail = new (std::nothrow) unsigned char[kOverlap];
    if (pTail == NULL) return 0;
    size_t nWanted = static_cast<size_t>(nTail);
    int bRead = SeekStream(pStream, nKept - nTail, SEEK_SET) && fread(pTail, 1, nWanted, pStream) == nWanted;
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
                     COutputFile* pOutput, int* pbWriteFailed) {
    // The ring is filled before it is read: only its counts start at 0.
    pResume->m_pStream = pStream;
    pResume->m_bRingTail = pOutput == NULL;
    pResume->m_nKept = 0;
    pResume->m_bWriteFailed = 0;
    // -c: a partial file of an earlier run that proves not to be the start
    // of this file is fetched again from the start, with -r or without.
    int bOnceFromStart = 0;
    if (pOutput != NULL && pOutput->Kept() > 0) {
        pResume->m_nKept = pOutput->Kept();
        char szKept[24];
        snprintf(szKept, sizeof szKept, "%lld", pResume->m_nKept);
        ConsolePrintf("Continuing %s from byte %s, kept by an earlier run\n", pszInput, szKept);
        bOnceFromStart = 1;
    }
    int nLeft = g_nRetries;
    int nAttempt = 1;
    int nWait = 1;
    int bLoggedOn = pSession->m_hConnect != NULL;
    // Standard output, which cannot take back what it was given, is
    // fetched from the start with what it has passed over, once the
    // server would not restart.
    int bFromStart = 0;
    for (;;) {
        long long nBefore = pResume->m_nKept;
        if (!pResume->m_bRingTail && nBefore > 0 && !ReadTail(pResume, pStream)) {
            *pbWriteFailed = 1;
            return 0;
        }
        long long nOverlap = nBefore < kOverlap ? nBefore : kOverlap;
        pResume->m_nFrom = bFromStart ? 0 : nBefore - nOverlap;
        pResume->m_nAt = pResume->m_nFrom;
        pResume->m_nResumeAt = nBefore;
        pResume->m_nCompared = 0;
        pResume->m_bDiffered = 0;
        long long nSize = -1;
        int bComplete = 0;
        int bTooLong = 0;
        int nFault = FTP_FAULT_CONNECTION;
        if (!bLoggedOn) {
            bLoggedOn = pSession->Connect(NULL, NULL, NULL, NULL) != NULL;
            nFault = pSession->m_nFault;
        }
        if (bLoggedOn) {
            bComplete = pSession->GetFileFrom(pszInput, pResume->m_nFrom, ResumeSink, pResume, &nSize);
            nFault = pSession->m_nFault;
            if (pResume->m_nFrom > 0 && nSize >= 0 && pResume->m_nKept > nSize) bTooLong = 1;
            if (bComplete && pResume->m_nCompared < nOverlap) {
                // The file ended within what was kept: not the file we began.
                pResume->m_bDiffered = 1;
            }
            if (bTooLong || pResume->m_bDiffered) bComplete = 0;
        }
        if (bComplete) return 1;
        if (pResume->m_bWriteFailed) {
            *pbWriteFailed = 1;
            return 0;
        }
        int bRestart = pResume->m_bDiffered || bTooLong || nFault == FTP_FAULT_NO_RESTART;
        if (!bRestart && nFault == FTP_FAULT_FINAL) return 0;
        if (bRestart && bOnceFromStart) {
            bOnceFromStart = 0;
        } else if (g_nRetries < 0) {
            return 0;
        } else if (pResume->m_nKept == nBefore || bRestart) {
            if (nLeft == 0) return 0;
            --nLeft;
        }
        if (bRestart && pOutput == NULL) {
            // Fetched from the start again and found to differ: the file is
            // not the one whose bytes were given out.
            if (pResume->m_nFrom == 0 && pResume->m_bDiffered) return 0;
            bFromStart = 1;
            bRestart = 0;
        } else if (bRestart && !pOutput->Restart()) {
            return 0;
        }
        ++nAttempt;
        char szKept[24];
        snprintf(szKept, sizeof szKept, "%lld", nBefore > pResume->m_nKept ? nBefore : pResume->m_nKept);
        ConsolePrintf("Recovering %s: %s at byte %s; attempt %d in %d s\n", pszInput,
                      WhatBroke(nFault, pResume->m_bDiffered, bTooLong), szKept, nAttempt, nWait);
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
    if (COutputFile::IsOwnName(pszName)) {
        ConsolePrintf("Refused output file %s: the name is one pelmor keeps for its own partial files\n", pszShown);
        return 0;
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
        bComplete = RetrieveResumable(pSession, pszInput, output.Stream(), &output, &bWriteFailed);
    } else {
        bComplete = pSession->GetFile(pszInput, WriteToStream, output.Stream(), NULL, NULL, NULL, NULL);
    }
    bWriteFailed = bWriteFailed || ferror(output.Stream()) != 0;
    if (bComplete) {
        // The next run with -c tells by it that the file is here.
        if (bModified && (g_bContinue || pListed != NULL)) output.SetModifiedTime(modified);
        bWriteFailed = !output.Commit();
        bComplete = !bWriteFailed;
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
            bComplete = RetrieveResumable(pSession, pszInput, stdout, NULL, &bWriteFailed);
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
