// Last-error codes, the server's last response, and the texts for both.
#include <string.h>

#include <string>

#include "inet/posix/errors.h"

namespace pelmor_inet {
namespace {

thread_local DWORD t_dwLastError = ERROR_SUCCESS;

// OpenSSL's verdicts on a certificate (X509_V_OK, X509_V_ERR_UNSPECIFIED,
// X509_V_ERR_CERT_NOT_YET_VALID, X509_V_ERR_CERT_HAS_EXPIRED,
// X509_V_ERR_HOSTNAME_MISMATCH, X509_V_ERR_IP_ADDRESS_MISMATCH), as libcurl
// reports them.  libcurl checks the name itself once the chain has passed;
// when that check fails the verdict is left unset (libcurl 7.88 then
// reports X509_V_ERR_UNSPECIFIED).
const long kVerifyOk = 0;
const long kVerifyUnset = 1;
const long kVerifyNotYetValid = 9;
const long kVerifyExpired = 10;
const long kVerifyHostMismatch = 62;
const long kVerifyAddressMismatch = 64;
thread_local std::string t_response;

struct ErrorText {
    DWORD dwCode;
    const char* pszText;
};

// The layer's own wording for every code it sets, and for the common
// system codes a caller may ask about.
const ErrorText kTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME,
     "The name holds a control character (such as a carriage return or line feed), which cannot be sent to "
     "the server."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_INTERNET_OUT_OF_HANDLES, "No more handles could be generated at this time."},
    {ERROR_INTERNET_TIMEOUT, "The operation timed out."},
    {ERROR_INTERNET_EXTENDED_ERROR, "The server returned extended information."},
    {ERROR_INTERNET_INTERNAL_ERROR, "An internal error occurred in the Internet layer."},
    {ERROR_INTERNET_INVALID_URL, "The server name or file name is not valid."},
    {ERROR_INTERNET_NAME_NOT_RESOLVED, "The server name or address could not be resolved."},
    {ERROR_INTERNET_PROTOCOL_NOT_FOUND, "The requested protocol could not be located."},
    {ERROR_INTERNET_INVALID_OPTION, "The option value is not valid."},
    {ERROR_INTERNET_BAD_OPTION_LENGTH, "The length of the option value is not valid."},
    {ERROR_INTERNET_SHUTDOWN, "The Internet layer is being shut down."},
    {ERROR_INTERNET_INCORRECT_USER_NAME, "The user name is not valid."},
    {ERROR_INTERNET_INCORRECT_PASSWORD, "The password is not valid."},
    {ERROR_INTERNET_LOGIN_FAILURE, "The request to connect and log on to an FTP server failed."},
    {ERROR_INTERNET_INVALID_OPERATION, "The requested operation is not valid."},
    {ERROR_INTERNET_OPERATION_CANCELLED, "The operation was cancelled."},
    {ERROR_INTERNET_INCORRECT_HANDLE_TYPE, "The type of handle supplied is incorrect for this operation."},
    {ERROR_INTERNET_INCORRECT_HANDLE_STATE,
     "The requested operation cannot be carried out because the handle supplied is not in the correct "
     "state."},
    {ERROR_INTERNET_CANNOT_CONNECT, "The attempt to connect to the server failed."},
    {ERROR_INTERNET_CONNECTION_ABORTED,
     "The connection with the server was ended before the transfer was complete."},
    {ERROR_INTERNET_CONNECTION_RESET, "The connection with the server was reset."},
    {ERROR_FTP_TRANSFER_IN_PROGRESS,
     "The requested operation cannot be made on the FTP session handle because an operation is "
     "already in progress."},
    {ERROR_INTERNET_SEC_CERT_DATE_INVALID, "The server's certificate has expired or is not yet valid."},
    {ERROR_INTERNET_SEC_CERT_CN_INVALID, "The server's certificate is for another name than the server asked for."},
    {ERROR_INTERNET_INVALID_CA,
     "The server's certificate is not signed by a trusted certificate authority, or the file of trusted "
     "certificates could not be read."},
    {ERROR_INTERNET_SECURITY_CHANNEL_ERROR,
     "The server did not agree to FTP over TLS, or no secure channel could be set up with it."},
    {ERROR_FTP_DROPPED, "The FTP operation was not completed because the session was aborted."},
    {ERROR_FTP_NO_PASSIVE_MODE, "Passive mode is not available on the server."},
    {PELMOR_ERROR_FTP_LISTING_TOO_LARGE,
     "The server's listing is larger than the 64 MiB a listing may hold; it was not taken."},
    {PELMOR_ERROR_FTP_NAMED_AS_DIRECTORY,
     "The server opened it as a file, but a name ending in / names a directory."},
};

}  // namespace

void SetError(DWORD dwError) noexcept {
    t_dwLastError = dwError;
}

void SetResponse(const std::string& response) {
    t_response = response;
}

void ClearResponse() noexcept {
    t_response.clear();
}

DWORD ErrorForResult(CURLcode result, long nReplyCode, long nFinalReplyCode, long nVerifyResult) noexcept {
    if (result == CURLE_OK) return ERROR_SUCCESS;
    // A failure a reply of the server caused is told in the server's words;
    // a reply that came before an unrelated failure (a SIZE the server
    // refused, then a reset) explains nothing.
    switch (result) {
        case CURLE_LOGIN_DENIED:
        case CURLE_FTP_COULDNT_SET_TYPE:
        case CURLE_FTP_COULDNT_RETR_FILE:
        case CURLE_UPLOAD_FAILED:
        case CURLE_WEIRD_SERVER_REPLY:
            // libcurl fails these on the reply to the step itself (the
            // greeting, USER, PASS, TYPE, RETR, STOR) whatever its code: an
            // answer below 400 where another was due (such as 314) refuses
            // the step as a 4xx or 5xx does.  Once a transfer was accepted
            // the reply that ended it speaks (below).
            if (nReplyCode >= 400 || (nReplyCode >= 100 && nFinalReplyCode == 0))
                return ERROR_INTERNET_EXTENDED_ERROR;
            break;
        default:
            break;
    }
    switch (result) {
        case CURLE_REMOTE_FILE_NOT_FOUND:
        case CURLE_REMOTE_ACCESS_DENIED:
        case CURLE_REMOTE_DISK_FULL:
        case CURLE_REMOTE_FILE_EXISTS:
        case CURLE_QUOTE_ERROR:
        case CURLE_FTP_WEIRD_PASV_REPLY:
        case CURLE_FTP_WEIRD_227_FORMAT:
        case CURLE_FTP_PORT_FAILED:
        case CURLE_FTP_COULDNT_USE_REST:
        case CURLE_FTP_PRET_FAILED:
            if (nReplyCode >= 400) return ERROR_INTERNET_EXTENDED_ERROR;
            break;
        case CURLE_SSL_CONNECT_ERROR:
            // A data connection's handshake that failed after the server
            // refused the file (proftpd answers 550, to SIZE and RETR, and
            // resets the data connection whose handshake has begun): the
            // refusal is the cause.  At the logon the last reply is AUTH's.
            if (nReplyCode >= 400) return ERROR_INTERNET_EXTENDED_ERROR;
            break;
        case CURLE_PARTIAL_FILE:
            // Only the reply that ended the transfer (426, 451) explains it.
            if (nFinalReplyCode >= 400) return ERROR_INTERNET_EXTENDED_ERROR;
            break;
        case CURLE_OPERATION_TIMEDOUT:
            // libcurl reports a 421 ("closing control connection") this way.
            if (nReplyCode == 421) return ERROR_INTERNET_EXTENDED_ERROR;
            break;
        default:
            break;
    }
    switch (result) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ERROR_INTERNET_NAME_NOT_RESOLVED;
        case CURLE_COULDNT_CONNECT:
        case CURLE_FTP_CANT_GET_HOST:
        case CURLE_FTP_ACCEPT_FAILED:
        case CURLE_FTP_PORT_FAILED:
            return ERROR_INTERNET_CANNOT_CONNECT;
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_FTP_ACCEPT_TIMEOUT:
            return ERROR_INTERNET_TIMEOUT;
        case CURLE_LOGIN_DENIED:
            return ERROR_INTERNET_LOGIN_FAILURE;
        case CURLE_URL_MALFORMAT:
            return ERROR_INTERNET_INVALID_URL;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return ERROR_INTERNET_PROTOCOL_NOT_FOUND;
        case CURLE_OUT_OF_MEMORY:
            return ERROR_NOT_ENOUGH_MEMORY;
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            return ERROR_INTERNET_CONNECTION_ABORTED;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return ERROR_INTERNET_CONNECTION_RESET;
        case CURLE_WRITE_ERROR:
        case CURLE_READ_ERROR:
        case CURLE_ABORTED_BY_CALLBACK:
            return ERROR_INTERNET_OPERATION_CANCELLED;
        case CURLE_FTP_WEIRD_PASV_REPLY:
        case CURLE_FTP_WEIRD_227_FORMAT:
            return ERROR_FTP_NO_PASSIVE_MODE;
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_CONNECT_ERROR:
            return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
        case CURLE_PEER_FAILED_VERIFICATION:
            // The certificate chain passed and only the name did not match,
            // or the chain failed: out of date, or not trusted.
            if (nVerifyResult == kVerifyOk || nVerifyResult == kVerifyUnset ||
                nVerifyResult == kVerifyHostMismatch || nVerifyResult == kVerifyAddressMismatch)
                return ERROR_INTERNET_SEC_CERT_CN_INVALID;
            if (nVerifyResult == kVerifyNotYetValid || nVerifyResult == kVerifyExpired)
                return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
            return ERROR_INTERNET_INVALID_CA;
        case CURLE_SSL_CACERT_BADFILE:
            return ERROR_INTERNET_INVALID_CA;
        case CURLE_FILESIZE_EXCEEDED:
            // Only a listing has a cap.
            return PELMOR_ERROR_FTP_LISTING_TOO_LARGE;
        default:
            return ERROR_INTERNET_INTERNAL_ERROR;
    }
}

// ---------------------------------------------------------------------------
// The operations

DWORD GetLastError(void) {
    return t_dwLastError;
}

void SetLastError(DWORD dwErrCode) {
    t_dwLastError = dwErrCode;
}

// These copy and compare only; none of them allocates.
BOOL InternetGetLastResponseInfoA(LPDWORD lpdwError, LPSTR lpszBuffer, LPDWORD lpdwBufferLength) {
    if (lpdwBufferLength == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpdwError != nullptr) {
        // The reply code, as the service reports it beside the text.
        DWORD dwCode = 0;
        for (size_t i = 0; i < 3 && i < t_response.size() && t_response[i] >= '0' && t_response[i] <= '9'; ++i)
            dwCode = dwCode * 10 + static_cast<DWORD>(t_response[i] - '0');
        *lpdwError = t_response.size() >= 3 ? dwCode : 0;
    }
    DWORD nNeeded = static_cast<DWORD>(t_response.size());
    if (lpszBuffer == nullptr || *lpdwBufferLength <= nNeeded) {
        // Whatever fits is given, cut at the buffer's end, and the length
        // the whole text needs is reported.
        if (lpszBuffer != nullptr && *lpdwBufferLength > 0) {
            size_t nFits = *lpdwBufferLength - 1;
            memcpy(lpszBuffer, t_response.data(), nFits);
            lpszBuffer[nFits] = '\0';
        }
        *lpdwBufferLength = nNeeded + 1;
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(lpszBuffer, t_response.c_str(), nNeeded + 1);
    *lpdwBufferLength = nNeeded;
    return TRUE;
}

DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPSTR lpBuffer, DWORD nSize, void* Arguments) {
    (void)lpSource;
    (void)dwLanguageId;
    (void)Arguments;
    if ((dwFlags & (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE)) == 0 || lpBuffer == nullptr ||
        nSize == 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    for (const ErrorText& entry : kTexts) {
        if (entry.dwCode != dwMessageId) continue;
        size_t nLength = strlen(entry.pszText);
        if (nLength >= nSize) {
            SetError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        memcpy(lpBuffer, entry.pszText, nLength + 1);
        return static_cast<DWORD>(nLength);
    }
    SetError(ERROR_MOD_NOT_FOUND);
    return 0;
}

}  // namespace pelmor_inet
