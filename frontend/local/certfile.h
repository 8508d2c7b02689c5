// Checks on a local file the command reads (the -s<file> certificates).
#ifndef PELMOR_FRONTEND_INPUTFILE_H
#define PELMOR_FRONTEND_INPUTFILE_H

enum EInputFile { kInputReadable, kInputNotRegular, kInputUnreadable };

/// Whether pszName (a link followed) is a regular file this process can
/// open for reading.  Never waits: a FIFO with no writer is no regular file.
EInputFile CheckInputFile(const char* pszName);

#endif  // PELMOR_FRONTEND_INPUTFILE_H
