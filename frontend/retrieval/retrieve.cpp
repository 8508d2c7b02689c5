// One file retrieved (retrieval.h): its output refused, kept as up to date
// (-c) or opened, the transfer (attempts.cpp), and the output put in place,
// kept as a partial file or removed.
#include <stdio.h>
#include <string.h>

#include <string>

#include "frontend/local/localtree.h"
#include "frontend/local/outputfile.h"
#include "frontend/options/options.h"
#include "frontend/platform/platform.h"
#include "frontend/reporting/console.h"
#include "frontend/reporting/fileresult.h"
#include "frontend/reporting/meter.h"
#include "frontend/reporting/report.h"
#include "frontend/retrieval/attempts.h"
#include "frontend/retrieval/retrieval.h"
#include "frontend/retrieval/sinkchain.h"
#include "frontend/retrieval/statuslines.h"
#include "session/ftpsession.h"

int FormatFacts(const CFtpSession* pSession, const char* pszInput, long long nSize, const char* pszModified,
                char* pszFacts) {
    const char* pszProxy = pSession->Proxy() != NULL ? pSession->Proxy() : "";
    int nLength = snprintf(pszFacts, kFactsText,
                           "pelmor partial file\nserver %s\nproxy %s\nuser %s\nfile %s\nsize %lld\nmodified %s\n",
                           pSession->Server() != NULL ? pSession->Server() : "", pszProxy,
                           pSession->UserId() != NULL ? pSession->UserId() : "", pszInput, nSize, pszModified);
    return nLength >= 0 && static_cast<size_t>(nLength) < kFactsText;
}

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

namespace {

/// Ends the result: what may pass, the observers.
CFileResult Finish(CFileResult* pResult, CSinkChain* pChain) {
    pResult->m_bMayPass = pResult->m_nStatus == kFileFailed && pResult->m_nFault != FTP_FAULT_FINAL &&
                          pResult->m_nFault != FTP_FAULT_NONE;
    pChain->NotifyResult(*pResult);
    if (pResult->Complete()) ConsoleWrite("done\n");
    return *pResult;
}

/// Retrieves pszInput into the file pszName (in pDirectory, or as named when
/// that is null), shown as pszShown in lines.  pListed: what a listing told
/// of the file, which then stands for SIZE and MDTM where it can.
CFileResult RetrieveToFile(CFtpSession* pSession, const COptions& options, const char* pszInput,
                           const CLocalDir* pDirectory, const char* pszName, const char* pszShown,
                           const CListedFile* pListed) {
    CFileResult result;
    CSinkChain chain;
    CAskAgain again(options);
    if (!Prepared(pSession, options, pszInput, pszShown, &chain, &again, &result)) return Finish(&result, &chain);
    // Refused before anything is asked or touched: another entry's (or an
    // earlier run's) partial, facts or temporary file, by its name or
    // through a link.
    if (COutputFile::IsOwnName(pszName) || (pDirectory == NULL && COutputFile::LeadsToOwnName(pszName))) {
        SayFailure(NULL, &result, kFileNotOpened,
                   "Refused output file %s: the name is one pelmor keeps for its own partial files", pszShown);
        return Finish(&result, &chain);
    }
    // The report is written as entries end: the output is never put in
    // place over it, nor written into it.
    if (IsReportFile(pDirectory != NULL ? (std::string(pDirectory->Path()) + "/" + pszName).c_str() : pszName)) {
        SayFailure(NULL, &result, kFileNotOpened, "Refused output file %s: it is the report", pszShown);
        return Finish(&result, &chain);
    }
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
    int bAsk = pListed == NULL ? options.m_bContinue : !bModified;
    // -i: a file kept as up to date is proved by its digest too, read from
    // the very file judged.
    FILE* pLocal = NULL;
    FILE** ppLocal = options.m_nDigest != FTP_DIGEST_NONE ? &pLocal : NULL;
    int bUpToDate = pListed != NULL && options.m_bContinue && bModified &&
                    IsSameLocalFile(*pDirectory, pszName, nSize, modified, ppLocal);
    if (!bUpToDate && bAsk) {
        if (pSession->GetFileFacts(pszInput, &nSize, szModified)) {
            bModified = ReadRemoteTime(szModified, &modified);
            int bSame = nSize >= 0 && bModified && options.m_bContinue &&
                        (pDirectory != NULL ? IsSameLocalFile(*pDirectory, pszName, nSize, modified, ppLocal)
                                            : IsSameLocalFile(pszName, nSize, modified, ppLocal));
            bUpToDate = bSame;
        } else {
            nSize = -1;
            bAsk = 0;
        }
    }
    if (pLocal != NULL) {
        int nKept;
        while ((nKept = chain.NotifyKept(pLocal, nSize, pszShown, &result)) < 0) {
            if (!AskAgain(pSession, pszInput, "the server's digest did not come", 0, 0, &again, &result)) break;
        }
        fclose(pLocal);
        // Not the server's file: fetched again.  Not told: the output stays
        // as it is, and the entry fails.
        if (nKept == 0) bUpToDate = 0;
        if (nKept < 0) return Finish(&result, &chain);
    }
    if (bUpToDate) {
        if (MeterOn()) {
            // Counted in the summary instead.
        } else if (result.m_fChecked & kCheckedDigest) {
            ConsolePrintf("%s is up to date: it has the size, time and %s digest of %s\n", pszShown,
                          FtpDigestName(result.m_nDigest), pszInput);
        } else {
            ConsolePrintf("%s is up to date: it has the size and time of %s\n", pszShown, pszInput);
        }
        result.m_nStatus = kFileUpToDate;
        result.m_fChecked |= kCheckedFacts;
        result.m_nBytes = nSize;
        chain.NotifyResult(result);
        return result;
    }
    // Facts too long to write whole leave the file without a partial file,
    // as when none can be made: it is retrieved from byte 0 each time.
    if (options.m_bContinue && (bAsk || pListed != NULL) &&
        FormatFacts(pSession, pszInput, nSize, bModified ? szModified : "unknown", szFacts))
        pszFacts = szFacts;
    COutputFile output;
    int bOpen = pDirectory != NULL ? output.OpenIn(*pDirectory, pszName, pszFacts) : output.Open(pszName, pszFacts);
    if (!bOpen) {
        SayFailure(NULL, &result, kFileNotOpened, "Cannot open file %s", pszShown);
        return Finish(&result, &chain);
    }
    if (output.Replaces())
        ConsolePrintf("%s has other names (hard links): it is replaced by a new file, not written through\n",
                      pszShown);
    // A device or a pipe cannot give its data back: the chain keeps it.
    chain.Begin(output.Stream(), output.WritesDirectly());
    CRemoteFacts facts;
    facts.m_nSize = nSize;
    snprintf(facts.m_szModified, sizeof facts.m_szModified, "%s", szModified);
    int bWriteFailed = 0;
    int bComplete = Transfer(pSession, options, pszInput, &chain, &output, pszFacts != NULL ? &facts : NULL,
                             options.m_nRetries >= 0 || pszFacts != NULL, &result, &bWriteFailed);
    // A transfer that comes back after the stall guard failed it is held
    // here, before anything is put in place.
    GuardActivity();
    bWriteFailed = bWriteFailed || ferror(output.Stream()) != 0;
    int bRefused =
        bComplete && !bWriteFailed && !TakenWhole(pSession, pszInput, &chain, chain.Kept() > 0, &again, &result);
    if (bRefused && result.m_bDigestDiffered && options.m_nRetries > 0 && output.Restart()) {
        // -r: a file whose digest differed from the server's is fetched once
        // more from its first byte, as one attempt more.
        ++result.m_nRecoveries;
        ConsolePrintf("Recovering %s: its digest differed from the server's; attempt %d in 1 s\n", pszInput,
                      result.m_nAttempts + 1);
        chain.Restarted();
        result.m_nStatus = kFileFailed;
        result.m_bDigestDiffered = 0;
        result.m_nKeptBefore = 0;
        WaitSeconds(1);
        bComplete = Transfer(pSession, options, pszInput, &chain, &output, pszFacts != NULL ? &facts : NULL, 1,
                             &result, &bWriteFailed);
        GuardActivity();
        bWriteFailed = bWriteFailed || ferror(output.Stream()) != 0;
        bRefused =
            bComplete && !bWriteFailed && !TakenWhole(pSession, pszInput, &chain, chain.Kept() > 0, &again, &result);
    }
    int bDirect = output.WritesDirectly();
    int bPartialKept = 0;
    if (bRefused) {
        // Data that was refused is not kept to be resumed, a partial file
        // of an earlier run's neither: emptied first, it is removed.
        output.Restart();
        output.Discard();
        bComplete = 0;
    } else if (bComplete) {
        // The next run with -c tells by it that the file is here.
        if (bModified && (options.m_bContinue || pListed != NULL)) output.SetModifiedTime(modified);
        bWriteFailed = !output.Commit();
        bComplete = !bWriteFailed;
    } else if (pszFacts != NULL) {
        bPartialKept = output.Keep();
    } else {
        output.Discard();
    }
    // What the output holds of the file: all of it once in place, the part
    // a partial file keeps, what went to a device or a pipe, which nothing
    // takes back; none of what a removed temporary file held.
    int bHeld = (bComplete && !bWriteFailed) || bPartialKept || bDirect;
    result.m_nBytes = bHeld ? chain.Kept() : 0;
    result.m_nReceived = chain.Received();
    // Emptied on the way: no byte of an earlier run is in the output.
    if (chain.WasRestarted()) result.m_nKeptBefore = 0;
    if (bWriteFailed) {
        SayFailure(NULL, &result, kFileNotWritten, "Cannot write file %s", pszShown);
    } else if (bComplete) {
        result.m_nStatus = kFileRetrieved;
        result.m_fChecked |= kCheckedConfirmed;
    } else if (bRefused && result.m_nStatus != kFileFailed) {
        // A digest whose reply did not come stays a failure that may pass.
        result.m_nStatus = kFileRefused;
    }
    return Finish(&result, &chain);
}

}  // namespace

CFileResult RetrieveOne(CFtpSession* pSession, const COptions& options, const char* pszInput,
                        const char* pszOutput) {
    if (pszOutput != NULL) return RetrieveToFile(pSession, options, pszInput, NULL, pszOutput, pszOutput, NULL);
    CFileResult result;
    CSinkChain chain;
    CAskAgain again(options);
    if (!Prepared(pSession, options, pszInput, NULL, &chain, &again, &result)) return Finish(&result, &chain);
    chain.Begin(stdout, 1);
    int bWriteFailed = 0;
    int bComplete =
        Transfer(pSession, options, pszInput, &chain, NULL, NULL, options.m_nRetries >= 0, &result, &bWriteFailed);
    if (bComplete && !TakenWhole(pSession, pszInput, &chain, 0, &again, &result)) bComplete = 0;
    // Data still in the stream's buffer has not reached its reader yet.
    if (fflush(stdout) != 0 || ferror(stdout) || bWriteFailed) {
        bComplete = 0;
        result.Fail(kFileNotWritten, "Cannot write to standard output");
        // -q tells it once, with the entry's failure.
        if (!QuietRun()) fputs("Cannot write to standard output\n", stderr);
    }
    if (bComplete) {
        result.m_nStatus = kFileRetrieved;
        result.m_fChecked |= kCheckedConfirmed;
    }
    result.m_nBytes = chain.Kept();
    result.m_nReceived = chain.Received();
    return Finish(&result, &chain);
}

CFileResult RetrieveListed(CFtpSession* pSession, const COptions& options, const char* pszInput,
                           const CLocalDir& directory, const char* pszName, const char* pszShown,
                           const CListedFile& listed) {
    return RetrieveToFile(pSession, options, pszInput, &directory, pszName, pszShown, &listed);
}
