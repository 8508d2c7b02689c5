// pelmor: log on to an FTP server, retrieve one file or a list of files
// in binary mode over one connection, and disconnect.
#include <stdio.h>
#include <string.h>

#include "frontend/frontend.h"
#include "frontend/mirror.h"
#include "frontend/platform.h"
#include "session/ftpsession.h"

namespace {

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

/// What --help prints after the usage text: the options beyond it.
const char kMoreOptions[] =
    "\n"
    "Further options, each given alone:\n"
    "  --help     print this text\n"
    "  --version  print the version of pelmor\n"
    "\n"
    "Further flags, before <server>:\n"
    "  -j<N>      retrieve a list over N connections (1 to 16)\n"
    "  -r[<N>]    after a fault that may pass (a connection lost, cut short or\n"
    "             timed out; replies 421, 425, 426, 450, 451), log on again and\n"
    "             resume the file, checking the last 64 KiB again; N attempts\n"
    "             (0 to 100, 5 when not given) that bring no new byte, with\n"
    "             waits of 1 s doubling to 30 s\n"
    "  -c         keep what a failed or interrupted retrieval brought beside its\n"
    "             output file, and resume it on a later run with -c when the\n"
    "             remote file is unchanged, checking the last 64 KiB again; an\n"
    "             output file with the remote file's size and time is not\n"
    "             fetched again\n"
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
    "             target, and no link in it is followed.  At most 64 directories\n"
    "             deep and 100000 entries; exit 1 when any file failed or was\n"
    "             skipped, 2 when the logon or the top's listing failed\n";

// Exit statuses.
const int kAllRetrieved = 0;
const int kNotAllRetrieved = 1;
const int kRefused = 2;

/// The logon arguments are held in buffers of this size.
const size_t kArgBuffer = 256;

/// The most connections a batch list is retrieved over (-j).
const int kMaxConnections = 16;

/// -r: attempts that bring no new byte, when no number is given, and at most.
const int kDefaultRetries = 5;
const int kMaxRetries = 100;

/// Reads a decimal count from 1 to nMost, the whole text.
int ReadCount(const char* pszText, int nMost, int* pnCount) {
    int nCount = 0;
    if (*pszText == '\0') return 0;
    for (const char* p = pszText; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
        nCount = nCount * 10 + (*p - '0');
        if (nCount > nMost) return 0;
    }
    if (nCount < 1) return 0;
    *pnCount = nCount;
    return 1;
}

/// Overwrites the password buffer; the stores are not dropped as dead.
void WipePassword(char* pszPassword) {
    volatile char* p = pszPassword;
    for (size_t i = 0; i < kArgBuffer; ++i) p[i] = '\0';
}

/// A refusal after the password was copied: the copy goes first.
int Refuse(char* pszPassword) {
    WipePassword(pszPassword);
    return kRefused;
}

int PrintUsage() {
    fputs(kUsage, stdout);
    return kRefused;
}

/// --help and --version, each the single argument: what they print, exit 0.
int PrintAnswer(const char* pszArgument) {
    if (strcmp(pszArgument, "--version") == 0) {
        fputs("pelmor " PELMOR_VERSION "\n", stdout);
    } else {
        fputs(kUsage, stdout);
        fputs(kMoreOptions, stdout);
    }
    return kAllRetrieved;
}

/// Checks one logon value before anything is sent: it must fit its buffer
/// and hold no line break.  Prints the reason and yields 0 when it does not.
int CheckLogonValue(const char* pszWhat, const char* pszValue) {
    if (strlen(pszValue) >= kArgBuffer) {
        printf("The %s is too long: %u characters at most\n", pszWhat,
               static_cast<unsigned>(kArgBuffer - 1));
        return 0;
    }
    if (FtpTextHasLineBreak(pszValue)) {
        printf("The %s holds a line break, which cannot be sent to the server\n", pszWhat);
        return 0;
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    CFtpSession session;
    SetUpConsole();

    char** ppszArgs = argv + 1;
    int nArgs = argc > 0 ? argc - 1 : 0;

    if (nArgs == 1 && (strcmp(ppszArgs[0], "-?") == 0 || strcmp(ppszArgs[0], "/?") == 0))
        return PrintUsage();
    if (nArgs == 1 && (strcmp(ppszArgs[0], "--help") == 0 || strcmp(ppszArgs[0], "--version") == 0))
        return PrintAnswer(ppszArgs[0]);
    if (nArgs < 3) return PrintUsage();

    const char* pszProxy = NULL;
    int nConnections = 1;
    const char* pszTlsFlag = NULL;  // the -s argument, if given
    const char* pszCaFile = NULL;
    int bMirror = 0;
    while (nArgs > 0 && ppszArgs[0][0] == '-') {
        char cFlag = ppszArgs[0][1];
        if (cFlag == '?') return PrintUsage();
        if (cFlag == 'p' || cFlag == 'P') {
            pszProxy = ppszArgs[0] + 2;
        } else if (cFlag == 's' || cFlag == 'S') {
            pszTlsFlag = ppszArgs[0];
            pszCaFile = ppszArgs[0][2] != '\0' ? ppszArgs[0] + 2 : NULL;
        } else if (cFlag == 'j' || cFlag == 'J') {
            if (!ReadCount(ppszArgs[0] + 2, kMaxConnections, &nConnections)) {
                printf("The flag \"%s\" takes a number of connections from 1 to %d\n", ppszArgs[0],
                       kMaxConnections);
                return kRefused;
            }
        } else if (cFlag == 'r' || cFlag == 'R') {
            const char* pszCount = ppszArgs[0] + 2;
            g_nRetries = kDefaultRetries;
            if (strcmp(pszCount, "0") == 0) {
                g_nRetries = 0;
            } else if (*pszCount != '\0' && !ReadCount(pszCount, kMaxRetries, &g_nRetries)) {
                printf("The flag \"%s\" takes a number of attempts from 0 to %d\n", ppszArgs[0],
                       kMaxRetries);
                return kRefused;
            }
        } else if ((cFlag == 'c' || cFlag == 'C') && ppszArgs[0][2] == '\0') {
            g_bContinue = 1;
        } else if ((cFlag == 'm' || cFlag == 'M') && ppszArgs[0][2] == '\0') {
            bMirror = 1;
        } else {
            printf("Unknown flag \"%s\"\n", ppszArgs[0]);
            return kRefused;
        }
        ++ppszArgs;
        --nArgs;
    }
    if (nArgs < 3) return PrintUsage();

    if (!CheckLogonValue("server name", ppszArgs[0]) || !CheckLogonValue("user id", ppszArgs[1]) ||
        !CheckLogonValue("password", ppszArgs[2]) ||
        (pszProxy != NULL && !CheckLogonValue("proxy name", pszProxy)))
        return kRefused;

    // -m without a local name takes the remote directory's last one, which
    // must be a name that can be made here.
    char szMirrorName[kArgBuffer];
    if (bMirror && nArgs == 4 && DefaultMirrorName(ppszArgs[3], szMirrorName, sizeof szMirrorName) == NULL) {
        printf("The remote directory %s has no last name to take for the local one: give a local directory\n",
               ppszArgs[3]);
        return kRefused;
    }

    char szServer[kArgBuffer];
    char szUserId[kArgBuffer];
    char szPassword[kArgBuffer];
    snprintf(szServer, sizeof szServer, "%s", ppszArgs[0]);
    snprintf(szUserId, sizeof szUserId, "%s", ppszArgs[1]);
    snprintf(szPassword, sizeof szPassword, "%s", ppszArgs[2]);
    // Copied: the argument itself is overwritten, so that the process's
    // command line (ps, /proc/<pid>/cmdline) no longer shows it.
    memset(ppszArgs[2], 0, strlen(ppszArgs[2]));
    if (strcmp(szUserId, ".") == 0 || szUserId[0] == '\0') snprintf(szUserId, sizeof szUserId, "anonymous");
    if (strcmp(szPassword, ".") == 0) szPassword[0] = '\0';

    // In proxy mode the logon user becomes "id@server", which must fit too.
    if (pszProxy != NULL && strlen(szUserId) + 1 + strlen(szServer) >= kArgBuffer) {
        printf("The proxy logon user \"id@server\" is too long: %u characters at most\n",
               static_cast<unsigned>(kArgBuffer - 1));
        return Refuse(szPassword);
    }

    session.m_pfnStatus = PrintStatus;
    // TLS is asked for before anything is sent; a build whose Internet
    // service has no FTP over TLS refuses it here.
    if (pszTlsFlag != NULL) {
        if (session.OpenInternet(NULL, pszProxy) == NULL) return Refuse(szPassword);
        if (!session.SetTls(1, pszCaFile)) {
            if (GetLastError() == ERROR_INTERNET_INVALID_OPTION) {
                printf("This build has no TLS for FTP: \"%s\" cannot be used\n", pszTlsFlag);
            } else {
                printf("FTP over TLS could not be set up: %s\n", CFtpSession::ErrorText());
            }
            return Refuse(szPassword);
        }
        FILE* pCaFile = pszCaFile != NULL ? fopen(pszCaFile, "r") : NULL;
        if (pszCaFile != NULL && pCaFile == NULL) {
            printf("The certificate file \"%s\" cannot be read\n", pszCaFile);
            return Refuse(szPassword);
        }
        if (pCaFile != NULL) fclose(pCaFile);
    }

    printf("Connecting to %s, username %s\n", szServer, szUserId);

    session.m_pfnStatus = GuardAndPrint;
    GuardLogon(pszProxy != NULL ? pszProxy : szServer);
    HINTERNET hConnect = session.Connect(szServer, szUserId, szPassword, pszProxy);
    GuardOff();
    // With -r a logon that timed out or met a busy server is tried again.
    for (int nLeft = g_nRetries, nWait = 1, nAttempt = 2;
         hConnect == NULL && session.m_nFault == FTP_FAULT_LOGON && nLeft > 0; --nLeft, ++nAttempt) {
        printf("Recovering the logon: the logon failed; attempt %d in %d s\n", nAttempt, nWait);
        WaitSeconds(nWait);
        nWait = nWait * 2 > 30 ? 30 : nWait * 2;
        GuardLogon(pszProxy != NULL ? pszProxy : szServer);
        hConnect = session.Connect(NULL, NULL, NULL, NULL);
        GuardOff();
    }
    // The password is not needed past the logon and its retries: the session
    // keeps the one copy that another logon (-j, -r) needs.
    WipePassword(szPassword);
    if (hConnect == NULL) return kRefused;

    int bAllRetrieved;
    if (bMirror && nArgs >= 4) {
        int nStatus = RunMirror(&session, ppszArgs[3], nArgs >= 5 ? ppszArgs[4] : NULL, nConnections);
        session.Close();
        return nStatus == MIRROR_ALL ? kAllRetrieved : nStatus == MIRROR_NOT_ALL ? kNotAllRetrieved : kRefused;
    }
    if (bMirror) {
        bAllRetrieved = RunMirrorList(&session, stdin, nConnections);
    } else if (nArgs >= 4) {
        GuardRetrieval(ppszArgs[3]);
        bAllRetrieved = RetrieveOne(&session, ppszArgs[3], nArgs >= 5 ? ppszArgs[4] : NULL);
        GuardOff();
    } else {
        bAllRetrieved = RunParallelList(&session, stdin, nConnections);
    }

    session.Close();
    return bAllRetrieved ? kAllRetrieved : kNotAllRetrieved;
}
