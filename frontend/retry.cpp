#include "frontend/retry.h"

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
    int bRestart = facts.m_bDiffered || facts.m_bTooLong || facts.m_nFault == FTP_FAULT_NO_RESTART;
    if (!bRestart && facts.m_nFault == FTP_FAULT_FINAL) return Step(kRetryGiveUp);
    int bCounts = 0;
    int bEndsEarlierRun = 0;
    if (bRestart && facts.m_bEarlierRun) {
        // A partial file of an earlier run that proves not to be the start
        // of this file is fetched again once, with -r or without.
        bEndsEarlierRun = 1;
    } else if (facts.m_nAttemptsLeft < 0) {
        return Step(kRetryGiveUp);
    } else if (facts.m_nGained == 0 || bRestart) {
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
    switch (facts.m_nFault) {
    case FTP_FAULT_LOGON: return "the logon failed";
    case FTP_FAULT_NO_RESTART: return "the server refused to restart the transfer";
    default: return "the connection broke";
    }
}
