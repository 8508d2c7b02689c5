// The command given an ftp:// URL in place of server, id, password and
// input: the URL read, and the logon it leaves open completed from the
// netrc file, PELMOR_PASSWORD or the terminal.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "frontend/local/localtree.h"
#include "frontend/options/netrc.h"
#include "frontend/options/optionchecks.h"
#include "frontend/options/url.h"
#include "frontend/platform/prompt.h"

namespace {

/// The logon's user and password as the netrc file gives them for pszHost
/// (and pszLogin, when the URL names one).  Yields 0 with the reason
/// printed when the file is refused or cannot be read.
int LookUpNetrc(const char* pszHost, const char* pszLogin, CNetrcEntry* pEntry, int* pbFound) {
    char szName[kArgBuffer * 2];
    char szError[kArgBuffer * 3];
    char* pszText = NULL;
    size_t nText = 0;
    int bOthersRead = 0;
    *pbFound = 0;
    switch (ReadNetrcFile(szName, sizeof szName, &pszText, &nText, &bOthersRead, szError, sizeof szError)) {
    case kNetrcMissing:
        return 1;
    case kNetrcFailed:
        printf("%s\n", szError);
        return 0;
    case kNetrcRead:
        break;
    }
    if (bOthersRead && NetrcHasPassword(pszText, nText)) {
        FreeNetrcText(pszText, nText + 1);
        printf("The netrc file %s holds a password that other users can read: make it readable by you alone "
               "(chmod 600)\n",
               szName);
        return 0;
    }
    *pbFound = FindNetrcEntry(pszText, nText, pszHost, pszLogin, pEntry);
    FreeNetrcText(pszText, nText + 1);
    if (*pbFound && pEntry->m_bTooLong) {
        printf("The netrc file %s has a login or password too long for %s: %u characters at most\n", szName,
               pszHost, static_cast<unsigned>(kArgBuffer - 1));
        return 0;
    }
    return 1;
}

/// The password of a logon the URL and the netrc file leave without one:
/// PELMOR_PASSWORD, else typed at the terminal.  Yields 0 with the reason
/// printed when there is none.
int AskPassword(const char* pszUserId, const char* pszServer, char* pszPassword, size_t nPassword) {
    const char* pszEnvironment = getenv("PELMOR_PASSWORD");
    if (pszEnvironment != NULL) {
        if (!CheckLogonValue("password in PELMOR_PASSWORD", pszEnvironment)) return 0;
        snprintf(pszPassword, nPassword, "%s", pszEnvironment);
        return 1;
    }
    char szPrompt[kArgBuffer * 2 + 32];
    snprintf(szPrompt, sizeof szPrompt, "Password for %s at %s: ", pszUserId, pszServer);
    switch (ReadPasswordAtTerminal(szPrompt, pszPassword, nPassword)) {
    case kPromptRead:
        if (!CheckLogonValue("password", pszPassword)) return 0;
        return 1;
    case kPromptNoTerminal:
        printf("No password for %s at %s: give it in the URL, the netrc file or PELMOR_PASSWORD, or run at a "
               "terminal to type it\n",
               pszUserId, pszServer);
        return 0;
    case kPromptTooLong:
        printf("The password is too long: %u characters at most\n", static_cast<unsigned>(nPassword - 1));
        return 0;
    case kPromptEnded:
        break;
    }
    printf("No password for %s at %s was typed\n", pszUserId, pszServer);
    return 0;
}

/// Sets the user and password of the logon: the URL's; for a URL without
/// an id, the netrc file's entry for the host, or anonymous; for one with
/// an id and no password, the netrc entry for that id, PELMOR_PASSWORD or
/// the terminal.
int SetLogon(const CFtpUrl& url, COptions* pOptions) {
    if (url.m_bUserId && url.m_bPassword) {
        snprintf(pOptions->m_szUserId, sizeof pOptions->m_szUserId, "%s", url.m_szUserId);
        snprintf(pOptions->m_szPassword, sizeof pOptions->m_szPassword, "%s", url.m_szPassword);
        return 1;
    }
    CNetrcEntry entry;
    int bFound = 0;
    if (!LookUpNetrc(url.m_szHost, url.m_bUserId ? url.m_szUserId : NULL, &entry, &bFound)) return 0;
    if (url.m_bUserId) {
        snprintf(pOptions->m_szUserId, sizeof pOptions->m_szUserId, "%s", url.m_szUserId);
    } else if (bFound && entry.m_bLogin) {
        snprintf(pOptions->m_szUserId, sizeof pOptions->m_szUserId, "%s", entry.m_szLogin);
    } else {
        // No one named: the anonymous logon, as the id "." gives it.
        snprintf(pOptions->m_szUserId, sizeof pOptions->m_szUserId, "anonymous");
        if (bFound && entry.m_bPassword)
            snprintf(pOptions->m_szPassword, sizeof pOptions->m_szPassword, "%s", entry.m_szPassword);
        return CheckLogonValue("password in the netrc file", pOptions->m_szPassword);
    }
    if (!CheckLogonValue("user id", pOptions->m_szUserId)) return 0;
    if (bFound && entry.m_bPassword) {
        snprintf(pOptions->m_szPassword, sizeof pOptions->m_szPassword, "%s", entry.m_szPassword);
        return CheckLogonValue("password in the netrc file", pOptions->m_szPassword);
    }
    return AskPassword(pOptions->m_szUserId, url.m_szServer, pOptions->m_szPassword, sizeof pOptions->m_szPassword);
}

/// The URL's path as the input: a file, or with -m a directory, whose
/// last "/" may then stand; an empty path reads the list from standard
/// input.  Yields 0 with the reason printed when it cannot be retrieved.
int SetInput(CFtpUrl* pUrl, int nArgs, COptions* pOptions) {
    char* pszPath = pUrl->m_szPath;
    size_t nPath = strlen(pszPath);
    if (nPath > 0 && pszPath[nPath - 1] == '/') {
        if (!pOptions->m_bTree) {
            printf("The URL's path %s names a directory: give -m to retrieve it\n", pszPath);
            return 0;
        }
        while (nPath > 1 && pszPath[nPath - 1] == '/') pszPath[--nPath] = '\0';
    }
    if (nPath == 0 && nArgs >= 2) {
        printf("The URL names no file for the output %s: end it with the remote name\n", pOptions->m_pszOutput);
        return 0;
    }
    char szMirrorName[kArgBuffer];
    if (pOptions->m_bTree && nPath > 0 && nArgs < 2 &&
        DefaultTreeName(pszPath, szMirrorName, sizeof szMirrorName) == NULL) {
        printf("The remote directory %s has no last name to take for the local one: give a local directory\n",
               pszPath);
        return 0;
    }
    snprintf(pOptions->m_szRemote, sizeof pOptions->m_szRemote, "%s", pszPath);
    pOptions->m_pszInput = nPath > 0 ? pOptions->m_szRemote : NULL;
    return 1;
}

}  // namespace

int ReadUrlCommand(char** ppszArgs, int nArgs, COptions* pOptions) {
    CFtpUrl url;
    char szError[kArgBuffer * 2];
    int bRead = ParseFtpUrl(ppszArgs[0], &url, szError, sizeof szError);
    // Copied: the password as written leaves the process's command line.
    if (url.m_bPassword) memset(ppszArgs[0] + url.m_nPasswordAt, 0, url.m_nPasswordLength);
    if (!bRead) {
        printf("%s\n", szError);
        return 0;
    }
    if (nArgs > 2) {
        printf("Only an output name may follow the URL: \"%s\" is one argument too many\n", ppszArgs[2]);
        return 0;
    }
    pOptions->m_pszOutput = nArgs >= 2 ? ppszArgs[1] : NULL;
    if (!CheckProxyName(*pOptions) || !CheckLogonValue("user id", url.m_szUserId) ||
        !CheckLogonValue("password", url.m_szPassword) || !CheckLogonValue("remote name", url.m_szPath) ||
        !SetInput(&url, nArgs, pOptions))
        return 0;
    snprintf(pOptions->m_szServer, sizeof pOptions->m_szServer, "%s", url.m_szServer);
    return SetLogon(url, pOptions) && CheckProxyUser(*pOptions);
}
