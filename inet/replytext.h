// The server's reply text, read the same way by the session (on both
// platforms) and by the POSIX layer: the code a reply carries, the end of a
// reply of several lines, the size a reply that opens a transfer announces,
// the size in a reply to SIZE, and the text as it may be shown to people.
//
// Pure functions of the text: no I/O, no locale, and no type of the
// Internet service, so the Windows build compiles it beside the platform's
// headers.  The text comes from the server and is not trusted: nothing
// reads past the length given, and a text need not end in a zero.
#ifndef PELMOR_INET_REPLYTEXT_H
#define PELMOR_INET_REPLYTEXT_H

#include <stddef.h>

namespace pelmor_reply {

/// The decimal count at p (at least one digit, none past pEnd), *ppNext
/// set past it; -1 when there is none or it exceeds 2^60, which no size or
/// offset reaches.
long long ReadCount(const char* p, const char* pEnd, const char** ppNext);

/// The code a reply line carries, first line or last: three digits, the
/// first of them 1 to 5, then a space, a "-" (the first line of a reply of
/// several lines) or the end of the line.  0 for any other line.
int ReplyCode(const char* pLine, size_t nLength);

/// The code of a line that ends a reply, "ddd text" (the code as above and
/// a space), or 0: an earlier line of a reply of several lines ("ddd-"),
/// free text, or a bare code that leaves the reply open.
int FinalReplyCode(const char* pLine, size_t nLength);

/// The offset of the last line of pText, the one that carries the reply's
/// code once more in a reply of several lines; line ends after it do not
/// count as lines.
size_t LastLineOffset(const char* pText, size_t nLength);

/// The code of a whole reply (one line or several): its last line's.
int ResponseCode(const char* pText, size_t nLength);

/// The size that a reply opening a transfer (1xx) announces,
/// "... (N bytes).", or -1.  Of a text of several lines only the 1xx lines
/// count, and of a line the last such count that is not part of the name
/// pszName (the file's, as it was asked for; null for none) where the line
/// echoes it, whole or its last part after a "/": a name may hold
/// parentheses, and a count, of its own ("150 Opening ... for a (5 bytes)
/// (45 bytes)." is 45, "150 Opening ... for a (5 bytes)." none).
long long AnnouncedSize(const char* pText, size_t nLength, const char* pszName = nullptr);

/// The size in a reply to SIZE, "213 N" (text may follow after a space),
/// read from the reply's last line; -1 for anything else.
long long SizeFromReply(const char* pText, size_t nLength);

/// Writes the text as it may be shown into pOut (nOut bytes, at least 1),
/// zero-terminated, and yields its length: the line ends after the last
/// line dropped, the line breaks between lines (LF, CR LF) kept, and every
/// other control character replaced by "?": C0 characters and DEL one for
/// one, the C1 characters in their UTF-8 form (C2 80 to C2 9F, CSI among
/// them) by one "?" each.  Other bytes, other UTF-8 text among them, are
/// kept.  Cut to nOut - 1 bytes.  pOut may be pText itself.
size_t ShowableText(const char* pText, size_t nLength, char* pOut, size_t nOut);

}  // namespace pelmor_reply

#endif  // PELMOR_INET_REPLYTEXT_H
