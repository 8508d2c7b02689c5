// The texts of the FTP dialogue that the layer reads: reply lines, the
// server's features, the size a transfer announces, and the one command of
// a caller's that it looks into (REST).  Pure functions of the text: no
// I/O, no libcurl, no locale.  The text comes from the server and is not
// trusted; nothing reads past the length given.
#ifndef PELMOR_INET_POSIX_FTPTEXT_H
#define PELMOR_INET_POSIX_FTPTEXT_H

#include <stddef.h>

#include <string>
#include <vector>

#include "inet/inet.h"

namespace pelmor_inet {

/// A server reply line is kept up to this many bytes.
const size_t kMaxReplyLine = 1024;

/// The code of a reply's last line, "ddd text" (three digits and a space),
/// or 0 for any other line (an earlier line of a multi-line reply, "ddd-",
/// or free text).
long FinalReplyCode(const char* pLine, size_t nLength);

/// The line as it may be shown to people: the line end dropped, cut to
/// kMaxReplyLine bytes, and every control character replaced by "?": C0
/// characters and DEL one for one, and the C1 characters in their UTF-8
/// form (C2 80 to C2 9F, CSI among them) by one "?" each.  Other bytes,
/// other UTF-8 text among them, are kept as they are.
std::string CleanReplyText(const char* pLine, size_t nLength);

/// The replies that tell where to dial the data connection (227, 229).
bool IsPassiveReply(long nCode);

/// The size a 150 (or 125) reply announces, "... (N bytes).", or -1.
long long AnnouncedSize(const std::string& reply);

/// The size in a reply to SIZE, "213 N", or -1.
long long SizeFromReply(const std::string& reply);

/// The time in a reply to MDTM, "213 YYYYMMDDHHMMSS[.s...]" (UTC).
bool TimeFromMdtmReply(const std::string& reply, FILETIME* pTime);

/// Whether the lines of a reply to FEAT name the feature (" MLST type*;...",
/// case and facts aside).  Lines that are not feature lines are passed over.
bool OffersFeature(const std::vector<std::string>& featLines, const char* pszFeature);

/// The whole of the last reply among lines (each reply's every line, in
/// order), its lines joined by CR LF: from the line after the final line of
/// the reply before it up to lastLine, its final line.  Only lastLine when
/// lines does not end with it (lines past the bound were not kept).
std::string LastReplyText(const std::vector<std::string>& lines, const std::string& lastLine);

/// The offset of "REST <digits>" (the verb in any case, one or more spaces,
/// nothing after the digits), or -1 for any other command.
long long RestartOffset(const char* pszCommand);

}  // namespace pelmor_inet

#endif  // PELMOR_INET_POSIX_FTPTEXT_H
