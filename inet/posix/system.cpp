// The system services beside the Internet service: the message module and
// the name of the local user.
#include <pwd.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "inet/posix/errors.h"

namespace pelmor_inet {
namespace {

// The messages are built in; the module handle only has to be a valid token.
char s_messageModule;

/// Room for one entry of the account database; sysconf may not know.
const size_t kAccountBuffer = 16384;

}  // namespace

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
    if (lpLibFileName == nullptr || strcasecmp(lpLibFileName, "wininet.dll") != 0) {
        SetError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return &s_messageModule;
}

BOOL FreeLibrary(HMODULE hLibModule) {
    if (hLibModule != &s_messageModule) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL GetUserNameA(LPSTR lpBuffer, LPDWORD pcbBuffer) {
    if (pcbBuffer == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The account database, not the environment, says who is logged on.
    // The scratch space is on the stack: nothing here can throw.
    char scratch[kAccountBuffer];
    struct passwd entry;
    struct passwd* pFound = nullptr;
    if (getpwuid_r(geteuid(), &entry, scratch, sizeof scratch, &pFound) != 0 || pFound == nullptr) {
        SetError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    DWORD nNeeded = static_cast<DWORD>(strlen(pFound->pw_name) + 1);
    if (lpBuffer == nullptr || *pcbBuffer < nNeeded) {
        *pcbBuffer = nNeeded;
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(lpBuffer, pFound->pw_name, nNeeded);
    *pcbBuffer = nNeeded;
    return TRUE;
}

}  // namespace pelmor_inet
