// The retry decision, case by case: what an attempt told, and the step that
// must follow.
#include <gtest/gtest.h>

#include "frontend/retry.h"
#include "session/ftpsession.h"

namespace {

struct CRetryCase {
    const char* pszName;
    CAttemptFacts facts;
    ERetryStep step;
    int bCounts;
    int bEndsEarlierRun;
};

/// An attempt that broke with nFault, gaining nGained bytes, with
/// nAttemptsLeft (-1: no -r); bFile: the output is a file.
CAttemptFacts Broke(int nFault, long long nGained, int nAttemptsLeft, int bFile = 1) {
    CAttemptFacts facts;
    facts.m_nFault = nFault;
    facts.m_nGained = nGained;
    facts.m_nAttemptsLeft = nAttemptsLeft;
    facts.m_bRewritable = bFile;
    return facts;
}

CAttemptFacts With(CAttemptFacts facts, int CAttemptFacts::*pField, int nValue) {
    facts.*pField = nValue;
    return facts;
}

const CRetryCase kCases[] = {
    // Without -r nothing is tried again.
    {"no_retries_connection", Broke(FTP_FAULT_CONNECTION, 100, -1), kRetryGiveUp, 0, 0},
    {"no_retries_logon", Broke(FTP_FAULT_LOGON, 0, -1), kRetryGiveUp, 0, 0},
    // A fault that will not pass ends the file, attempts left or not.
    {"final_fault", Broke(FTP_FAULT_FINAL, 0, 5), kRetryGiveUp, 0, 0},
    {"final_fault_after_bytes", Broke(FTP_FAULT_FINAL, 4096, 5), kRetryGiveUp, 0, 0},
    // A local write failure ends it whatever the server did.
    {"write_failed", With(Broke(FTP_FAULT_CONNECTION, 10, 5), &CAttemptFacts::m_bWriteFailed, 1),
     kRetryWriteFailed, 0, 0},
    // Bytes gained: the next attempt is free.
    {"gained_resumes_free", Broke(FTP_FAULT_CONNECTION, 1, 0), kRetryResume, 0, 0},
    {"gained_at_limit", Broke(FTP_FAULT_CONNECTION, 65536, 0), kRetryResume, 0, 0},
    // Nothing gained: it costs one attempt, and none left ends it.
    {"nothing_gained_counts", Broke(FTP_FAULT_CONNECTION, 0, 3), kRetryResume, 1, 0},
    {"nothing_gained_none_left", Broke(FTP_FAULT_CONNECTION, 0, 0), kRetryGiveUp, 0, 0},
    {"logon_failed_counts", Broke(FTP_FAULT_LOGON, 0, 1), kRetryResume, 1, 0},
    {"limit_counts", Broke(FTP_FAULT_LIMIT, 0, 1), kRetryResume, 1, 0},
    // The server would not restart: a file is emptied and fetched again,
    // which counts even when bytes came.
    {"no_restart_file", Broke(FTP_FAULT_NO_RESTART, 100, 2), kRetryRestart, 1, 0},
    {"no_restart_none_left", Broke(FTP_FAULT_NO_RESTART, 100, 0), kRetryGiveUp, 0, 0},
    {"no_restart_stdout", Broke(FTP_FAULT_NO_RESTART, 0, 2, 0), kRetryFromStart, 1, 0},
    // The overlap differed, or more came than the size.
    {"differed_file", With(Broke(FTP_FAULT_NONE, 0, 1), &CAttemptFacts::m_bDiffered, 1), kRetryRestart, 1, 0},
    {"too_long_file", With(Broke(FTP_FAULT_NONE, 0, 1), &CAttemptFacts::m_bTooLong, 1), kRetryRestart, 1, 0},
    {"differed_stdout", With(Broke(FTP_FAULT_NONE, 0, 1, 0), &CAttemptFacts::m_bDiffered, 1), kRetryFromStart, 1,
     0},
    // Standard output fetched from byte 0 and still different: not the file
    // whose bytes were given out.
    {"differed_stdout_from_start",
     With(With(Broke(FTP_FAULT_NONE, 0, 3, 0), &CAttemptFacts::m_bDiffered, 1), &CAttemptFacts::m_bFromStart, 1),
     kRetryGiveUp, 0, 0},
    // A refused REST from byte 0 on standard output: fetched from the start.
    {"no_restart_stdout_from_start", With(Broke(FTP_FAULT_NO_RESTART, 0, 3, 0), &CAttemptFacts::m_bFromStart, 1),
     kRetryFromStart, 1, 0},
    // -c: an earlier run's data that proves not to fit is fetched again
    // once, uncounted, with -r or without.
    {"earlier_run_differed_no_r",
     With(With(Broke(FTP_FAULT_NONE, 0, -1), &CAttemptFacts::m_bDiffered, 1), &CAttemptFacts::m_bEarlierRun, 1),
     kRetryRestart, 0, 1},
    {"earlier_run_no_restart",
     With(Broke(FTP_FAULT_NO_RESTART, 0, 0), &CAttemptFacts::m_bEarlierRun, 1), kRetryRestart, 0, 1},
    {"earlier_run_broke_no_r", With(Broke(FTP_FAULT_CONNECTION, 10, -1), &CAttemptFacts::m_bEarlierRun, 1),
     kRetryGiveUp, 0, 0},
    {"earlier_run_broke_with_r", With(Broke(FTP_FAULT_CONNECTION, 0, 2), &CAttemptFacts::m_bEarlierRun, 1),
     kRetryResume, 1, 0},
};

class RetryDecision : public ::testing::TestWithParam<CRetryCase> {};

TEST_P(RetryDecision, GivesTheNextStep) {
    const CRetryCase& test = GetParam();
    CRetryDecision decision = DecideRetry(test.facts);
    EXPECT_EQ(decision.m_step, test.step);
    EXPECT_EQ(decision.m_bCountsAttempt, test.bCounts);
    EXPECT_EQ(decision.m_bEndsEarlierRun, test.bEndsEarlierRun);
}

INSTANTIATE_TEST_SUITE_P(Cases, RetryDecision, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CRetryCase>& info) { return info.param.pszName; });

TEST(RetryDecision, WordsWhatBroke) {
    CAttemptFacts facts = Broke(FTP_FAULT_NO_RESTART, 0, 1);
    EXPECT_STREQ(WhatBroke(facts), "the server refused to restart the transfer");
    facts.m_bTooLong = 1;
    EXPECT_STREQ(WhatBroke(facts), "the server sent more than the file's size");
    facts.m_bDiffered = 1;
    EXPECT_STREQ(WhatBroke(facts), "the data sent again differed from the data kept");
    EXPECT_STREQ(WhatBroke(Broke(FTP_FAULT_LOGON, 0, 1)), "the logon failed");
    EXPECT_STREQ(WhatBroke(Broke(FTP_FAULT_CONNECTION, 0, 1)), "the connection broke");
}

}  // namespace
