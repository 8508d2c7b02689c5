#include "frontend/local/entryname.h"

#include <stdlib.h>
#include <string.h>

#include "frontend/local/localtree.h"

namespace {

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

/// Yields 1 when the nDigit bytes at pszDigit are a digit Windows takes in
/// a port's name: 1-9, or the superscripts 1, 2 and 3 (ISO 8859-1 bytes,
/// as the ANSI code page gives them, or their UTF-8 form).
int IsPortDigit(const char* pszDigit, size_t nDigit) {
    unsigned char c = static_cast<unsigned char>(pszDigit[nDigit - 1]);
    int bSuperscript = c == 0xB9 || c == 0xB2 || c == 0xB3;
    if (nDigit == 1) return (c >= '1' && c <= '9') || bSuperscript;
    return nDigit == 2 && static_cast<unsigned char>(pszDigit[0]) == 0xC2 && bSuperscript;
}

/// Yields 1 when the nStem bytes at pszStem are, in any case, pszWord.
int IsWordInAnyCase(const char* pszStem, size_t nStem, const char* pszWord) {
    if (strlen(pszWord) != nStem) return 0;
    for (size_t i = 0; i < nStem; ++i) {
        if (Upper(pszStem[i]) != pszWord[i]) return 0;
    }
    return 1;
}

}  // namespace

int IsWindowsDeviceName(const char* pszBase) {
    static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    // "CON .txt" and "CON:" are CON as well: spaces before the dot or the
    // colon are dropped.
    size_t nStem = strcspn(pszBase, ".:");
    while (nStem > 0 && pszBase[nStem - 1] == ' ') --nStem;
    for (const char* pszDevice : kDevices) {
        if (IsWordInAnyCase(pszBase, nStem, pszDevice)) return 1;
    }
    return nStem >= 4 && nStem <= 5 && (IsWordInAnyCase(pszBase, 3, "COM") || IsWordInAnyCase(pszBase, 3, "LPT")) &&
           IsPortDigit(pszBase + 3, nStem - 3);
}

namespace {

/// Room kept for ".<name>.pelmor-XXXXXX" beside a file: the longest of the
/// side names the output file makes.
const size_t kSideName = sizeof ".pelmor-XXXXXX" - 1 + 1;

/// Yields 1 when p starts a control character: C0, DEL, or a C1 control in
/// its UTF-8 form (0xC2 0x80 to 0x9F), on which a terminal acts as well.
int IsControlAt(const char* p) {
    unsigned char c = static_cast<unsigned char>(p[0]);
    if (c < 0x20 || c == 0x7F) return 1;
    unsigned char cNext = static_cast<unsigned char>(p[1]);
    return c == 0xC2 && cNext >= 0x80 && cNext <= 0x9F ? 1 : 0;
}

}  // namespace

const char* UnsafeEntryName(const char* pszName, size_t nParentPath, const CNameRules& rules) {
    if (pszName == NULL || pszName[0] == '\0') return "an empty name";
    if (strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0)
        return "the name of a directory itself or of its parent";
    for (const char* p = pszName; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (IsControlAt(p)) return "a control character in the name";
        if (c == '/') return "a slash in the name";
        if (rules.m_bWindows && (c == '\\' || c == ':')) return "a backslash or colon in the name";
        if (rules.m_bWindows && (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*'))
            return "a character Windows does not take in a name";
    }
    size_t nName = strlen(pszName);
    if (nName > rules.m_nMaxName) return "a name too long for this system";
    if (rules.m_bWindows) {
        char cLast = pszName[nName - 1];
        if (cLast == '.' || cLast == ' ') return "a name ending in a dot or a space";
        if (IsWindowsDeviceName(pszName)) return "a name Windows keeps for a device";
    }
    // The temporary, partial and facts files made beside a target carry
    // ".pelmor-"; a listed name of that shape could be taken for one of
    // another file's, or have its own taken over.
    if (strstr(pszName, ".pelmor-") != NULL) return "a name kept for the files this program makes beside a target";
    if (rules.m_nMaxPath > 0 && nParentPath + 1 + nName + kSideName > rules.m_nMaxPath)
        return "a path too long for this system";
    return NULL;
}

std::string EntryNameKey(const char* pszName, const CNameRules& rules) {
    std::string key = pszName;
    if (!rules.m_bWindows || key.empty()) return key;
    if (rules.m_pfnUpper != NULL) {
        rules.m_pfnUpper(&key[0], key.size());
    } else {
        for (char& c : key) c = Upper(c);
    }
    return key;
}

int SameEntryName(const char* pszFirst, const char* pszSecond, const CNameRules& rules) {
    return EntryNameKey(pszFirst, rules) == EntryNameKey(pszSecond, rules);
}

void ShowableName(const char* pszName, char* pszShown, size_t nShown) {
    if (nShown == 0) return;
    size_t nAt = 0;
    for (const char* p = pszName; *p != '\0' && nAt + 1 < nShown; ++p) {
        if (!IsControlAt(p)) {
            pszShown[nAt++] = *p;
            continue;
        }
        pszShown[nAt++] = '?';
        if (static_cast<unsigned char>(*p) == 0xC2) ++p;  // the C1 control's second byte
    }
    pszShown[nAt] = '\0';
}

const char* DefaultTreeName(const char* pszRemote, char* pszName, size_t nName) {
    size_t nEnd = strlen(pszRemote);
    while (nEnd > 0 && pszRemote[nEnd - 1] == '/') --nEnd;
    size_t nStart = nEnd;
    while (nStart > 0 && pszRemote[nStart - 1] != '/') --nStart;
    if (nEnd - nStart + 1 > nName) return NULL;
    memcpy(pszName, pszRemote + nStart, nEnd - nStart);
    pszName[nEnd - nStart] = '\0';
    if (UnsafeEntryName(pszName, 0, LocalNameRules()) != NULL) return NULL;
    return pszName;
}

char* JoinLocalPath(const char* pszParent, const char* pszName, char cSeparator, const char* pszSeparators) {
    size_t nParent = pszParent != NULL ? strlen(pszParent) : 0;
    size_t nName = strlen(pszName);
    int bSeparator = nParent > 0 && strchr(pszSeparators, pszParent[nParent - 1]) == NULL;
    char* pszPath = static_cast<char*>(malloc(nParent + bSeparator + nName + 1));
    if (pszPath == NULL) return NULL;
    if (nParent > 0) memcpy(pszPath, pszParent, nParent);
    if (bSeparator) pszPath[nParent] = cSeparator;
    memcpy(pszPath + nParent + bSeparator, pszName, nName + 1);
    return pszPath;
}
