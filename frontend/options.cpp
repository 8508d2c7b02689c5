/*
 * Turns the command line into a COptions and refuses what cannot be used before anything is sent.
 * ParseOptions answers requests for help first, lets ReadFlags take the leading flags, then checks
 * and copies the server, id and password. It yields 1 when the run may go on and 0 when it must
 * end with the status in *pnExit, the reason or the text asked for being printed by then. The
 * logon values are copies, while the proxy, file and report names point into argv, which must
 * outlive the options. CheckCaFile is left to the caller, and WipePassword may be called more than
 * once.
 */
#include "frontend/options.h"

#include <stdio.h>
#include <string.h>

#include "frontend/digest.h"
#include "frontend/digestcheck.h"
#include "frontend/inputfile.h"
#include "frontend/mirror.h"
#include "session/ftpsession.h"

namespace {

// Printed alone by PrintUsage and ahead of kMoreOptions by --help. The end of kMoreOptions
// corrects what is said here of an omitted output name and of -p without a proxy, so the two texts
// change together.
const char kUsage[] =
    "Syntax: pelmor [-p<proxy>] <server> <id> <password> [<input> [<output>]]\n"
    "\n"
    "This command will log on to an FTP server, retrieve one or more files and\n"
    "then disconnect.\n"
    "\n"
    "If you specify a proxy the pelmor will automatically rearrange the server,\n"
    "id and password to use the proxy.  If you give the -p flag but do not\n"
    "specify a proxy then pelmor will use port 1555 but leave the server and id\n"
    "as you entered them.\n"
    "\n"
    "For convenience you can set the id and password to . ie a period, for\n"
    "anonymous FTP.\n"
    "\n"
    "If you specify an input file on the command line then pelmor will get just\n"
    "that file.  If you do not specify an input file then pelmor will read names\n"
    "of input files from stdin.  Enter the required files one per line in as:\n"
    "  input,output\n"
    "  ...\n"
    "  ^Z\n"
    "If the output file name is omitted then the output name is the same as the\n"
    "input name.\n";

/// What --help prints after the usage text: the options beyond it, and
/// where the program does otherwise than the usage text says.
const char kMoreOptions[] =
    "\n"
    "Further options, each given alone:\n"
    "  --help     print this text\n"
    "  --version  print the version of pelmor\n"
    "\n"
    "Further flags, before <server>:\n"
    "  -j<N>      retrieve a list over N connections (1 to 16)\n"
    "  -r[<N>]    after a fault that may pass (a connection lost, cut short or\n"
    "             timed out; replies 421, 425, 426, 450, 451; two sizes for the\n"
    "             file), log on again and resume the file, checking the last\n"
    "             64 KiB again; N attempts (0 to 100, 5 when not given) that\n"
    "             bring under 64 KiB new, with waits of 1 s doubling to 30 s\n"
    "  -c         keep what a failed or interrupted retrieval brought beside its\n"
    "             output file, and resume it on a later run with -c when the\n"
    "             remote file is unchanged, checking the last 64 KiB again; an\n"
    "             output file of the user's own with the remote file's size and\n"
    "             time is not fetched again (size and time are all that is\n"
    "             compared; with -i its digest too)\n"
    "  -s         explicit FTP over TLS, the server's certificate verified\n"
    "             against the system's trust store and the name asked for\n"
    "  -s<file>   the same, trusting the PEM certificates in <file> instead\n"
    "  -m         the input is a remote directory, retrieved with everything\n"
    "             below it into the local directory <output> (made when\n"
    "             missing; without <output>, the remote directory's last name);\n"
    "             a list then holds \"remote directory,local directory\" lines;\n"
    "             with -j, -r and -c as for a list, and with -c a file whose\n"
    "             size and time are the listing's is not fetched.  Nothing local\n"
    "             is deleted; no name from the server is written outside the\n"
    "             target, and no link in it is followed; a file with other names\n"
    "             is replaced, not written through.  At most 64 directories deep\n"
    "             and 100000 entries.  A directory is made only once the server\n"
    "             showed its listing is that directory's (MLSD, or CWD for a\n"
    "             LIST answer that may be no listing); exit 1 when any file\n"
    "             failed or was skipped or a directory below could not be\n"
    "             listed, 2 when the logon or the top's listing failed\n"
    "  -t<N>      a connection that brings nothing for N seconds (1 to 3600,\n"
    "             60 when not given) fails; connecting may take half of that\n"
    "  -i         check every file against the server's own digest of it (HASH,\n"
    "             XSHA256 and its kin; the strongest offered), computed as the\n"
    "             bytes are written: a file whose digests differ fails and\n"
    "             leaves its output file as it was (with -r it is fetched once\n"
    "             more); with -c a file kept as up to date is read and checked\n"
    "             too, and fetched again when it differs; a server without\n"
    "             digests is told once, and its files are checked by size only\n"
    "  -i<alg>    the same by sha512, sha256, sha1, md5 or crc32; a server\n"
    "             without it fails every file before its data\n"
    "  -l<file>   write a record of every entry to <file>, one JSON line each\n"
    "             (entry, input, output, outcome, bytes, received, seconds,\n"
    "             attempts, recoveries, digest, failure, may_pass) as the entry\n"
    "             ends; a failed logon, a tree's directory not listed and an\n"
    "             entry skipped have theirs; bytes: what the output holds of\n"
    "             the file, received: what arrived; <file> must be a regular\n"
    "             file, not the output\n"
    "\n"
    "What pelmor does where the text above says otherwise:\n"
    "  Without -m, an omitted output name, on the command line or in a line of\n"
    "  the list, sends the file to standard output.\n"
    "  -p with no proxy after it still logs on through a proxy, one with an\n"
    "  empty name, to which no connection can be made: the logon fails.\n";

/// The most connections a batch list is retrieved over (-j).
const int kMaxConnections = 16;

/// -r: attempts that bring under 64 KiB new, when no number is given, and at most.
const int kDefaultRetries = 5;
// The limits and the default also stand as plain numbers in kMoreOptions, which must follow when
// one of them is changed.
const int kMaxRetries = 100;

/// Reads a decimal number from nLeast to nMost, the whole text; leading
/// zeros are allowed.
int ReadNumber(const char* pszText, int nLeast, int nMost, int* pnNumber) {
    // The bound is tested after each digit, so the number is at most nMost before it is multiplied
    // again and cannot overflow for the small limits used here. With nMost 16, "20" goes 2, then
    // 20, and is refused; "007" gives 7.
    int nNumber = 0;
    // Without this an empty text would read as 0 and pass wherever nLeast is 0.
    if (*pszText == '\0') return 0;
    for (const char* p = pszText; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
        nNumber = nNumber * 10 + (*p - '0');
        if (nNumber > nMost) return 0;
    }
    // Tested only at the end, since a number may still grow: "10" passes through 1. On a refusal
    // *pnNumber keeps its old value.
    if (nNumber < nLeast) return 0;
    *pnNumber = nNumber;
    return 1;
}

// Yields 0 so that a caller can return its result directly. The status is kRefused even when the
// text was asked for by -?, whereas --help ends with kAllRetrieved.
int PrintUsage(int* pnExit) {
    fputs(kUsage, stdout);
    *pnExit = kRefused;
    return 0;
}

/// A refusal: the exit status, and the password's copy wiped.
int Refuse(COptions* pOptions, int* pnExit) {
    // For refusals made after the password was copied into the options; the earlier ones have no
    // copy to wipe.
    pOptions->WipePassword();
    *pnExit = kRefused;
    return 0;
}

/// Checks one logon value before anything is sent: it must fit its buffer
/// and hold no line break.  Prints the reason and yields 0 when it does not.
int CheckLogonValue(const char* pszWhat, const char* pszValue) {
    // A length equal to kArgBuffer is refused too, as the terminator needs the last place.
    // ParseOptions relies on this when it copies with snprintf, which would otherwise cut the
    // value short silently.
    if (strlen(pszValue) >= kArgBuffer) {
        printf("The %s is too long: %u characters at most\n", pszWhat,
               static_cast<unsigned>(kArgBuffer - 1));
        return 0;
    }
    // A line break ends an FTP command, so what follows it would reach the server as a command of
    // its own.
    if (FtpTextHasLineBreak(pszValue)) {
        printf("The %s holds a line break, which cannot be sent to the server\n", pszWhat);
        return 0;
    }
    return 1;
}

/// Reads the flags before <server>; yields 0 with *pnExit set for one that
/// is refused.
int ReadFlags(char*** pppszArgs, int* pnArgs, COptions* pOptions, int* pnExit) {
    // Works on local copies; the caller's position moves only when every flag was accepted. The
    // options are written as the flags are read, so a refusal may leave some of them set.
    char** ppszArgs = *pppszArgs;
    int nArgs = *pnArgs;
    // Stops at the first argument without a leading '-', so flags after <server> are not read as
    // flags. When a flag is repeated the last one counts.
    while (nArgs > 0 && ppszArgs[0][0] == '-') {
        const char* pszFlag = ppszArgs[0];
        // For a lone "-" this is the terminator, which matches no letter below and ends as an
        // unknown flag.
        char cFlag = pszFlag[1];
        if (cFlag == '?') return PrintUsage(pnExit);
        *pnExit = kRefused;
        if (cFlag == 'p' || cFlag == 'P') {
            // A bare -p gives an empty string, not null, and so still counts as a proxy wherever
            // the pointer is tested.
            pOptions->m_pszProxy = pszFlag + 2;
        } else if (cFlag == 's' || cFlag == 'S') {
            // The whole flag is kept: not being null it tells that TLS was asked for, and a
            // message can quote it as typed.
            pOptions->m_pszTlsFlag = pszFlag;
            pOptions->m_pszCaFile = pszFlag[2] != '\0' ? pszFlag + 2 : NULL;
        } else if (cFlag == 'j' || cFlag == 'J') {
            // ReadNumber refuses an empty text, so -j needs its number; -t below does too.
            if (!ReadNumber(pszFlag + 2, 1, kMaxConnections, &pOptions->m_nConnections)) {
                printf("The flag \"%s\" takes a number of connections from 1 to %d\n", pszFlag, kMaxConnections);
                return 0;
            }
        } else if (cFlag == 'r' || cFlag == 'R') {
            // The default is set first and replaced only when a number follows: -r gives 5, -r0
            // gives 0.
            pOptions->m_nRetries = kDefaultRetries;
            if (pszFlag[2] != '\0' && !ReadNumber(pszFlag + 2, 0, kMaxRetries, &pOptions->m_nRetries)) {
                printf("The flag \"%s\" takes a number of attempts from 0 to %d\n", pszFlag, kMaxRetries);
                return 0;
            }
        } else if (cFlag == 't' || cFlag == 'T') {
            if (!ReadNumber(pszFlag + 2, 1, kMaxStallSeconds, &pOptions->m_nStallSeconds)) {
                printf("The flag \"%s\" takes a number of seconds from 1 to %d\n", pszFlag, kMaxStallSeconds);
                return 0;
            }
            // The default is itself a valid number of seconds, so only this mark tells whether -t
            // was given; without it the session's time-outs are not set.
            pOptions->m_bStallGiven = 1;
        } else if ((cFlag == 'c' || cFlag == 'C') && pszFlag[2] == '\0') {
            // Only the bare letter is accepted: "-c5" fails the length test, matches no other
            // branch and is refused as unknown. The same holds for -m.
            pOptions->m_bContinue = 1;
        } else if ((cFlag == 'm' || cFlag == 'M') && pszFlag[2] == '\0') {
            pOptions->m_bMirror = 1;
        } else if (cFlag == 'i' || cFlag == 'I') {
            // A bare -i asks for the strongest digest. A name that is not known comes back as
            // FTP_DIGEST_NONE, which also means "no -i", so it must be refused here or the check
            // would silently be left out.
            pOptions->m_nDigest = pszFlag[2] == '\0' ? kDigestStrongest : DigestFromOptionName(pszFlag + 2);
            if (pOptions->m_nDigest == FTP_DIGEST_NONE) {
                printf("The flag \"%s\" takes one of the digests sha512, sha256, sha1, md5, crc32\n", pszFlag);
                return 0;
            }
        } else if (cFlag == 'l' || cFlag == 'L') {
            if (pszFlag[2] == '\0') {
                printf("The flag \"%s\" takes the name of the report file after its letter\n", pszFlag);
                return 0;
            }
            pOptions->m_pszReport = pszFlag + 2;
        } else {
            // --help and --version end here too when other arguments stand beside them, as
            // ParseOptions knows them only alone.
            printf("Unknown flag \"%s\"\n", pszFlag);
            return 0;
        }
        ++ppszArgs;
        --nArgs;
    }
    *pppszArgs = ppszArgs;
    *pnArgs = nArgs;
    return 1;
}

}  // namespace

// Yields 1 when no certificate file was named or the named one can be read; otherwise it prints
// why not and yields 0.
int CheckCaFile(const COptions& options) {
    const char* pszCaFile = options.m_pszCaFile;
    if (pszCaFile == NULL) return 1;
    switch (CheckInputFile(pszCaFile)) {
    case kInputReadable:
        return 1;
    case kInputNotRegular:
        printf("The certificate file \"%s\" is not a regular file\n", pszCaFile);
        return 0;
    default:
        printf("The certificate file \"%s\" cannot be read\n", pszCaFile);
        return 0;
    }
}

// The defaults of a run without flags. The retries start at -1, which like 0 allows no further
// attempt, as the logon is retried only while the count is above 0.
COptions::COptions()
    : m_pszProxy(NULL),
      m_nConnections(1),
      m_pszTlsFlag(NULL),
      m_pszCaFile(NULL),
      m_nRetries(-1),
      m_bContinue(0),
      m_bMirror(0),
      m_nDigest(FTP_DIGEST_NONE),
      m_pszReport(NULL),
      m_nStallSeconds(kDefaultStallSeconds),
      m_bStallGiven(0),
      m_pszInput(NULL),
      m_pszOutput(NULL) {
    // Empty strings, so that the buffers can be read even when parsing ends before they are
    // filled.
    m_szServer[0] = m_szUserId[0] = m_szPassword[0] = '\0';
}

COptions::~COptions() {
    // Covers the ways out on which no one wiped the password before.
    WipePassword();
}

void COptions::WipePassword() {
    // Written through a volatile pointer, since a compiler may drop plain writes to memory that is
    // not read again. The whole buffer is cleared, not just up to the first terminator, behind
    // which older characters may remain.
    volatile char* p = m_szPassword;
    for (size_t i = 0; i < kArgBuffer; ++i) p[i] = '\0';
}

// Doubles the wait up to kLongestWait and stays there. With the 30 s that the help text names, a
// start at 1 gives 2, 4, 8, 16, then 30 in place of 32, and 30 from then on.
int NextWait(int nWait) {
    return nWait * 2 > kLongestWait ? kLongestWait : nWait * 2;
}

int ParseOptions(int argc, char** argv, COptions* pOptions, int* pnExit) {
    char** ppszArgs = argv + 1;
    // argc may be 0, with no program name at all; the count then stays 0 instead of going
    // negative, and the usage text is printed.
    int nArgs = argc > 0 ? argc - 1 : 0;

    // "/?" is known only here, as the sole argument; elsewhere it is an ordinary value, because
    // flags begin with '-'.
    if (nArgs == 1 && (strcmp(ppszArgs[0], "-?") == 0 || strcmp(ppszArgs[0], "/?") == 0))
        return PrintUsage(pnExit);
    if (nArgs == 1 && (strcmp(ppszArgs[0], "--help") == 0 || strcmp(ppszArgs[0], "--version") == 0)) {
        if (strcmp(ppszArgs[0], "--version") == 0) {
            fputs("pelmor " PELMOR_VERSION "\n", stdout);
        } else {
            fputs(kUsage, stdout);
            fputs(kMoreOptions, stdout);
        }
        *pnExit = kAllRetrieved;
        return 0;
    }
    // Server, id and password are the least that can work, so fewer arguments print the usage text
    // before any flag is judged.
    if (nArgs < 3) return PrintUsage(pnExit);
    if (!ReadFlags(&ppszArgs, &nArgs, pOptions, pnExit)) return 0;
    // Counted again without the flags: "-c host id" passes the first test with 3 arguments but
    // leaves 2 here.
    if (nArgs < 3) return PrintUsage(pnExit);

    *pnExit = kRefused;
    // Checked in the arguments themselves, before anything is copied. The first value that fails
    // prints its reason and stops the rest, so a single line is shown.
    if (!CheckLogonValue("server name", ppszArgs[0]) || !CheckLogonValue("user id", ppszArgs[1]) ||
        !CheckLogonValue("password", ppszArgs[2]) ||
        (pOptions->m_pszProxy != NULL && !CheckLogonValue("proxy name", pOptions->m_pszProxy)))
        return 0;

    // -m without a local name takes the remote directory's last one, which
    // must be a name that can be made here.
    char szMirrorName[kArgBuffer];
    // Four arguments mean an input without an output. The name is worked out here only to learn
    // whether there is one; m_pszOutput stays null and RunMirror finds the name again.
    if (pOptions->m_bMirror && nArgs == 4 &&
        DefaultMirrorName(ppszArgs[3], szMirrorName, sizeof szMirrorName) == NULL) {
        printf("The remote directory %s has no last name to take for the local one: give a local directory\n",
               ppszArgs[3]);
        return 0;
    }

    // None of the three copies can be cut short, as CheckLogonValue has held each below
    // kArgBuffer.
    snprintf(pOptions->m_szServer, sizeof pOptions->m_szServer, "%s", ppszArgs[0]);
    snprintf(pOptions->m_szUserId, sizeof pOptions->m_szUserId, "%s", ppszArgs[1]);
    snprintf(pOptions->m_szPassword, sizeof pOptions->m_szPassword, "%s", ppszArgs[2]);
    // Copied: the argument itself is overwritten, so that the process's
    // command line (ps, /proc/<pid>/cmdline) no longer shows it.
    memset(ppszArgs[2], 0, strlen(ppszArgs[2]));
    // From here on the password must be read from the options, as its argument is now empty. An
    // empty id counts as "." does and becomes "anonymous".
    if (strcmp(pOptions->m_szUserId, ".") == 0 || pOptions->m_szUserId[0] == '\0')
        snprintf(pOptions->m_szUserId, sizeof pOptions->m_szUserId, "anonymous");
    if (strcmp(pOptions->m_szPassword, ".") == 0) pOptions->m_szPassword[0] = '\0';

    // In proxy mode the logon user becomes "id@server", which must fit too.
    if (pOptions->m_pszProxy != NULL &&
        strlen(pOptions->m_szUserId) + 1 + strlen(pOptions->m_szServer) >= kArgBuffer) {
        // The sum uses the id as it is sent: "." has already become "anonymous" and counts 9, with
        // one more for the "@". Two values that each fit can still be too long together.
        printf("The proxy logon user \"id@server\" is too long: %u characters at most\n",
               static_cast<unsigned>(kArgBuffer - 1));
        return Refuse(pOptions, pnExit);
    }
    // With three arguments both stay null, and the names are then read from stdin. These are
    // pointers into argv, not copies.
    pOptions->m_pszInput = nArgs >= 4 ? ppszArgs[3] : NULL;
    pOptions->m_pszOutput = nArgs >= 5 ? ppszArgs[4] : NULL;
    return 1;
}

