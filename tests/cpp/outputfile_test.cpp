// The output files an interrupt finds: from the moment Open yields, a -c
// partial file and its facts stay whole, and a plain temporary file goes.
#include "frontend/local/outputfile.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Runs COutputFile in a fresh scratch directory and stands in for an interrupt by calling
// CTemporaryFiles directly, with no real signal. Each test opens a target, writes through the
// stream, interrupts, and checks the directory while the COutputFile is still open, so its own
// Keep or Discard at the end cannot affect the result.
class OutputFileInterruptTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this must be a writable array, not a
        // pointer to a literal.
        char szTemplate[] = "/tmp/pelmor-outputfile-XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_dir = szTemplate;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    bool Exists(const std::string& name) const {
        struct stat st;
        return stat((m_dir + "/" + name).c_str(), &st) == 0;
    }
    std::string Read(const std::string& name) const {
        std::string text;
        FILE* pFile = fopen((m_dir + "/" + name).c_str(), "rb");
        // The marker keeps a missing file from comparing equal to an empty one.
        if (pFile == nullptr) return "(absent)";
        char aBlock[4096];
        size_t nRead;
        while ((nRead = fread(aBlock, 1, sizeof aBlock, pFile)) > 0) text.append(aBlock, nRead);
        fclose(pFile);
        return text;
    }
    /// What the interrupt handler does.
    static void Interrupt() {
        CTemporaryFiles::Lock();
        CTemporaryFiles::RemoveAll(1);
        CTemporaryFiles::Unlock();
    }
    std::string m_dir;
};

TEST_F(OutputFileInterruptTest, APartialFileIsKeptFromTheMomentOpenYields) {
    std::string target = m_dir + "/f.bin";
    COutputFile output;
    ASSERT_EQ(output.Open(target.c_str(), "facts of f.bin\n"), 1);
    ASSERT_EQ(fwrite("first bytes", 1, 11, output.Stream()), 11u);
    // Nothing else has been called on the file: the interrupt comes now.
    Interrupt();
    // The test neither flushes nor closes the stream, so this also requires the bytes to have
    // reached the disk by the end of the interrupt.
    EXPECT_EQ(Read(".f.bin.pelmor-part"), "first bytes");
    EXPECT_EQ(Read(".f.bin.pelmor-facts"), "facts of f.bin\n");
    EXPECT_FALSE(Exists("f.bin"));
    output.Keep();
}

TEST_F(OutputFileInterruptTest, APlainTemporaryFileIsRemoved) {
    std::string target = m_dir + "/g.bin";
    {
        // With old content in place, Read tells the outcomes apart: "old" if untouched, "new
        // bytes" if replaced, "(absent)" if deleted.
        FILE* pOld = fopen(target.c_str(), "wb");
        ASSERT_NE(pOld, nullptr);
        fputs("old", pOld);
        fclose(pOld);
    }
    COutputFile output;
    ASSERT_EQ(output.Open(target.c_str()), 1);
    ASSERT_EQ(fwrite("new bytes", 1, 9, output.Stream()), 9u);
    Interrupt();
    EXPECT_EQ(Read("g.bin"), "old") << "the target is touched only by a commit";
    EXPECT_EQ(std::string(), [&] {
        std::string listing;
        // Listing with -A includes dot files, so a leftover shows up whatever its name.
        std::string command = "ls -A '" + m_dir + "'";
        FILE* pList = popen(command.c_str(), "r");
        char szLine[512];
        // fgets keeps the newline, hence the comparison with "g.bin\n".
        while (pList != nullptr && fgets(szLine, sizeof szLine, pList) != nullptr)
            if (std::string(szLine) != "g.bin\n") listing += szLine;
        if (pList != nullptr) pclose(pList);
        return listing;
    }()) << "a temporary file was left";
    output.Discard();
}

/// nLength bytes that tell their file (cMark) and their place apart.
std::string Pattern(char cMark, size_t nLength) {
    std::string data(nLength, '\0');
    for (size_t i = 0; i < nLength; ++i) data[i] = static_cast<char>(cMark + (i / 4096) % 7 + (i % 251));
    return data;
}

/// Writes data to the open output in blocks of nBlock bytes.
bool WriteInBlocks(COutputFile* pOutput, const std::string& data, size_t nBlock) {
    for (size_t nAt = 0; nAt < data.size(); nAt += nBlock) {
        size_t nPart = data.size() - nAt < nBlock ? data.size() - nAt : nBlock;
        if (fwrite(data.data() + nAt, 1, nPart, pOutput->Stream()) != nPart) return false;
    }
    return true;
}

// Each file's stream gets the large buffer only when no other open file
// of the thread has it, and every thread has its own: files written at once,
// on one thread or on several, keep their own bytes.
TEST_F(OutputFileInterruptTest, FilesWrittenAtOnceKeepTheirOwnBytes) {
    const size_t kLength = (3 << 20) + 12345;
    std::string first = Pattern('a', kLength);
    std::string second = Pattern('A', kLength);
    {
        COutputFile one;
        COutputFile two;
        ASSERT_EQ(one.Open((m_dir + "/one.bin").c_str()), 1);
        ASSERT_EQ(two.Open((m_dir + "/two.bin").c_str()), 1);
        for (size_t nAt = 0; nAt < kLength; nAt += 65536) {
            size_t nPart = kLength - nAt < 65536 ? kLength - nAt : 65536;
            ASSERT_EQ(fwrite(first.data() + nAt, 1, nPart, one.Stream()), nPart);
            ASSERT_EQ(fwrite(second.data() + nAt, 1, nPart, two.Stream()), nPart);
        }
        ASSERT_EQ(two.Commit(), 1);
        ASSERT_EQ(one.Commit(), 1);
    }
    EXPECT_TRUE(Read("one.bin") == first) << "one.bin holds other bytes";
    EXPECT_TRUE(Read("two.bin") == second) << "two.bin holds other bytes";

    std::vector<std::thread> threads;
    std::vector<int> committed(4, 0);
    for (int n = 0; n < 4; ++n) {
        threads.emplace_back([&, n] {
            // Two files one after the other on each thread: the buffer
            // goes from the first to the second.
            for (int nFile = 0; nFile < 2; ++nFile) {
                COutputFile output;
                std::string name = m_dir + "/t" + std::to_string(n) + "-" + std::to_string(nFile);
                if (output.Open(name.c_str()) != 1) return;
                if (!WriteInBlocks(&output, Pattern(static_cast<char>('0' + n + nFile), kLength), 40000)) return;
                if (output.Commit() != 1) return;
                ++committed[n];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int n = 0; n < 4; ++n) {
        EXPECT_EQ(committed[n], 2) << "thread " << n;
        for (int nFile = 0; nFile < 2; ++nFile) {
            std::string name = "t" + std::to_string(n) + "-" + std::to_string(nFile);
            EXPECT_TRUE(Read(name) == Pattern(static_cast<char>('0' + n + nFile), kLength)) << name;
        }
    }
}

}  // namespace
