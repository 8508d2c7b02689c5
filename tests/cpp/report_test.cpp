// The run's report (-l): records reach the report while it is open and
// only then, the records under way are written as failed once, and the
// output that is the report is told from another.
#include "frontend/reporting/report.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "test_support.h"

namespace {

class ReportTest : public ::testing::Test {
protected:
    std::string PathOf(const char* pszName) const { return m_dir.Path() + "/" + pszName; }
    std::string Lines() const { return m_dir.Read("report.jsonl"); }
    CScratchDir m_dir;
};

CFileResult Retrieved(long long nBytes) {
    CFileResult result;
    result.m_nStatus = kFileRetrieved;
    result.m_nBytes = nBytes;
    result.m_nReceived = nBytes;
    result.m_nAttempts = 1;
    return result;
}

TEST_F(ReportTest, RecordsReachTheReportOnlyWhileItIsOpen) {
    WriteReportRecord(1, "before", NULL, Retrieved(1), 0.0);
    EXPECT_FALSE(ReportIsOpen());
    CReport report;
    ASSERT_EQ(report.Open(PathOf("report.jsonl").c_str(), NULL), 1);
    EXPECT_TRUE(ReportIsOpen());
    WriteReportRecord(2, "during", "out", Retrieved(5), 0.0);
    EXPECT_EQ(report.Close(), 1);
    EXPECT_FALSE(ReportIsOpen());
    WriteReportRecord(3, "after", NULL, Retrieved(1), 0.0);
    std::string lines = Lines();
    EXPECT_EQ(lines, ReportRecord(2, "during", "out", Retrieved(5), 0.0));
    EXPECT_EQ(report.Close(), 1);
}

TEST_F(ReportTest, AReportDestroyedOpenIsNoLongerTheRuns) {
    {
        CReport report;
        ASSERT_EQ(report.Open(PathOf("report.jsonl").c_str(), NULL), 1);
        EXPECT_TRUE(IsReportFile(PathOf("report.jsonl").c_str()));
    }
    EXPECT_FALSE(ReportIsOpen());
    EXPECT_FALSE(IsReportFile(PathOf("report.jsonl").c_str()));
    WriteReportRecord(1, "later", NULL, Retrieved(1), 0.0);
    EXPECT_EQ(Lines(), "");
}

TEST_F(ReportTest, TheReportIsToldFromAnotherOutput) {
    CReport report;
    ASSERT_EQ(report.Open(PathOf("report.jsonl").c_str(), NULL), 1);
    EXPECT_TRUE(IsReportFile(PathOf("report.jsonl").c_str()));
    EXPECT_TRUE(IsReportFile((m_dir.Path() + "/./report.jsonl").c_str()));
    EXPECT_FALSE(IsReportFile(PathOf("other.bin").c_str()));
}

TEST_F(ReportTest, AnOutputNamedLikeTheReportIsRefusedBeforeItIsEmptied) {
    m_dir.Write("same", "kept");
    CReport report;
    EXPECT_EQ(report.Open(PathOf("same").c_str(), PathOf("same").c_str()), 0);
    EXPECT_FALSE(ReportIsOpen());
    EXPECT_EQ(m_dir.Read("same"), "kept");
}

TEST_F(ReportTest, EntriesUnderWayAreWrittenAsFailedOnce) {
    CReport report;
    ASSERT_EQ(report.Open(PathOf("report.jsonl").c_str(), NULL), 1);
    SetReportEntry(7);
    CPendingRecord here("here", "out");
    here.SetProgress(10, 12, 1);
    // A record of another thread's, left alone when only this thread's go.
    std::string there;
    std::thread other([&] {
        SetReportEntry(8);
        CPendingRecord record("there", NULL);
        WritePendingRecordsOf(ReportThreadMark(), "stalled here");
        there = Lines();
        CFileResult result = Retrieved(3);
        record.Write(result);
    });
    other.join();
    // The seconds are the time taken: the rest of the record is compared.
    ASSERT_NE(there.find("\"entry\": 8, \"input\": \"there\""), std::string::npos) << there;
    EXPECT_NE(there.find("\"outcome\": \"failed\""), std::string::npos) << there;
    EXPECT_NE(there.find("\"failure\": \"stalled here\", \"may_pass\": true"), std::string::npos) << there;
    // Written as failed: the thread's own Write came too late to add one.
    EXPECT_EQ(Lines(), there);

    WritePendingRecords("the run ends");
    std::string lines = Lines();
    ASSERT_EQ(lines.compare(0, there.size(), there), 0);
    std::string last = lines.substr(there.size());
    EXPECT_NE(last.find("\"entry\": 7, \"input\": \"here\", \"output\": \"out\", \"outcome\": \"failed\", "
                        "\"bytes\": 10, \"received\": 12"),
              std::string::npos)
        << last;
    EXPECT_NE(last.find("\"attempts\": 1"), std::string::npos) << last;
    here.Write(Retrieved(10));
    EXPECT_EQ(Lines(), lines);
    SetReportEntry(1);
}

}  // namespace
