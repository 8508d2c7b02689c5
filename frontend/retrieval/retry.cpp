#include "frontend/retrieval/retry.h"

#include <string.h>

#include "session/ftpsession.h"

namespace {

CRetryDecision Step(ERetryStep step, int bCounts = 0, int bEndsEarlierRun = 0) {
    CRetryDecision decision;
    decision.m_step = step;
    decision.m_bCountsAttempt = bCounts;
    decision.m_bEndsEarlierRun = bEndsEarlierRun;
    return decision;
}

}  // namespace

CRetryDecision DecideRetry(const CAttemptFacts& facts) {
    if (facts.m_bWriteFailed) return Step(kRetryWriteFailed);
    // The data kept cannot be continued: the file comes again from its start.
    // Two sizes for one file: what came is of no size proved, and the file
    // comes again from its start, with both sizes asked again.
    int bRestart = facts.m_bDiffered || facts.m_bTooLong || facts.m_bChanged ||
                   facts.m_nFault == FTP_FAULT_NO_RESTART || facts.m_nFault == FTP_FAULT_SIZES;
    if (!bRestart && facts.m_nFault == FTP_FAULT_FINAL) return Step(kRetryGiveUp);
    // Kept bytes of another version, or of no known size, cannot be proved
    // to be the start of the file: an output that cannot be emptied ends.
    if (facts.m_bNoSize) bRestart = 1;
    if ((facts.m_bChanged || facts.m_bNoSize) && !facts.m_bRewritable) return Step(kRetryGiveUp);
    int bCounts = 0;
    int bEndsEarlierRun = 0;
    if (bRestart && facts.m_bEarlierRun) {
        // A partial file of an earlier run that proves not to be the start
        // of this file is fetched again once, with -r or without.
        bEndsEarlierRun = 1;
    } else if (facts.m_nAttemptsLeft < 0) {
        return Step(kRetryGiveUp);
    } else if (facts.m_nGained < kLeastGain || bRestart) {
        if (facts.m_nAttemptsLeft == 0) return Step(kRetryGiveUp);
        bCounts = 1;
    }
    if (!bRestart) return Step(kRetryResume, bCounts, bEndsEarlierRun);
    if (facts.m_bRewritable) return Step(kRetryRestart, bCounts, bEndsEarlierRun);
    // Fetched from the start again and found to differ: the file is not the
    // one whose bytes were given out.
    if (facts.m_bFromStart && facts.m_bDiffered) return Step(kRetryGiveUp);
    return Step(kRetryFromStart, bCounts, bEndsEarlierRun);
}

const char* WhatBroke(const CAttemptFacts& facts) {
    if (facts.m_bDiffered) return "the data sent again differed from the data kept";
    if (facts.m_bTooLong) return "the server sent more than the file's size";
    if (facts.m_bChanged) return "the file changed on the server";
    if (facts.m_bLogonFailed)
        return facts.m_nFault == FTP_FAULT_LOGON ? "the logon failed" : "the server could not be reached";
    switch (facts.m_nFault) {
    case FTP_FAULT_LOGON: return "the logon failed";
    case FTP_FAULT_NO_RESTART: return "the server refused to restart the transfer";
    case FTP_FAULT_REFUSED: return "the server refused the transfer for now";
    case FTP_FAULT_SIZES: return "the server gave two sizes for the file";
    default: return "the connection broke";
    }
}

const char* WhyNoResume(const CRemoteFacts& kept, const CRemoteFacts& now, long long nKept) {
    if (kept.m_nSize < 0 || now.m_nSize < 0) return "the server gives no size to resume by";
    if (kept.m_nSize != now.m_nSize || strcmp(kept.m_szModified, now.m_szModified) != 0)
        return "it changed on the server";
    if (nKept > now.m_nSize) return "more bytes are kept than the file holds";
    return NULL;
}
