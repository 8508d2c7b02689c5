#include "frontend/options/options.h"

#include <stdio.h>
#include <string.h>

#include "frontend/digest/digest.h"
#include "frontend/local/certfile.h"
#include "frontend/local/localtree.h"
#include "frontend/options/optionchecks.h"
#include "frontend/options/optiontable.h"
#include "frontend/options/url.h"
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

/// --help's own account of the command line, which the usage text gives in
/// the words -? has always printed.
const char kHelp[] =
    "Syntax: pelmor [<flags>] <server> <id> <password> [<input> [<output>]]\n"
    "\n"
    "pelmor logs on to an FTP server, retrieves one or more files in binary\n"
    "mode and then disconnects.\n"
    "\n"
    "An id of . (a period) or an empty id logs on as anonymous, and a\n"
    "password of . is the empty password: \"pelmor host . .\" is anonymous FTP.\n"
    "\n"
    "With <input>, pelmor retrieves just that file, into the file <output>, or\n"
    "to standard output when <output> is not given.  Without <input> it reads\n"
    "the files to retrieve from standard input, one per line, as\n"
    "  input,output\n"
    "  ...\n"
    "up to the end of the input (Ctrl-D on a POSIX terminal, Ctrl-Z and Enter\n"
    "on Windows); a line without \",output\" sends its file to standard output.\n";

/// Reads a decimal number from nLeast to nMost, the whole text; leading
/// zeros are allowed.
int ReadNumber(const char* pszText, int nLeast, int nMost, int* pnNumber) {
    int nNumber = 0;
    if (*pszText == '\0') return 0;
    for (const char* p = pszText; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
        nNumber = nNumber * 10 + (*p - '0');
        if (nNumber > nMost) return 0;
    }
    if (nNumber < nLeast) return 0;
    *pnNumber = nNumber;
    return 1;
}

int PrintUsage(int* pnExit) {
    fputs(kUsage, stdout);
    *pnExit = kRefused;
    return 0;
}

/// A refusal: the exit status, and the password's copy wiped.
int Refuse(COptions* pOptions, int* pnExit) {
    pOptions->WipePassword();
    *pnExit = kRefused;
    return 0;
}

/// Reads one flag's value into the fields its row names; yields 0 with the
/// reason printed when the value is refused, and -1 for no flag at all.
int ReadFlag(const char* pszFlag, const COptionSpec& option, COptions* pOptions) {
    const char* pszValue = pszFlag + 2;
    int bAlone = *pszValue == '\0';
    if (option.m_eValue == kValueNone) {
        if (!bAlone) return -1;
        pOptions->*option.m_pnField = option.m_nAlone;
        return 1;
    }
    if (bAlone && !option.m_bAlone && option.m_eValue == kValueName) {
        printf("The flag \"%s\" takes the name of the %s after its letter\n", pszFlag, option.m_pszValueWhat);
        return 0;
    }
    switch (option.m_eValue) {
    case kValueNumber:
        if (bAlone && option.m_bAlone) {
            pOptions->*option.m_pnField = option.m_nAlone;
        } else if (!ReadNumber(pszValue, option.m_nLeast, option.m_nMost, &(pOptions->*option.m_pnField))) {
            printf("The flag \"%s\" takes a number of %s from %d to %d\n", pszFlag, option.m_pszValueWhat,
                   option.m_nLeast, option.m_nMost);
            return 0;
        }
        break;
    case kValueDigest:
        pOptions->*option.m_pnField = bAlone ? option.m_nAlone : DigestFromOptionName(pszValue);
        if (pOptions->*option.m_pnField == FTP_DIGEST_NONE) {
            printf("The flag \"%s\" takes one of the %s\n", pszFlag, option.m_pszValueWhat);
            return 0;
        }
        break;
    case kValueRest:
        pOptions->*option.m_ppszField = pszValue;
        break;
    case kValueName:
        pOptions->*option.m_ppszField = bAlone ? NULL : pszValue;
        break;
    default:
        return -1;
    }
    if (option.m_ppszArgument != NULL) pOptions->*option.m_ppszArgument = pszFlag;
    if (option.m_pbGiven != NULL) pOptions->*option.m_pbGiven = 1;
    return 1;
}

/// Reads the flags before <server>, each through its row of the option
/// table; yields 0 with *pnExit set for one that is refused.
int ReadFlags(char*** pppszArgs, int* pnArgs, COptions* pOptions, int* pnExit) {
    char** ppszArgs = *pppszArgs;
    int nArgs = *pnArgs;
    while (nArgs > 0 && ppszArgs[0][0] == '-') {
        const char* pszFlag = ppszArgs[0];
        const COptionSpec* pOption = FindFlag(pszFlag[1]);
        if (pOption != NULL && pOption->m_eValue == kValueUsage) return PrintUsage(pnExit);
        *pnExit = kRefused;
        int nRead = pOption != NULL ? ReadFlag(pszFlag, *pOption, pOptions) : -1;
        if (nRead < 0) printf("Unknown flag \"%s\"\n", pszFlag);
        if (nRead <= 0) return 0;
        ++ppszArgs;
        --nArgs;
    }
    *pppszArgs = ppszArgs;
    *pnArgs = nArgs;
    return 1;
}

/// Yields 1 when the first argument after the flags is an ftp:// URL.
int FirstIsUrl(char** ppszArgs, int nArgs) {
    for (int i = 0; i < nArgs; ++i)
        if (ppszArgs[i][0] != '-') return IsFtpUrl(ppszArgs[i]);
    return 0;
}

}  // namespace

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

int CheckProxyName(const COptions& options) {
    if (options.m_pszProxy == NULL) return 1;
    if (!CheckLogonValue("proxy name", options.m_pszProxy)) return 0;
    char szProxy[kArgBuffer];
    char szError[kArgBuffer * 2];
    if (!ReadServerName("proxy name", options.m_pszProxy, szProxy, sizeof szProxy, szError, sizeof szError)) {
        printf("%s\n", szError);
        return 0;
    }
    return 1;
}

int CheckProxyUser(const COptions& options) {
    if (options.m_pszProxy != NULL && strlen(options.m_szUserId) + 1 + strlen(options.m_szServer) >= kArgBuffer) {
        printf("The proxy logon user \"id@server\" is too long: %u characters at most\n",
               static_cast<unsigned>(kArgBuffer - 1));
        return 0;
    }
    return 1;
}

int CheckCaFile(const COptions& options) {
    const char* pszCaFile = options.m_pszCaFile;
    if (pszCaFile == NULL) return 1;
    switch (CheckCertFile(pszCaFile)) {
    case kCertReadable:
        return 1;
    case kCertNotRegular:
        printf("The certificate file \"%s\" is not a regular file\n", pszCaFile);
        return 0;
    default:
        printf("The certificate file \"%s\" cannot be read\n", pszCaFile);
        return 0;
    }
}

COptions::COptions()
    : m_pszProxy(NULL),
      m_nConnections(1),
      m_pszTlsFlag(NULL),
      m_pszCaFile(NULL),
      m_nRetries(-1),
      m_bContinue(0),
      m_bTree(0),
      m_nDigest(FTP_DIGEST_NONE),
      m_pszReport(NULL),
      m_nStallSeconds(kDefaultStallSeconds),
      m_bStallGiven(0),
      m_bMeter(0),
      m_bQuiet(0),
      m_pszInput(NULL),
      m_pszOutput(NULL) {
    m_szServer[0] = m_szUserId[0] = m_szPassword[0] = m_szRemote[0] = '\0';
}

COptions::~COptions() {
    WipePassword();
}

void COptions::WipePassword() {
    volatile char* p = m_szPassword;
    for (size_t i = 0; i < kArgBuffer; ++i) p[i] = '\0';
}

int NextWait(int nWait) {
    return nWait * 2 > kLongestWait ? kLongestWait : nWait * 2;
}

int ParseOptions(int argc, char** argv, COptions* pOptions, int* pnExit) {
    char** ppszArgs = argv + 1;
    int nArgs = argc > 0 ? argc - 1 : 0;

    if (nArgs == 1 && (strcmp(ppszArgs[0], "-?") == 0 || strcmp(ppszArgs[0], "/?") == 0))
        return PrintUsage(pnExit);
    if (nArgs == 1 && (strcmp(ppszArgs[0], "--help") == 0 || strcmp(ppszArgs[0], "--version") == 0)) {
        if (strcmp(ppszArgs[0], "--version") == 0) {
            fputs("pelmor " PELMOR_VERSION "\n", stdout);
        } else {
            fputs(kHelp, stdout);
            PrintOptionHelp(stdout, kOnThisPlatform);
        }
        *pnExit = kAllRetrieved;
        return 0;
    }
    // An ftp:// URL stands for server, id, password and input: the command
    // may then be shorter.
    int bUrl = FirstIsUrl(ppszArgs, nArgs);
    if (nArgs < 3 && !bUrl) return PrintUsage(pnExit);
    if (!ReadFlags(&ppszArgs, &nArgs, pOptions, pnExit)) return 0;
    if (bUrl) {
        *pnExit = kRefused;
        return ReadUrlCommand(ppszArgs, nArgs, pOptions) ? 1 : Refuse(pOptions, pnExit);
    }
    if (nArgs < 3) return PrintUsage(pnExit);

    *pnExit = kRefused;
    char szServer[kArgBuffer];
    char szError[kArgBuffer * 2];
    if (!CheckLogonValue("server name", ppszArgs[0]) || !CheckLogonValue("user id", ppszArgs[1]) ||
        !CheckLogonValue("password", ppszArgs[2]) || !CheckProxyName(*pOptions))
        return 0;
    if (!ReadServerName("server name", ppszArgs[0], szServer, sizeof szServer, szError, sizeof szError)) {
        printf("%s\n", szError);
        return 0;
    }

    // -m without a local name takes the remote directory's last one, which
    // must be a name that can be made here.
    char szTreeName[kArgBuffer];
    if (pOptions->m_bTree && nArgs == 4 && DefaultTreeName(ppszArgs[3], szTreeName, sizeof szTreeName) == NULL) {
        printf("The remote directory %s has no last name to take for the local one: give a local directory\n",
               ppszArgs[3]);
        return 0;
    }

    snprintf(pOptions->m_szServer, sizeof pOptions->m_szServer, "%s", szServer);
    snprintf(pOptions->m_szUserId, sizeof pOptions->m_szUserId, "%s", ppszArgs[1]);
    snprintf(pOptions->m_szPassword, sizeof pOptions->m_szPassword, "%s", ppszArgs[2]);
    // Copied: the argument itself is overwritten, so that the process's
    // command line (ps, /proc/<pid>/cmdline) no longer shows it.
    memset(ppszArgs[2], 0, strlen(ppszArgs[2]));
    if (strcmp(pOptions->m_szUserId, ".") == 0 || pOptions->m_szUserId[0] == '\0')
        snprintf(pOptions->m_szUserId, sizeof pOptions->m_szUserId, "anonymous");
    if (strcmp(pOptions->m_szPassword, ".") == 0) pOptions->m_szPassword[0] = '\0';

    if (!CheckProxyUser(*pOptions)) return Refuse(pOptions, pnExit);
    pOptions->m_pszInput = nArgs >= 4 ? ppszArgs[3] : NULL;
    pOptions->m_pszOutput = nArgs >= 5 ? ppszArgs[4] : NULL;
    return 1;
}

