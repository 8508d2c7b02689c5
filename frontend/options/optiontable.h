// The options of the command, each declared once: its letter (or long
// name), how its value is written, the range of a number, the field of
// COptions it sets, where it is offered, and its lines in --help.  The
// parser (options.cpp) reads its flags through this table, --help is
// printed from it, and the unit tests hold it against the manual page.
#ifndef PELMOR_FRONTEND_OPTIONTABLE_H
#define PELMOR_FRONTEND_OPTIONTABLE_H

#include <stddef.h>
#include <stdio.h>

#include "frontend/options/options.h"

/// How a flag's value is written: directly after its letter, in the same
/// argument.
enum EOptionValue {
    kValueNone,    // nothing may follow the letter ("-c1" is no flag)
    kValueNumber,  // a decimal number from m_nLeast to m_nMost
    kValueRest,    // the rest of the argument as it is, empty too
    kValueName,    // a name that is not empty
    kValueDigest,  // one of the digest names of DigestFromOptionName
    kValueUsage    // prints the usage text, whatever follows
};

/// The programs that offer an option, and whose --help lists it.  The
/// Windows program still reads -s, to refuse it with its own message:
/// WinINet has no FTP over TLS.
const int kOnPosix = 1;
const int kOnWindows = 2;
const int kOnBoth = kOnPosix | kOnWindows;
#ifdef _WIN32
const int kOnThisPlatform = kOnWindows;
#else
const int kOnThisPlatform = kOnPosix;
#endif

/// One form of an option in --help, such as "-s" or "-s<file>", and its
/// lines there (separated by line feeds, without the last one).  {least},
/// {most} and {alone} stand for the option's numbers.
struct COptionHelp {
    const char* m_pszForm;
    const char* m_pszLines;
};

/// One option.  A flag has a letter, taken in either case, and is given
/// before <server>; an option with a long name is given alone.
struct COptionSpec {
    char m_cLetter;               // lower case; '\0' for a long name
    const char* m_pszLongName;    // "help" for --help, or null
    EOptionValue m_eValue;
    int m_bAlone;                 // the letter may stand without its value
    int m_nLeast;                 // kValueNumber: the range
    int m_nMost;
    int m_nAlone;                 // set for the letter alone (an int field)
    const char* m_pszValueWhat;   // the value, as a refusal names it
    int COptions::*m_pnField;     // the int field set, or null
    const char* COptions::*m_ppszField;  // the text field set, or null
    const char* COptions::*m_ppszArgument;  // set to the whole argument, or null
    int COptions::*m_pbGiven;     // set to 1 when the flag is given, or null
    int m_nOffered;               // kOnPosix, kOnWindows, kOnBoth
    COptionHelp m_help[2];        // null forms where it has fewer; none
                                  // where the usage text describes it
};

/// The table, in the order --help lists it, and its length.
extern const COptionSpec kOptionTable[];
extern const size_t kOptionCount;

/// The flag with this letter, in either case, or null.
const COptionSpec* FindFlag(char cLetter);

/// Writes the lines --help adds after the usage text for the options that
/// nOffered (kOnPosix or kOnWindows) offers.
void PrintOptionHelp(FILE* pFile, int nOffered);

#endif  // PELMOR_FRONTEND_OPTIONTABLE_H
