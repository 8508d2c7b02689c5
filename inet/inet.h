// The Internet client service as the session sees it.
//
// On Windows this is the platform itself: <windows.h> and <wininet.h>.
// Elsewhere it declares the same names, types and constants, implemented by
// our own layer in inet/posix/ over libcurl.  Nothing above this header
// knows which of the two it is talking to.
//
// Where things live.  inet/replytext.*: the reading of reply texts (codes,
// replies of several lines, the announced size, the text as shown), used by
// the session on both platforms and by the POSIX layer.  The POSIX layer,
// one file per concern in inet/posix/:
//   internet.cpp, transfer.cpp, command.cpp, find.cpp, options.cpp,
//   system.cpp   the functions declared below, by the call they implement;
//   handles.*    the handle tree and its registry, and the call locks;
//   errors.*     the per-thread last error and last response, and their texts;
//   connection.* one logged-on connection's policy: what to ask before a
//                transfer, what each reply means, how the bytes are judged;
//   curl/request.*  a request as a value, and its libcurl options;
//   curl/driver.*, curl/callbacks.cpp  a connection's libcurl handles,
//                driven on the caller's thread by its blocking calls, with
//                the workarounds, and libcurl's callbacks;
//   curl/ring.*  the byte ring the driver stashes a callback's surplus in;
//   ftptext.*, listparse.*, listfields.*  the other texts of the dialogue,
//                and listings.
//
// Threads (the POSIX layer).  Any number of threads may call the layer at
// once, each with connections of its own: handles are looked up under a
// lock and kept alive for as long as a call uses them, and the last-error
// code and the last server response belong to the calling thread.  Calls on
// one connection (and on the file or search open on it) are carried out one
// at a time.  InternetCloseHandle may be called from another thread while a
// call on that handle, on a handle below it, or on the file or search open on
// that connection is running: it cancels that call, which then fails with
// ERROR_INTERNET_OPERATION_CANCELLED, and nothing is freed before the call
// has returned.  Closing a handle closes the handles below it as well.
//
// Linkage (the POSIX layer).  The functions are C++ functions in namespace
// pelmor_inet, made visible here under the platform's names by
// using-declarations.  So a program may link the layer beside a Windows
// compatibility library that defines GetLastError or InternetOpenA as global
// C functions: no symbol of the layer has such a name.  The header is C++
// only.
#ifndef PELMOR_INET_INET_H
#define PELMOR_INET_INET_H

#ifdef _WIN32

#include <windows.h>
#include <wininet.h>

#else

#include <stddef.h>
#include <stdint.h>

typedef int BOOL;
typedef uint32_t DWORD;
typedef unsigned short WORD;
typedef unsigned short INTERNET_PORT;
typedef char CHAR;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef DWORD* LPDWORD;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef uintptr_t DWORD_PTR;
typedef void* HINTERNET;
typedef void* HMODULE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef MAX_PATH
#define MAX_PATH 260
#endif
#define UNLEN 256

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *PWIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

typedef WIN32_FIND_DATAA WIN32_FIND_DATA;
typedef LPWIN32_FIND_DATAA LPWIN32_FIND_DATA;

// InternetOpenA access types.
#define INTERNET_OPEN_TYPE_PRECONFIG 0
#define INTERNET_OPEN_TYPE_DIRECT 1
#define INTERNET_OPEN_TYPE_PROXY 3

// InternetConnectA.
#define INTERNET_INVALID_PORT_NUMBER 0
#define INTERNET_DEFAULT_FTP_PORT 21
#define INTERNET_SERVICE_FTP 1
#define INTERNET_FLAG_PASSIVE 0x08000000

// FtpOpenFileA.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FTP_TRANSFER_TYPE_ASCII 0x00000001
#define FTP_TRANSFER_TYPE_BINARY 0x00000002

// FtpGetFileSize.
#define INVALID_FILE_SIZE 0xFFFFFFFFu

// InternetSetOptionA / InternetQueryOptionA; values are DWORDs in milliseconds.
#define INTERNET_OPTION_CONNECT_TIMEOUT 2
#define INTERNET_OPTION_SEND_TIMEOUT 5
#define INTERNET_OPTION_RECEIVE_TIMEOUT 6
#define INTERNET_OPTION_DATA_SEND_TIMEOUT 7
#define INTERNET_OPTION_DATA_RECEIVE_TIMEOUT 8

// Directory entries.
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400

// FormatMessageA.
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000

// Error codes: the system's and the Internet service's.
#define ERROR_SUCCESS 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_NO_MORE_FILES 18
#define ERROR_HANDLE_EOF 38
#define ERROR_INVALID_PARAMETER 87
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_INVALID_NAME 123
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_FILENAME_EXCED_RANGE 206

#define INTERNET_ERROR_BASE 12000
#define ERROR_INTERNET_OUT_OF_HANDLES 12001
#define ERROR_INTERNET_TIMEOUT 12002
#define ERROR_INTERNET_EXTENDED_ERROR 12003
#define ERROR_INTERNET_INTERNAL_ERROR 12004
#define ERROR_INTERNET_INVALID_URL 12005
#define ERROR_INTERNET_NAME_NOT_RESOLVED 12007
#define ERROR_INTERNET_PROTOCOL_NOT_FOUND 12008
#define ERROR_INTERNET_INVALID_OPTION 12009
#define ERROR_INTERNET_BAD_OPTION_LENGTH 12010
#define ERROR_INTERNET_SHUTDOWN 12012
#define ERROR_INTERNET_INCORRECT_USER_NAME 12013
#define ERROR_INTERNET_INCORRECT_PASSWORD 12014
#define ERROR_INTERNET_LOGIN_FAILURE 12015
#define ERROR_INTERNET_INVALID_OPERATION 12016
#define ERROR_INTERNET_OPERATION_CANCELLED 12017
#define ERROR_INTERNET_INCORRECT_HANDLE_TYPE 12018
#define ERROR_INTERNET_INCORRECT_HANDLE_STATE 12019
#define ERROR_INTERNET_CANNOT_CONNECT 12029
#define ERROR_INTERNET_CONNECTION_ABORTED 12030
#define ERROR_INTERNET_CONNECTION_RESET 12031
#define ERROR_INTERNET_SEC_CERT_DATE_INVALID 12037
#define ERROR_INTERNET_SEC_CERT_CN_INVALID 12038
#define ERROR_INTERNET_INVALID_CA 12045
#define ERROR_INTERNET_SECURITY_CHANNEL_ERROR 12157
#define ERROR_FTP_TRANSFER_IN_PROGRESS 12110
#define ERROR_FTP_DROPPED 12111
#define ERROR_FTP_NO_PASSIVE_MODE 12112

namespace pelmor_inet {

// The Internet service.
HINTERNET InternetOpenA(LPCSTR lpszAgent, DWORD dwAccessType, LPCSTR lpszProxy,
                        LPCSTR lpszProxyBypass, DWORD dwFlags);
HINTERNET InternetConnectA(HINTERNET hInternet, LPCSTR lpszServerName,
                           INTERNET_PORT nServerPort, LPCSTR lpszUserName,
                           LPCSTR lpszPassword, DWORD dwService, DWORD dwFlags,
                           DWORD_PTR dwContext);
HINTERNET FtpOpenFileA(HINTERNET hConnect, LPCSTR lpszFileName, DWORD dwAccess,
                       DWORD dwFlags, DWORD_PTR dwContext);
/// The size of a file open for retrieval: the low DWORD, the high one in
/// *lpdwFileSizeHigh.  The layer tells what the server said on the way (the
/// 150 that opened the transfer, or its reply to the SIZE the layer sent
/// before or after it) and sends no command for it; INVALID_FILE_SIZE with
/// ERROR_INTERNET_EXTENDED_ERROR when the server did not tell (a size whose
/// low DWORD is INVALID_FILE_SIZE comes with ERROR_SUCCESS).
DWORD FtpGetFileSize(HINTERNET hFile, LPDWORD lpdwFileSizeHigh);
BOOL InternetReadFile(HINTERNET hFile, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead,
                      LPDWORD lpdwNumberOfBytesRead);
BOOL InternetWriteFile(HINTERNET hFile, LPCVOID lpBuffer, DWORD dwNumberOfBytesToWrite,
                       LPDWORD lpdwNumberOfBytesWritten);
HINTERNET FtpFindFirstFileA(HINTERNET hConnect, LPCSTR lpszSearchFile,
                            LPWIN32_FIND_DATAA lpFindFileData, DWORD dwFlags,
                            DWORD_PTR dwContext);
BOOL InternetFindNextFileA(HINTERNET hFind, LPVOID lpvFindData);
/// Sends one command on the control connection and reads its reply, which
/// InternetGetLastResponseInfoA then gives.  TRUE for a reply below 400;
/// FALSE with ERROR_INTERNET_EXTENDED_ERROR for a refusal.  Only commands
/// without a data connection (fExpectResponse FALSE) are offered.  With
/// FTP_TRANSFER_TYPE_BINARY the command is sent in binary type (TYPE I
/// first).  As on WinINet, "REST <n>" accepted by the server makes the next
/// FtpOpenFileA retrieval start at byte n (the layer sends the REST again
/// right before the RETR, after the commands of its own); the REST's reply
/// (350) is then the last response.
BOOL FtpCommandA(HINTERNET hConnect, BOOL fExpectResponse, DWORD dwFlags, LPCSTR lpszCommand,
                 DWORD_PTR dwContext, HINTERNET* phFtpCommand);
/// Makes lpszDirectory the connection's current directory (CWD): TRUE once
/// the server accepted it; FALSE with ERROR_INTERNET_EXTENDED_ERROR for a
/// refusal, whose reply InternetGetLastResponseInfoA then gives.  Later
/// relative names are the server's to resolve from there.
BOOL FtpSetCurrentDirectoryA(HINTERNET hConnect, LPCSTR lpszDirectory);
/// The connection's current directory (PWD, the name between the quotes of
/// its 257 reply, a doubled quote taken as one) into lpszCurrentDirectory,
/// whose size *lpdwCurrentDirectory gives in characters, the zero included;
/// on return the name's length.  ERROR_INSUFFICIENT_BUFFER when it does not
/// fit, ERROR_INTERNET_EXTENDED_ERROR for a refusal or a reply naming none.
BOOL FtpGetCurrentDirectoryA(HINTERNET hConnect, LPSTR lpszCurrentDirectory,
                             LPDWORD lpdwCurrentDirectory);
BOOL InternetGetLastResponseInfoA(LPDWORD lpdwError, LPSTR lpszBuffer,
                                  LPDWORD lpdwBufferLength);
BOOL InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer,
                        DWORD dwBufferLength);
BOOL InternetQueryOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer,
                          LPDWORD lpdwBufferLength);
BOOL InternetCloseHandle(HINTERNET hInternet);

// The system services the session uses beside it.
DWORD GetLastError(void);
void SetLastError(DWORD dwErrCode);
DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                     DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize, void* Arguments);
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
BOOL FreeLibrary(HMODULE hLibModule);
BOOL GetUserNameA(LPSTR lpBuffer, LPDWORD pcbBuffer);

}  // namespace pelmor_inet

using pelmor_inet::FormatMessageA;
using pelmor_inet::FreeLibrary;
using pelmor_inet::FtpCommandA;
using pelmor_inet::FtpFindFirstFileA;
using pelmor_inet::FtpGetCurrentDirectoryA;
using pelmor_inet::FtpGetFileSize;
using pelmor_inet::FtpOpenFileA;
using pelmor_inet::FtpSetCurrentDirectoryA;
using pelmor_inet::GetLastError;
using pelmor_inet::GetUserNameA;
using pelmor_inet::InternetCloseHandle;
using pelmor_inet::InternetConnectA;
using pelmor_inet::InternetFindNextFileA;
using pelmor_inet::InternetGetLastResponseInfoA;
using pelmor_inet::InternetOpenA;
using pelmor_inet::InternetQueryOptionA;
using pelmor_inet::InternetReadFile;
using pelmor_inet::InternetSetOptionA;
using pelmor_inet::InternetWriteFile;
using pelmor_inet::LoadLibraryA;
using pelmor_inet::SetLastError;

#endif  // _WIN32

// ---------------------------------------------------------------------------
// Capabilities beyond WinINet, on both platforms.
//
// What WinINet cannot do (FTP over TLS, for one) is asked for with option
// numbers of our own, passed to InternetSetOptionA on the Internet handle
// (for every connection made from it later) or on a connection handle.  The
// numbers lie far outside WinINet's own, so the platform's library refuses
// every one of them with ERROR_INTERNET_INVALID_OPTION, and so does our layer
// for an option it does not carry out yet: a caller asks, and on a refusal
// reports that this build cannot do it.  Neither platform can take such a
// request silently and go on without it.  On the POSIX layer each option is
// one row of the option table in inet/posix/options.cpp, which stores it in
// the connection's settings; inet/posix/curl/request.cpp turns the settings into
// libcurl options for every request.
#define PELMOR_INTERNET_OPTION_FIRST 0x7E500000u
/// DWORD: 1 asks for explicit FTP over TLS (AUTH TLS, PBSZ 0, PROT P, the
/// control and data connections protected, no fall-back to plain text), 0
/// for plain FTP.  The server's certificate is verified against the trust
/// store and the host name or address connected to (the proxy host through
/// a proxy); there is no way to skip that.  A server that does not agree
/// to TLS fails the logon with ERROR_INTERNET_SECURITY_CHANNEL_ERROR, a
/// certificate that is not trusted with ERROR_INTERNET_INVALID_CA, one out
/// of date with ERROR_INTERNET_SEC_CERT_DATE_INVALID, one for another name
/// with ERROR_INTERNET_SEC_CERT_CN_INVALID.  Set on the Internet handle
/// only (a connection's control connection is made at its logon): on a
/// connection handle it is refused with ERROR_INTERNET_INCORRECT_HANDLE_TYPE.
/// The POSIX layer carries it out; WinINet refuses it.
#define PELMOR_INTERNET_OPTION_FTP_TLS (PELMOR_INTERNET_OPTION_FIRST + 1)
/// Text (zero-terminated; the length counts the characters, with or without
/// the terminating zero): a file of PEM certificates to verify the server
/// against, in place of the system's trust store; "" for the trust store
/// again.  On the Internet handle only, like PELMOR_INTERNET_OPTION_FTP_TLS.
/// The POSIX layer carries it out; WinINet refuses it.
#define PELMOR_INTERNET_OPTION_FTP_CA_FILE (PELMOR_INTERNET_OPTION_FIRST + 2)
/// DWORD, for InternetQueryOptionA only: the number of lines of a search's
/// listing that were neither an entry nor a line known to carry none (blank
/// lines, LIST's "total N", MLSD's cdir and pdir entries): a name too long
/// for cFileName, a bad fact, a shape not known.  Such lines give no entry,
/// so a caller that must see every entry asks for this.  On a search handle
/// (FtpFindFirstFileA's, before it is closed) for its listing; on a
/// connection handle for the connection's latest search, which is how a
/// search that found nothing (ERROR_NO_MORE_FILES) is asked.  Setting it is
/// refused with ERROR_INTERNET_INVALID_OPTION.  The POSIX layer carries it
/// out; WinINet refuses it, and its own parser's dropped lines stay unknown.
#define PELMOR_OPTION_UNREAD_LISTING_LINES (PELMOR_INTERNET_OPTION_FIRST + 3)
/// DWORD, for InternetQueryOptionA only, on a connection handle: 1 when the
/// connection's latest search listed with MLSD, which a server answers only
/// for a directory (it refuses a file or a name it cannot list), so a
/// listing that came is that directory's; 0 for LIST, whose answer may be
/// a file's own line, or nothing, for a name that is no directory.
/// Setting it is refused with ERROR_INTERNET_INVALID_OPTION.  The POSIX
/// layer carries it out; WinINet refuses it (it lists with LIST alone).
#define PELMOR_OPTION_MACHINE_LISTING (PELMOR_INTERNET_OPTION_FIRST + 4)

/// The error of a directory search (FtpFindFirstFileA) whose listing is
/// larger than the 64 MiB the POSIX layer keeps of one: taken for a server
/// that does not stop.  A code of our own (the customer bit set), with its
/// text from FormatMessageA; WinINet keeps no such limit and never gives it.
#define PELMOR_ERROR_FTP_LISTING_TOO_LARGE 0x2E500001u

/// The error of FtpOpenFileA for a retrieval of a name ending in "/" that
/// the server opened as a file all the same (pyftpdlib and proftpd drop the
/// "/"): the POSIX layer sends such a name as given, but libcurl takes it
/// for a directory and would rewrite the file's line ends, so the transfer
/// is given up before any byte is read.  WinINet reads the file as it comes.
#define PELMOR_ERROR_FTP_NAMED_AS_DIRECTORY 0x2E500002u

/// The InternetConnectA flags of the data connection mode each program has
/// always used: on Windows WinINet's default, active mode (no
/// INTERNET_FLAG_PASSIVE: PORT); on the POSIX layer passive mode (EPSV,
/// then PASV).  Without INTERNET_FLAG_PASSIVE, on the connection or on the
/// Internet handle, both use active mode; the POSIX layer asks EPRT, then
/// PORT, giving the local address of the control connection.
#ifdef _WIN32
#define PELMOR_FTP_DEFAULT_MODE_FLAGS 0
#else
#define PELMOR_FTP_DEFAULT_MODE_FLAGS INTERNET_FLAG_PASSIVE
#endif

#endif  // PELMOR_INET_INET_H
