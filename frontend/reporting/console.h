// The command's lines on the console: standard output set up for them, and
// the writes that go to the entry's record on a thread that collects one
// (capture.h).
#ifndef PELMOR_FRONTEND_REPORTING_CONSOLE_H
#define PELMOR_FRONTEND_REPORTING_CONSOLE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include <string>

/// The line, input and output buffers of the list hold this many bytes.
const size_t kListText = 256;

/// Sets standard output up as the console conventions ask: every print
/// reaches an interactive console at once; redirected, a 4096-byte buffer.
/// A standard stream the program was started without is opened on the
/// null device.  Call it, and SetUpInterrupts (platform.h) after it, before
/// any thread is started, so that every later thread inherits what it
/// needs.
void SetUpConsole();

/// 1 when standard input is a terminal: a list typed there is not given
/// ahead of the run.
int StandardInputIsTerminal();

/// Has the list be read as it is, byte for byte: ReadListLine does what a
/// text-mode stream would, once.
void ReadListInBinary(FILE* pInput);

/// Writes text to standard output; on a thread that collects the lines of
/// one list entry (RunList over several connections), to that entry's record
/// instead.
void ConsoleWrite(const char* pszText);
void ConsolePrintf(const char* pszFormat, ...);

/// The text of pszFormat with args, however long (empty where the format
/// fails): a line that names a long path is printed whole.
std::string FormattedLine(const char* pszFormat, va_list args);

#endif  // PELMOR_FRONTEND_REPORTING_CONSOLE_H
