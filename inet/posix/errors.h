// The caller's error state: the last-error code and the server's last
// response, both per thread, and the guard that keeps every exception inside
// the layer.
#ifndef PELMOR_INET_POSIX_ERRORS_H
#define PELMOR_INET_POSIX_ERRORS_H

#include <curl/curl.h>

#include <new>
#include <string>

#include "inet/inet.h"

namespace pelmor_inet {

void SetError(DWORD dwError) noexcept;
/// Sets the calling thread's last response (a server's reply line).
void SetResponse(const std::string& response);
void ClearResponse() noexcept;

/// The Internet service's error code for a libcurl result.  A failure a
/// reply of the server caused is ERROR_INTERNET_EXTENDED_ERROR.  nReplyCode
/// is the last reply's code, nFinalReplyCode that of a reply after the
/// server accepted the transfer (0 if none); nVerifyResult the TLS
/// library's verdict on the server's certificate (0 for none).
DWORD ErrorForResult(CURLcode result, long nReplyCode, long nFinalReplyCode, long nVerifyResult) noexcept;

/// Runs the body of an operation of the service.  Nothing the layer throws
/// (std::bad_alloc from a string or a container) leaves it: the operation
/// then yields failed with ERROR_NOT_ENOUGH_MEMORY (any other exception:
/// ERROR_INTERNET_INTERNAL_ERROR).
template <typename Result, typename Body>
Result Guarded(Result failed, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        SetError(ERROR_INTERNET_INTERNAL_ERROR);
    }
    return failed;
}

}  // namespace pelmor_inet

#endif  // PELMOR_INET_POSIX_ERRORS_H
