// ftp:// URLs on the command line, and server names with a port.
#ifndef PELMOR_FRONTEND_OPTIONS_URL_H
#define PELMOR_FRONTEND_OPTIONS_URL_H

#include <stddef.h>

#include "frontend/options/options.h"

/// One ftp://[id[:password]@]host[:port]/path, percent-decoded.
struct CFtpUrl {
    CFtpUrl();
    ~CFtpUrl();

    char m_szServer[kArgBuffer];    // host[:port] as the session takes it
    char m_szHost[kArgBuffer];      // the host alone (no brackets, no port)
    char m_szUserId[kArgBuffer];
    char m_szPassword[kArgBuffer];  // wiped when the URL goes
    char m_szPath[kArgBuffer];      // the remote name: what follows the
                                    // host's "/", empty for none
    int m_bUserId;                  // an id was given (it may be empty)
    int m_bPassword;                // a password was given (it may be empty)
    size_t m_nPasswordAt;           // where the password stands in the
    size_t m_nPasswordLength;       // URL's text, as written

    void Wipe();

private:
    CFtpUrl(const CFtpUrl&);
    CFtpUrl& operator=(const CFtpUrl&);
};

/// Yields 1 when pszText begins with "ftp://" (in any case).
int IsFtpUrl(const char* pszText);

/// Reads pszUrl into pUrl.  Yields 0 with the reason in pszError (one line,
/// which never holds the URL's password) for a bad escape, %00, %2F within
/// a name of the path, no host, a port not from 1 to 65535, or a part too
/// long for its buffer.
int ParseFtpUrl(const char* pszUrl, CFtpUrl* pUrl, char* pszError, size_t nError);

/// The server argument as the session takes it: "host:21" written "host",
/// any other port kept.  Yields 0 with the reason in pszError when its port
/// is not a number from 1 to 65535 or a bracket is left open; pszWhat names
/// it there ("server name", "proxy name").
int ReadServerName(const char* pszWhat, const char* pszText, char* pszServer, size_t nServer, char* pszError,
                   size_t nError);

#endif  // PELMOR_FRONTEND_OPTIONS_URL_H
