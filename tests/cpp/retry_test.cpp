// The retry decision, case by case: what an attempt told, and the step that
// must follow.
#include <stdio.h>

#include <gtest/gtest.h>

#include "frontend/retrieval/retry.h"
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
    // 64 KiB and more gained: the next attempt is free.
    {"gained_resumes_free", Broke(FTP_FAULT_CONNECTION, 1 << 20, 0), kRetryResume, 0, 0},
    {"gained_at_limit", Broke(FTP_FAULT_CONNECTION, 65536, 0), kRetryResume, 0, 0},
    // Fewer new bytes count as none: a trickle ends after the attempts left.
    {"little_gained_counts", Broke(FTP_FAULT_CONNECTION, 65535, 3), kRetryResume, 1, 0},
    {"little_gained_none_left", Broke(FTP_FAULT_CONNECTION, 5, 0), kRetryGiveUp, 0, 0},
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
    // The transfer was told another size than the kept bytes came with:
    // another version.  A file starts over (counted); an output that cannot
    // be emptied ends, as what it was given is of the old version.
    {"changed_file", With(Broke(FTP_FAULT_NONE, 0, 2), &CAttemptFacts::m_bChanged, 1), kRetryRestart, 1, 0},
    {"changed_file_none_left", With(Broke(FTP_FAULT_NONE, 0, 0), &CAttemptFacts::m_bChanged, 1), kRetryGiveUp, 0,
     0},
    {"changed_stdout", With(Broke(FTP_FAULT_NONE, 0, 2, 0), &CAttemptFacts::m_bChanged, 1), kRetryGiveUp, 0, 0},
    // Kept bytes of no known size: no resume of them can be proved.
    {"no_size_file", With(Broke(FTP_FAULT_CONNECTION, 500000, 2), &CAttemptFacts::m_bNoSize, 1), kRetryRestart, 1,
     0},
    {"no_size_stdout", With(Broke(FTP_FAULT_CONNECTION, 500000, 2, 0), &CAttemptFacts::m_bNoSize, 1), kRetryGiveUp,
     0, 0},
    {"no_size_final_fault", With(Broke(FTP_FAULT_FINAL, 0, 2), &CAttemptFacts::m_bNoSize, 1), kRetryGiveUp, 0, 0},
    {"no_size_no_r", With(Broke(FTP_FAULT_CONNECTION, 500000, -1), &CAttemptFacts::m_bNoSize, 1), kRetryGiveUp, 0,
     0},
    // A refusal for now resumes like a broken connection.
    {"refused_for_now", Broke(FTP_FAULT_REFUSED, 0, 2), kRetryResume, 1, 0},
    {"refused_for_now_none_left", Broke(FTP_FAULT_REFUSED, 0, 0), kRetryGiveUp, 0, 0},
    // Two sizes for one file: what came is of neither proved, so the file
    // comes again from byte 0, as one attempt, however much came.
    {"two_sizes_file", Broke(FTP_FAULT_SIZES, 1 << 20, 2), kRetryRestart, 1, 0},
    {"two_sizes_stdout", Broke(FTP_FAULT_SIZES, 1 << 20, 2, 0), kRetryFromStart, 1, 0},
    {"two_sizes_none_left", Broke(FTP_FAULT_SIZES, 1 << 20, 0), kRetryGiveUp, 0, 0},
    {"two_sizes_no_r", Broke(FTP_FAULT_SIZES, 1 << 20, -1), kRetryGiveUp, 0, 0},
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
    EXPECT_STREQ(WhatBroke(Broke(FTP_FAULT_REFUSED, 0, 1)), "the server refused the transfer for now");
    EXPECT_STREQ(WhatBroke(Broke(FTP_FAULT_SIZES, 0, 1)), "the server gave two sizes for the file");
    EXPECT_STREQ(WhatBroke(With(Broke(FTP_FAULT_NONE, 0, 1), &CAttemptFacts::m_bChanged, 1)),
                 "the file changed on the server");
    // A new logon that failed is not worded as a transfer that broke.
    CAttemptFacts logon = With(Broke(FTP_FAULT_CONNECTION, 0, 1), &CAttemptFacts::m_bLogonFailed, 1);
    EXPECT_STREQ(WhatBroke(logon), "the server could not be reached");
    logon.m_nFault = FTP_FAULT_LOGON;
    EXPECT_STREQ(WhatBroke(logon), "the logon failed");
}

/// The facts a server told: a size (-1 for none) and an MDTM time ("" for none).
CRemoteFacts Told(long long nSize, const char* pszModified) {
    CRemoteFacts facts;
    facts.m_nSize = nSize;
    snprintf(facts.m_szModified, sizeof facts.m_szModified, "%s", pszModified);
    return facts;
}

struct CProofCase {
    const char* pszName;
    CRemoteFacts kept;  // what the server told when the kept bytes came
    CRemoteFacts now;   // what it tells before the resume
    long long nKept;
    const char* pszWhy;  // null: the resume is proved
};

const char kTime[] = "20240102030405";
const char kLater[] = "20240102030406";

const CProofCase kProofs[] = {
    {"same_size_and_time", Told(1000, kTime), Told(1000, kTime), 400, NULL},
    {"same_size_no_mdtm_either_time", Told(1000, ""), Told(1000, ""), 400, NULL},
    {"all_kept", Told(1000, kTime), Told(1000, kTime), 1000, NULL},
    {"no_size_then", Told(-1, kTime), Told(1000, kTime), 400, "the server gives no size to resume by"},
    {"no_size_now", Told(1000, kTime), Told(-1, kTime), 400, "the server gives no size to resume by"},
    {"no_size_at_all", Told(-1, ""), Told(-1, ""), 400, "the server gives no size to resume by"},
    {"other_size", Told(1000, kTime), Told(1200, kTime), 400, "it changed on the server"},
    {"other_time", Told(1000, kTime), Told(1000, kLater), 400, "it changed on the server"},
    {"time_given_only_now", Told(1000, ""), Told(1000, kTime), 400, "it changed on the server"},
    {"more_kept_than_the_file", Told(1000, kTime), Told(1000, kTime), 1001,
     "more bytes are kept than the file holds"},
};

class ResumeProof : public ::testing::TestWithParam<CProofCase> {};

TEST_P(ResumeProof, IsTakenOnlyWhenTheFactsHold) {
    const CProofCase& test = GetParam();
    const char* pszWhy = WhyNoResume(test.kept, test.now, test.nKept);
    if (test.pszWhy == NULL) {
        EXPECT_EQ(pszWhy, nullptr) << pszWhy;
    } else {
        ASSERT_NE(pszWhy, nullptr);
        EXPECT_STREQ(pszWhy, test.pszWhy);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResumeProof, ::testing::ValuesIn(kProofs),
                         [](const ::testing::TestParamInfo<CProofCase>& info) { return info.param.pszName; });

}  // namespace
