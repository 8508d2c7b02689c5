// A server or proxy name with its port: "host", "host:port", "[v6]" and
// "[v6]:port"; a bare IPv6 address ("::1") is a host without a port.
#include <string.h>

#include "session/ftpsession.h"

int FtpSplitHost(const char* pszText, char* pszHost, size_t nHost, INTERNET_PORT* pnPort) {
    *pnPort = INTERNET_INVALID_PORT_NUMBER;
    if (nHost == 0) return 0;
    pszHost[0] = '\0';
    if (pszText == NULL) return 1;
    const char* pszHostStart = pszText;
    size_t nHostLength = strlen(pszText);
    const char* pszPort = NULL;
    if (pszText[0] == '[') {
        const char* pszClose = strchr(pszText, ']');
        if (pszClose == NULL) return 0;
        pszHostStart = pszText + 1;
        nHostLength = static_cast<size_t>(pszClose - pszHostStart);
        if (pszClose[1] == ':') {
            pszPort = pszClose + 2;
        } else if (pszClose[1] != '\0') {
            return 0;
        }
    } else {
        const char* pszColon = strchr(pszText, ':');
        // One colon parts host and port; more are an IPv6 address's own.
        if (pszColon != NULL && strchr(pszColon + 1, ':') == NULL) {
            nHostLength = static_cast<size_t>(pszColon - pszText);
            pszPort = pszColon + 1;
        }
    }
    if (pszPort != NULL) {
        unsigned long nPort = 0;
        if (*pszPort == '\0') return 0;
        for (const char* p = pszPort; *p != '\0'; ++p) {
            if (*p < '0' || *p > '9') return 0;
            nPort = nPort * 10 + static_cast<unsigned long>(*p - '0');
            if (nPort > 65535) return 0;
        }
        if (nPort == 0) return 0;
        *pnPort = static_cast<INTERNET_PORT>(nPort);
    }
    if (nHostLength >= nHost) return 0;
    memcpy(pszHost, pszHostStart, nHostLength);
    pszHost[nHostLength] = '\0';
    return 1;
}
