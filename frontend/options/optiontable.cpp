/*
 * Holds the command's options as one constant table and answers two questions from it: which
 * option a flag's letter means, and what --help prints. A row says how a value is written, which
 * numbers it may take and, by pointer to member, which field of COptions receives it; FindFlag
 * hands such a row to its caller and sets nothing itself. PrintOptionHelp walks the same rows and
 * passes their forms to PrintHelpEntry, which puts the row's numbers into the text, so a range
 * filled in that way cannot drift from the one in the row. The functions keep no state between
 * calls and need no order.
 */
#include "frontend/options/optiontable.h"

#include <string.h>

#include "frontend/digest/digest.h"

namespace {

/// The most connections a batch list is retrieved over (-j).
const int kMaxConnections = 16;

/// -r: attempts that bring under 64 KiB new, when no number is given, and at most.
const int kDefaultRetries = 5;
// The bounds of -j and -r reach --help through {least}, {most} and {alone}, so a change here
// changes the text too. Figures written out in a help text, such as the 60 seconds of -t or the
// waits of -r, follow no constant and have to be edited by hand.
const int kMaxRetries = 100;

// Both headings begin with a line feed, which sets a blank line between each block and whatever
// was printed before it.
const char kOptionsHeading[] = "\nOptions, each given alone:\n";
const char kFlagsHeading[] = "\nFlags, before <server>:\n";

/// The URL form of the command, and ports.
const char kOtherForms[] =
    "\n"
    "Ports, and the command given a URL:\n"
    "  <server> and -p<proxy> may name a port: host:port, [IPv6 address]:port.\n"
    "  pelmor [flags] ftp://[id[:password]@]host[:port]/path [output]\n"
    "             in place of <server> <id> <password> <input>, percent-decoded;\n"
    "             the path names a file (with -m a directory); a URL with no\n"
    "             path reads the list from standard input, paths on that\n"
    "             server.  Without an id the logon is the netrc file's entry\n"
    "             for host, else anonymous; with an id and no password, the\n"
    "             password is the netrc file's for that id, else\n"
    "             $PELMOR_PASSWORD, else typed at the terminal, unechoed.\n"
    "             The netrc file: $NETRC, else ~/.netrc (Windows: _netrc,\n"
    "             then .netrc, in %HOME%, then %USERPROFILE%); on POSIX one\n"
    "             holding a password that others can read is refused.\n";

/// -a: the data connections' modes, as each program has them.
#ifdef _WIN32
const char kActiveModeHelp[] =
    "active mode: the server connects back for each file (PORT);\n"
    "this program always uses active mode, WinINet's default, so -a\n"
    "changes nothing";
#else
// The preprocessor chooses this text, not the nOffered given to PrintOptionHelp, so one build
// prints the same -a lines whichever platform it is asked about. Like the texts in the table it
// ends without a line feed, as PrintHelpEntry adds the last one.
const char kActiveModeHelp[] =
    "active mode: the server connects back for each file (EPRT,\n"
    "then PORT, to the address of the control connection); without\n"
    "-a, passive mode (EPSV, then PASV)";
#endif

/// The column at which a form's lines begin in --help.
const int kHelpIndent = 13;

/// Writes one form and its lines, {least}, {most} and {alone} replaced by
/// the option's numbers.
void PrintHelpEntry(FILE* pFile, const COptionSpec& option, const COptionHelp& help) {
    // Two spaces, the form padded to 10 and the space written next make 13 columns, so the first
    // line starts where the later ones do. A form longer than 10 characters would not be cut; it
    // would push its first line to the right.
    fprintf(pFile, "  %-*s", kHelpIndent - 3, help.m_pszForm);
    fputc(' ', pFile);
    for (const char* p = help.m_pszLines; *p != '\0'; ++p) {
        if (*p == '\n') {
            // An empty string padded to kHelpIndent gives the 13 spaces of a continuation line.
            fprintf(pFile, "\n%*s", kHelpIndent, "");
        } else if (strncmp(p, "{least}", 7) == 0) {
            // The placeholder has 7 characters: 6 are skipped here and the loop's ++p takes the
            // last. For -j, "({least} to {most})" comes out as "(1 to 16)". A renamed placeholder
            // needs its length changed both in the comparison and in the skip.
            fprintf(pFile, "%d", option.m_nLeast);
            p += 6;
        } else if (strncmp(p, "{most}", 6) == 0) {
            fprintf(pFile, "%d", option.m_nMost);
            p += 5;
        } else if (strncmp(p, "{alone}", 7) == 0) {
            fprintf(pFile, "%d", option.m_nAlone);
            p += 6;
        } else {
            // Text goes out one character at a time and never as a format, so a percent sign in a
            // help text needs no doubling. A brace that opens none of the three placeholders is
            // printed as it stands.
            fputc(*p, pFile);
        }
    }
    fputc('\n', pFile);
}

}  // namespace

// The initializers are positional, so a new member in COptionSpec has to be added at the same
// place in each row. A letter must occur once, since FindFlag stops at the first match. For a flag
// without a value the seventh entry is what its int field is set to: -c stores 1. For -r the
// numbers 0, 100 and 5 are the least, the most and the value of a bare -r. The row of -s names two
// text fields, one for the file and one for the whole argument. Row order is the order of --help
// within each block.
const COptionSpec kOptionTable[] = {
    {'\0', "help", kValueNone, 1, 0, 0, 0, NULL, NULL, NULL, NULL, NULL, kOnBoth,
     {{"--help", "print this text"}, {NULL, NULL}}},
    {'\0', "version", kValueNone, 1, 0, 0, 0, NULL, NULL, NULL, NULL, NULL, kOnBoth,
     {{"--version", "print the version of pelmor"}, {NULL, NULL}}},
    // -? is the usage text itself.
    {'?', NULL, kValueUsage, 1, 0, 0, 0, NULL, NULL, NULL, NULL, NULL, kOnBoth, {{NULL, NULL}, {NULL, NULL}}},
    {'p', NULL, kValueRest, 1, 0, 0, 0, NULL, NULL, &COptions::m_pszProxy, NULL, NULL, kOnBoth,
     {{"-p<proxy>",
       "log on through the FTP proxy <proxy> (at port 1555 unless it\n"
       "names one) as <id>@<server> with <password>; -p with nothing\n"
       "after it names an empty proxy, to which no connection can be\n"
       "made: the logon fails"},
      {NULL, NULL}}},
    {'j', NULL, kValueNumber, 0, 1, kMaxConnections, 0, "connections", &COptions::m_nConnections, NULL, NULL, NULL,
     kOnBoth, {{"-j<N>",
       "retrieve a list over N connections ({least} to {most}); one file of\n"
       "8 MiB or more into a named output comes in ranges over up to\n"
       "N connections, re-split as they finish, and is put in place\n"
       "only when whole and unchanged on the server; with -r a broken\n"
       "range goes on from where it broke, with -c a later run fetches\n"
       "only the ranges not yet whole"},
      {NULL, NULL}}},
    {'r', NULL, kValueNumber, 1, 0, kMaxRetries, kDefaultRetries, "attempts", &COptions::m_nRetries, NULL, NULL,
     NULL, kOnBoth,
     {{"-r[<N>]",
       "after a fault that may pass (a connection lost, cut short or\n"
       "timed out; replies 421, 425, 426, 450, 451; two sizes for the\n"
       "file), log on again and resume the file, checking the last\n"
       "64 KiB again; N attempts ({least} to {most}, {alone} when not given) that\n"
       "bring under 64 KiB new, with waits of 1 s doubling to 30 s"},
      {NULL, NULL}}},
    {'c', NULL, kValueNone, 1, 0, 0, 1, NULL, &COptions::m_bContinue, NULL, NULL, NULL, kOnBoth,
     {{"-c",
       "keep what a failed or interrupted retrieval brought beside its\n"
       "output file, and resume it on a later run with -c when the\n"
       "remote file is unchanged, checking the last 64 KiB again; an\n"
       "output file of the user's own with the remote file's size and\n"
       "time is not fetched again (size and time are all that is\n"
       "compared; with -i its digest too); a file in ranges (-j) keeps\n"
       "which ranges are whole"},
      {NULL, NULL}}},
    {'s', NULL, kValueName, 1, 0, 0, 0, NULL, NULL, &COptions::m_pszCaFile, &COptions::m_pszTlsFlag, NULL, kOnPosix,
     {{"-s",
       "explicit FTP over TLS, the server's certificate verified\n"
       "against the system's trust store and the name asked for"},
      {"-s<file>", "the same, trusting the PEM certificates in <file> instead"}}},
    {'m', NULL, kValueNone, 1, 0, 0, 1, NULL, &COptions::m_bTree, NULL, NULL, NULL, kOnBoth,
     {{"-m",
       "the input is a remote directory, retrieved with everything\n"
       "below it into the local directory <output> (made when\n"
       "missing; without <output>, the remote directory's last name);\n"
       "a list then holds \"remote directory,local directory\" lines;\n"
       "with -j, -r and -c as for a list, and with -c a file whose\n"
       "size and time are the listing's is not fetched.  Nothing local\n"
       "is deleted; no name from the server is written outside the\n"
       "target, and no link in it is followed; a file with other names\n"
       "is replaced, not written through.  At most 64 directories deep\n"
       "and 100000 entries.  A directory is made only once the server\n"
       "showed its listing is that directory's (MLSD, or CWD for a\n"
       "LIST answer that may be no listing); exit 1 when any file\n"
       "failed or was skipped or a directory below could not be\n"
       "listed, 2 when the logon or the top's listing failed"},
      {NULL, NULL}}},
    {'a', NULL, kValueNone, 1, 0, 0, 1, NULL, &COptions::m_bActiveMode, NULL, NULL, NULL, kOnBoth,
     {{"-a", kActiveModeHelp}, {NULL, NULL}}},
    {'t', NULL, kValueNumber, 0, 1, kMaxStallSeconds, 0, "seconds", &COptions::m_nStallSeconds, NULL, NULL,
     &COptions::m_bStallGiven, kOnBoth,
     {{"-t<N>",
       "a connection that brings nothing for N seconds ({least} to {most},\n"
       "60 when not given) fails; connecting may take half of that"},
      {NULL, NULL}}},
    {'i', NULL, kValueDigest, 1, 0, 0, kDigestStrongest, "digests sha512, sha256, sha1, md5, crc32",
     &COptions::m_nDigest, NULL, NULL, NULL, kOnBoth,
     {{"-i",
       "check every file against the server's own digest of it (HASH,\n"
       "XSHA256 and its kin; the strongest offered), computed as the\n"
       "bytes are written: a file whose digests differ fails and\n"
       "leaves its output file as it was (with -r it is fetched once\n"
       "more); with -c a file kept as up to date is read and checked\n"
       "too, and fetched again when it differs; a server without\n"
       "digests is told once, and its files are checked by size only"},
      {"-i<alg>",
       "the same by sha512, sha256, sha1, md5 or crc32; a server\n"
       "without it fails every file before its data"}}},
    {'b', NULL, kValueNone, 1, 0, 0, 1, NULL, &COptions::m_bMeter, NULL, NULL, NULL, kOnBoth,
     {{"-b",
       "a progress meter in place of the dots: on a terminal one line\n"
       "rewritten in place (name, bytes of the size, percent, rate and\n"
       "time left where the server tells the size; under -j one line\n"
       "for all connections), else one line per file as it ends (its\n"
       "size, time and rate); a list or a tree ends with a line that\n"
       "counts the files retrieved, failed and up to date, their bytes\n"
       "and the time; a file up to date (-c) is counted, not named"},
      {NULL, NULL}}},
    {'q', NULL, kValueNone, 1, 0, 0, 1, NULL, &COptions::m_bQuiet, NULL, NULL, NULL, kOnBoth,
     {{"-q",
       "quiet: no connecting, opening, progress or done lines; each\n"
       "failure is one line on standard error; the exit status and the\n"
       "-l records are as without it (-q outweighs -b)"},
      {NULL, NULL}}},
    {'l', NULL, kValueName, 0, 0, 0, 0, "report file", NULL, &COptions::m_pszReport, NULL, NULL, kOnBoth,
     {{"-l<file>",
       "write a record of every entry to <file>, one JSON line each\n"
       "(entry, input, output, outcome, bytes, received, seconds,\n"
       "attempts, recoveries, digest, failure, may_pass) as the entry\n"
       "ends; a failed logon, a tree's directory not listed and an\n"
       "entry skipped have theirs; bytes: what the output holds of\n"
       "the file, received: what arrived; <file> must be a regular\n"
       "file, not the output"},
      {NULL, NULL}}},
};

// Counted here because the header declares the table without a bound, so sizeof cannot be applied
// to it elsewhere. Both constants are visible to other sources only through the header's extern
// declarations; a const at namespace scope is otherwise local to its file.
const size_t kOptionCount = sizeof kOptionTable / sizeof kOptionTable[0];

// Searches the rows from the top and returns a pointer into the table, valid for the whole run and
// not to be freed. The row is returned even when this platform does not offer the option, so a
// caller that cares has to look at m_nOffered.
const COptionSpec* FindFlag(char cLetter) {
    // The rows of --help and --version carry '\0' as their letter; without this test an argument
    // with no letter after its dash would find the first of them.
    if (cLetter == '\0') return NULL;
    // Only A to Z are folded, by arithmetic and not by tolower, so the locale has no say; 'J'
    // finds the row of 'j', while '?' passes through unchanged.
    char cLower = cLetter >= 'A' && cLetter <= 'Z' ? static_cast<char>(cLetter - 'A' + 'a') : cLetter;
    for (size_t i = 0; i < kOptionCount; ++i)
        if (kOptionTable[i].m_cLetter == cLower) return &kOptionTable[i];
    return NULL;
}

void PrintOptionHelp(FILE* pFile, int nOffered) {
    // The table is walked twice, first for the options with a long name and then for those with a
    // letter, so each kind stands under its own heading wherever its rows are.
    for (int bFlags = 0; bFlags <= 1; ++bFlags) {
        fputs(bFlags ? kFlagsHeading : kOptionsHeading, pFile);
        for (size_t i = 0; i < kOptionCount; ++i) {
            const COptionSpec& option = kOptionTable[i];
            // A row is passed over when its kind is not this pass's or when it shares no bit with
            // nOffered. With kOnWindows (2) the row of -s, kOnPosix (1), gives 1 & 2 = 0 and is
            // left out, while a kOnBoth row gives 3 & 2 = 2 and is printed.
            if ((option.m_cLetter != '\0') != (bFlags != 0) || (option.m_nOffered & nOffered) == 0) continue;
            // A null form marks an unused place; -? has two of them and so adds no line here.
            for (const COptionHelp& help : option.m_help)
                if (help.m_pszForm != NULL) PrintHelpEntry(pFile, option, help);
        }
    }
    fputs(kOtherForms, pFile);
}
