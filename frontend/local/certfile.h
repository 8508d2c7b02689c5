// The check of the one local file the command reads besides the list: the
// certificates -s<file> names, looked at before any connection.
#ifndef PELMOR_FRONTEND_CERTFILE_H
#define PELMOR_FRONTEND_CERTFILE_H

enum ECertFile { kCertReadable, kCertNotRegular, kCertUnreadable };

/// Whether pszName (a link followed) is a regular file this process can
/// open for reading.  Never waits: a FIFO with no writer is no regular file.
ECertFile CheckCertFile(const char* pszName);

#endif  // PELMOR_FRONTEND_CERTFILE_H
