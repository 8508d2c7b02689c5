// The command's pieces shared between its files.
#ifndef PELMOR_FRONTEND_FRONTEND_H
#define PELMOR_FRONTEND_FRONTEND_H

#include <stddef.h>
#include <stdio.h>

class CFtpSession;

/// The session's status callback: a "." for its progress message, else
/// the message as a line.
int PrintStatus(const char* pszMessage);

/// The session's sink: writes the block to the FILE* given as context.
int WriteToStream(const void* pBlock, int nLength, void* pContext);

/// Retrieves pszInput into the file pszOutput, or to standard output when
/// pszOutput is null, printing the command's lines.  Yields 1 when the whole
/// file arrived and was written.
int RetrieveOne(CFtpSession* pSession, const char* pszInput, const char* pszOutput);

/// Reads "input,output" lines from pInput and retrieves each over the
/// session's connection.  Yields 1 when every entry arrived complete.
int RunBatchList(CFtpSession* pSession, FILE* pInput);

/// Reads one line of the batch list as a text-mode stream would: the line
/// feed and a carriage return right before it are dropped, a Ctrl-Z ends the
/// input, a zero byte ends the line's usable text.  The usable text goes to
/// pszLine (nSize bytes); *pbTooLong is set when it did not fit.  Yields 0
/// at the end of the input.
int ReadListLine(FILE* pInput, char* pszLine, size_t nSize, int* pbTooLong);

#endif  // PELMOR_FRONTEND_FRONTEND_H
