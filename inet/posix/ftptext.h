// The texts of the FTP dialogue that the layer reads beside the reply texts
// it shares with the session (inet/replytext.h): the server's features, the
// directory in a reply to PWD, and the one command of a caller's that it
// looks into (REST).  Pure functions of the text: no
// I/O, no libcurl, no locale.  The text comes from the server and is not
// trusted; nothing reads past the length given.
#ifndef PELMOR_INET_POSIX_FTPTEXT_H
#define PELMOR_INET_POSIX_FTPTEXT_H

#include <stddef.h>

#include <string>
#include <vector>

#include "inet/inet.h"

namespace pelmor_inet {

/// A server reply line is kept up to this many bytes (shown as
/// pelmor_reply::ShowableText gives it).
const size_t kMaxReplyLine = 1024;

/// The replies that tell where to dial the data connection (227, 229).
bool IsPassiveReply(long nCode);

/// Whether the lines of a reply to FEAT name the feature (" MLST type*;...",
/// case and facts aside).  Lines that are not feature lines are passed over.
bool OffersFeature(const std::vector<std::string>& featLines, const char* pszFeature);

/// The whole of the last reply among lines (each reply's every line, in
/// order), its lines joined by CR LF: from the line after the final line of
/// the reply before it up to lastLine, its final line.  Only lastLine when
/// lines does not end with it (lines past the bound were not kept).
std::string LastReplyText(const std::vector<std::string>& lines, const std::string& lastLine);

/// The directory a reply to PWD names, "257 \"<name>\" ...", a doubled
/// quote in it taken as one (RFC 959).  False when the reply names none.
bool NameFromPwdReply(const std::string& reply, std::string* pName);

/// The offset of "REST <digits>" (the verb in any case, one or more spaces,
/// nothing after the digits), or -1 for any other command.
long long RestartOffset(const char* pszCommand);

}  // namespace pelmor_inet

#endif  // PELMOR_INET_POSIX_FTPTEXT_H
