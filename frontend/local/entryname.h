// Names that a server's listing gives, checked before any of them becomes a
// local name.  Pure functions of the text: the platform's rules come in as a
// value, so both sets are tested on any platform.
#ifndef PELMOR_FRONTEND_ENTRYNAME_H
#define PELMOR_FRONTEND_ENTRYNAME_H

#include <stddef.h>

#include <string>

/// What a local file system takes as one part of a path.
struct CNameRules {
    /// Also refuse '\\' and ':', the names Windows reserves for devices
    /// (IsWindowsDeviceName) and a name ending in a dot or a space, which
    /// Windows would strip.
    int m_bWindows;
    /// The longest name, in bytes.
    size_t m_nMaxName;
    /// The longest path the platform opens (0: no limit, as every part is
    /// opened relative to its parent); a name that would make a longer one,
    /// with room for the temporary name beside it, is refused.
    size_t m_nMaxPath;
    /// With m_bWindows: puts the nName bytes of pszName in upper case, in
    /// place, as the file system compares names (the letters of the code
    /// page the names are made in, not only ASCII's); null: ASCII's alone.
    void (*m_pfnUpper)(char* pszName, size_t nName);
};

/// Yields null when pszName may name a file or directory of the local tree
/// (not one holding ".pelmor-", the mark of the files made beside a target)
/// under rules, whose parent's path is nParentPath bytes long; else the
/// reason, as text for "Skipping <name>: <reason>".
const char* UnsafeEntryName(const char* pszName, size_t nParentPath, const CNameRules& rules);

/// The key of pszName among the names of one directory: two names with
/// one key name one entry under rules (Windows compares names without
/// regard to case).
std::string EntryNameKey(const char* pszName, const CNameRules& rules);

/// Yields 1 when the two names would name the same entry under rules.
int SameEntryName(const char* pszFirst, const char* pszSecond, const CNameRules& rules);

/// Yields 1 when the base name pszBase is one Windows keeps for a device,
/// whatever directory it is in: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9
/// and LPT1-9 (and COM or LPT with a superscript 1, 2 or 3, as ISO 8859-1
/// or UTF-8 gives it), in any case, alone or before a dot or a colon.
int IsWindowsDeviceName(const char* pszBase);

/// Writes pszName into pszShown (nShown bytes) with every control
/// character as "?", for a line about a name that may hold any byte.
void ShowableName(const char* pszName, char* pszShown, size_t nShown);

#endif  // PELMOR_FRONTEND_ENTRYNAME_H
