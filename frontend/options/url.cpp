#include "frontend/options/url.h"

#include <stdio.h>
#include <string.h>

#include "session/ftpsession.h"

namespace {

const char kScheme[] = "ftp://";
// Leaves out the terminating zero: 6 characters.
const size_t kSchemeLength = sizeof kScheme - 1;

/// Overwrites nLength bytes at pText; the stores are not dropped as dead.
void WipeBytes(char* pText, size_t nLength) {
    volatile char* p = pText;
    for (size_t i = 0; i < nLength; ++i) p[i] = '\0';
}

// Yields -1 for anything but a hexadecimal digit, the terminating zero included, so that 0 can
// stand for the digit.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// How a part's text is decoded.
enum EDecodeFault { kDecoded, kBadEscape, kZeroByte, kSlashInName, kTooLong };

/// Percent-decodes nText bytes of pszText into pszOut (nOut bytes).  With
/// bPath, a "/" written as such parts names and one written %2F is refused.
EDecodeFault Decode(const char* pszText, size_t nText, int bPath, char* pszOut, size_t nOut) {
    size_t nAt = 0;
    for (size_t i = 0; i < nText; ++i) {
        char c = pszText[i];
        if (c == '%') {
            // The part is a slice of a longer text, so its length and not a zero byte bounds the
            // look ahead. "a%4" with nText 3 has its "%" at 1, and 1 + 2 < 3 fails: the escape is
            // refused and no digit is borrowed from the part that follows.
            int nHigh = i + 2 < nText ? HexValue(pszText[i + 1]) : -1;
            int nLow = i + 2 < nText ? HexValue(pszText[i + 2]) : -1;
            if (nHigh < 0 || nLow < 0) return kBadEscape;
            c = static_cast<char>(nHigh * 16 + nLow);
            if (c == '\0') return kZeroByte;
            if (bPath && c == '/') return kSlashInName;
            // With the loop's own step this passes the whole escape, and its result is not looked
            // at again: "%2541" becomes "%41", not "A".
            i += 2;
        }
        // Keeps one byte for the terminating zero, so 256 bytes of room take 255 decoded
        // characters. The limit counts bytes after decoding; an escape counts as one.
        if (nAt + 1 >= nOut) return kTooLong;
        pszOut[nAt++] = c;
    }
    pszOut[nAt] = '\0';
    return kDecoded;
}

/// Decodes one part into pszOut, or puts why not into pszError.
int DecodePart(const char* pszWhat, const char* pszText, size_t nText, int bPath, char* pszOut, size_t nOut,
               char* pszError, size_t nError) {
    switch (Decode(pszText, nText, bPath, pszOut, nOut)) {
    case kDecoded:
        return 1;
    case kBadEscape:
        snprintf(pszError, nError, "The URL's %s holds a \"%%\" that is not followed by two hexadecimal digits",
                 pszWhat);
        break;
    case kZeroByte:
        snprintf(pszError, nError, "The URL's %s holds %%00, which no name can carry", pszWhat);
        break;
    case kSlashInName:
        snprintf(pszError, nError, "The URL's path holds %%2F, a slash within a name, which cannot be asked for");
        break;
    case kTooLong:
        snprintf(pszError, nError, "The URL's %s is too long: %u characters at most", pszWhat,
                 static_cast<unsigned>(nOut - 1));
        break;
    }
    // Decode may have stopped halfway with the start of a password already written. Clearing the
    // whole buffer removes that and leaves an empty string.
    WipeBytes(pszOut, nOut);
    return 0;
}

/// Writes host and port as the session takes them: the port only when it
/// is not 21, an IPv6 address in brackets when a port follows it or it was
/// written so.
void FormatServer(const char* pszHost, unsigned nPort, int bBracketed, char* pszServer, size_t nServer) {
    // Port 0 means that none was named. Host "::1" with port 2121 gives "[::1]:2121", as the
    // port's colon would otherwise run into the address; with port 21 it stays "::1" unless it was
    // written in brackets.
    int bPort = nPort != 0 && nPort != 21;
    const char* pszOpen = bBracketed || (bPort && strchr(pszHost, ':') != NULL) ? "[" : "";
    const char* pszClose = pszOpen[0] != '\0' ? "]" : "";
    if (bPort) {
        snprintf(pszServer, nServer, "%s%s%s:%u", pszOpen, pszHost, pszClose, nPort);
    } else {
        snprintf(pszServer, nServer, "%s%s%s", pszOpen, pszHost, pszClose);
    }
}

}  // namespace

CFtpUrl::CFtpUrl() : m_bUserId(0), m_bPassword(0), m_nPasswordAt(0), m_nPasswordLength(0) {
    m_szServer[0] = m_szHost[0] = m_szUserId[0] = m_szPassword[0] = m_szPath[0] = '\0';
}

CFtpUrl::~CFtpUrl() {
    Wipe();
}

// Clears the full array and not just the string's length. It reaches the decoded copy alone; the
// password in the URL text is a separate copy, found by m_nPasswordAt and m_nPasswordLength.
void CFtpUrl::Wipe() {
    WipeBytes(m_szPassword, sizeof m_szPassword);
}

int IsFtpUrl(const char* pszText) {
    for (size_t i = 0; i < kSchemeLength; ++i) {
        char c = pszText[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // A text shorter than the scheme ends here too, since its zero byte matches no character
        // of kScheme; nothing past it is read.
        if (c != kScheme[i]) return 0;
    }
    return 1;
}

int ReadServerName(const char* pszWhat, const char* pszText, char* pszServer, size_t nServer, char* pszError,
                   size_t nError) {
    char szHost[kArgBuffer];
    INTERNET_PORT nPort = INTERNET_INVALID_PORT_NUMBER;
    if (!FtpSplitHost(pszText, szHost, sizeof szHost, &nPort)) {
        snprintf(pszError, nError,
                 "The %s \"%s\" is not a host, host:port or [IPv6 address]:port with a port from 1 to 65535",
                 pszWhat, pszText);
        return 0;
    }
    // Without a port the text is kept as typed, brackets included. With one it is rebuilt, so
    // "host:21" becomes "host".
    if (nPort == INTERNET_INVALID_PORT_NUMBER) {
        snprintf(pszServer, nServer, "%s", pszText);
    } else {
        FormatServer(szHost, nPort, pszText[0] == '[', pszServer, nServer);
    }
    return 1;
}

int ParseFtpUrl(const char* pszUrl, CFtpUrl* pUrl, char* pszError, size_t nError) {
    if (!IsFtpUrl(pszUrl)) {
        snprintf(pszError, nError, "The URL does not begin with ftp://");
        return 0;
    }
    const char* pszAuthority = pszUrl + kSchemeLength;
    const char* pszPath = strchr(pszAuthority, '/');
    // The first "/" ends the authority, so a slash in an id or password has to be written %2F.
    size_t nAuthority = pszPath != NULL ? static_cast<size_t>(pszPath - pszAuthority) : strlen(pszAuthority);

    // The id and password end at the authority's last "@": one typed
    // unescaped in an id ("joe@example.org") still leaves the host after it.
    const char* pszHostPart = pszAuthority;
    for (size_t i = nAuthority; i > 0; --i) {
        if (pszAuthority[i - 1] == '@') {
            pszHostPart = pszAuthority + i;
            break;
        }
    }
    if (pszHostPart != pszAuthority) {
        size_t nUserInfo = static_cast<size_t>(pszHostPart - 1 - pszAuthority);
        // The first colon divides id from password, so later ones belong to the password. In
        // "joe:x@h" nUserInfo is 5 and nUser 3, which leaves 5 - 3 - 1 = 1 character of password.
        const char* pszColon = static_cast<const char*>(memchr(pszAuthority, ':', nUserInfo));
        size_t nUser = pszColon != NULL ? static_cast<size_t>(pszColon - pszAuthority) : nUserInfo;
        pUrl->m_bUserId = 1;
        if (!DecodePart("user id", pszAuthority, nUser, 0, pUrl->m_szUserId, sizeof pUrl->m_szUserId, pszError,
                        nError))
            return 0;
        if (pszColon != NULL) {
            pUrl->m_bPassword = 1;
            // Offset and length are those of the text as typed, escapes undecoded, counted from
            // the start of the URL. They are set before decoding, so they hold even when the
            // password is then refused.
            pUrl->m_nPasswordAt = static_cast<size_t>(pszColon + 1 - pszUrl);
            pUrl->m_nPasswordLength = nUserInfo - nUser - 1;
            if (!DecodePart("password", pszColon + 1, pUrl->m_nPasswordLength, 0, pUrl->m_szPassword,
                            sizeof pUrl->m_szPassword, pszError, nError))
                return 0;
        }
    }

    size_t nHostPart = nAuthority - static_cast<size_t>(pszHostPart - pszAuthority);
    char szHostPort[kArgBuffer];
    if (nHostPart >= sizeof szHostPort) {
        snprintf(pszError, nError, "The URL's server is too long: %u characters at most",
                 static_cast<unsigned>(sizeof szHostPort - 1));
        return 0;
    }
    memcpy(szHostPort, pszHostPart, nHostPart);
    szHostPort[nHostPart] = '\0';
    // A port left empty after its colon is the default one.
    if (nHostPart > 0 && szHostPort[nHostPart - 1] == ':' &&
        (szHostPort[0] != '[' || (nHostPart > 1 && szHostPort[nHostPart - 2] == ']')))
        szHostPort[nHostPart - 1] = '\0';
    INTERNET_PORT nPort = INTERNET_INVALID_PORT_NUMBER;
    // Escapes are not decoded in a host, so a "%" is refused. So are two colons outside brackets:
    // in "fe80::1" the last group could as well be a port.
    if (strchr(szHostPort, '%') != NULL || (szHostPort[0] != '[' && strchr(szHostPort, ':') != NULL &&
                                            strchr(strchr(szHostPort, ':') + 1, ':') != NULL) ||
        !FtpSplitHost(szHostPort, pUrl->m_szHost, sizeof pUrl->m_szHost, &nPort)) {
        snprintf(pszError, nError,
                 "The URL's server is not a host, host:port or [IPv6 address]:port with a port from 1 to 65535");
        return 0;
    }
    if (pUrl->m_szHost[0] == '\0') {
        snprintf(pszError, nError, "The URL names no server");
        return 0;
    }
    FormatServer(pUrl->m_szHost, nPort, szHostPort[0] == '[', pUrl->m_szServer, sizeof pUrl->m_szServer);

    // The path names what follows the host's "/": relative to the logon
    // directory, or from the root when it begins with a second "/".
    pUrl->m_szPath[0] = '\0';
    if (pszPath != NULL && !DecodePart("path", pszPath + 1, strlen(pszPath + 1), 1, pUrl->m_szPath,
                                       sizeof pUrl->m_szPath, pszError, nError))
        return 0;
    return 1;
}
