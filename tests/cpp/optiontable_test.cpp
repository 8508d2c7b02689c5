// The option table against the manual page: every option the parser reads
// has its entry in the manual's option list, written with its value as the
// parser takes it, and the manual lists no option the table lacks.
#include "frontend/options/optiontable.h"

#include <gtest/gtest.h>

#include <string.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> ManualLines() {
    std::ifstream file(PELMOR_MANUAL);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

/// "-j" or "--help" for a manual's "Fl j ..." words, and how the value
/// follows: "none", "value" or "optional".
void ReadManualOption(std::istringstream* pWords, std::map<std::string, std::string>* pOptions) {
    std::string strName, strNs, strNext;
    *pWords >> strName >> strNs >> strNext;
    for (const char* pszEscape : {"\\&", "\\"}) {
        size_t nAt = strName.find(pszEscape);
        if (nAt != std::string::npos) strName.erase(nAt, strlen(pszEscape));
    }
    (*pOptions)["-" + strName] = strNs != "Ns" ? "none" : strNext == "Op" ? "optional" : "value";
}

/// The entries of the manual's option list, in DESCRIPTION.
std::map<std::string, std::string> ManualOptions() {
    std::map<std::string, std::string> options;
    int nDepth = -1;
    for (const std::string& line : ManualLines()) {
        if (line == ".Sh DESCRIPTION") nDepth = 0;
        if (nDepth < 0) continue;
        if (line.compare(0, 3, ".Bl") == 0) ++nDepth;
        if (line.compare(0, 3, ".El") == 0 && --nDepth == 0) break;
        if (nDepth == 1 && line.compare(0, 7, ".It Fl ") == 0) {
            std::istringstream words(line.substr(7));
            ReadManualOption(&words, &options);
        }
    }
    return options;
}

/// The flags of the SYNOPSIS's first form, "[-j connections]" and the like.
std::map<std::string, std::string> SynopsisFlags() {
    std::map<std::string, std::string> flags;
    int bIn = 0;
    for (const std::string& line : ManualLines()) {
        if (line == ".Sh SYNOPSIS") bIn = 1;
        else if (bIn && line.compare(0, 4, ".Ar ") == 0) break;
        else if (bIn && line.compare(0, 7, ".Op Fl ") == 0) {
            std::istringstream words(line.substr(7));
            ReadManualOption(&words, &flags);
        }
    }
    return flags;
}

std::string TableName(const COptionSpec& option) {
    return option.m_pszLongName != NULL ? std::string("--") + option.m_pszLongName
                                        : std::string("-") + option.m_cLetter;
}

std::string TableValue(const COptionSpec& option) {
    if (option.m_eValue == kValueNone || option.m_eValue == kValueUsage) return "none";
    return option.m_bAlone && option.m_eValue != kValueRest ? "optional" : "value";
}

TEST(OptionTable, TheManualsOptionListHasEveryOptionAndNoOther) {
    std::map<std::string, std::string> manual = ManualOptions();
    std::map<std::string, std::string> table;
    for (size_t i = 0; i < kOptionCount; ++i) table[TableName(kOptionTable[i])] = TableValue(kOptionTable[i]);
    EXPECT_EQ(manual, table);
}

TEST(OptionTable, TheSynopsisHasEveryFlagThatSetsAField) {
    std::map<std::string, std::string> table;
    for (size_t i = 0; i < kOptionCount; ++i)
        if (kOptionTable[i].m_cLetter != '\0' && kOptionTable[i].m_eValue != kValueUsage)
            table[TableName(kOptionTable[i])] = TableValue(kOptionTable[i]);
    EXPECT_EQ(SynopsisFlags(), table);
}

/// A flag's forms in --help show how its value is written: "-j<N>" where a
/// value must follow, "-r[<N>]" or "-s" with "-s<file>" where it may.
TEST(OptionTable, HelpFormsWriteTheValueAsItIsRead) {
    for (size_t i = 0; i < kOptionCount; ++i) {
        const COptionSpec& option = kOptionTable[i];
        std::string strName = TableName(option), strKinds;
        for (const COptionHelp& help : option.m_help) {
            if (help.m_pszForm == NULL) continue;
            std::string strForm = help.m_pszForm;
            ASSERT_EQ(strForm.compare(0, strName.size(), strName), 0) << strForm;
            std::string strRest = strForm.substr(strName.size());
            strKinds += strRest.empty() ? "n" : strRest[0] == '[' ? "o" : "v";
        }
        if (strKinds.empty()) continue;
        std::string strValue = strKinds == "n" ? "none" : strKinds == "v" ? "value" : "optional";
        EXPECT_EQ(strValue, TableValue(option)) << strName;
    }
}

TEST(OptionTable, FlagsAreFoundInEitherCase) {
    for (size_t i = 0; i < kOptionCount; ++i) {
        char cLetter = kOptionTable[i].m_cLetter;
        if (cLetter < 'a' || cLetter > 'z') continue;
        EXPECT_EQ(FindFlag(cLetter), &kOptionTable[i]);
        EXPECT_EQ(FindFlag(static_cast<char>(cLetter - 'a' + 'A')), &kOptionTable[i]);
    }
    EXPECT_EQ(FindFlag('x'), nullptr);
    EXPECT_EQ(FindFlag('-'), nullptr);
    EXPECT_EQ(FindFlag('\0'), nullptr);
}

}  // namespace
