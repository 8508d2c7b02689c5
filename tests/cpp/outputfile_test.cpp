// The output files an interrupt finds: from the moment Open yields, a -c
// partial file and its facts stay whole, and a plain temporary file goes.
#include "frontend/local/outputfile.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

class OutputFileInterruptTest : public ::testing::Test {
protected:
    void SetUp() override {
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
    EXPECT_EQ(Read(".f.bin.pelmor-part"), "first bytes");
    EXPECT_EQ(Read(".f.bin.pelmor-facts"), "facts of f.bin\n");
    EXPECT_FALSE(Exists("f.bin"));
    output.Keep();
}

TEST_F(OutputFileInterruptTest, APlainTemporaryFileIsRemoved) {
    std::string target = m_dir + "/g.bin";
    {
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
        std::string command = "ls -A '" + m_dir + "'";
        FILE* pList = popen(command.c_str(), "r");
        char szLine[512];
        while (pList != nullptr && fgets(szLine, sizeof szLine, pList) != nullptr)
            if (std::string(szLine) != "g.bin\n") listing += szLine;
        if (pList != nullptr) pclose(pList);
        return listing;
    }()) << "a temporary file was left";
    output.Discard();
}

}  // namespace
