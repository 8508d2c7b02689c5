// Asking the user for a password at the terminal, with nothing echoed:
// prompt_posix.cpp on /dev/tty, prompt_win32.cpp on the console.
#ifndef PELMOR_FRONTEND_PLATFORM_PROMPT_H
#define PELMOR_FRONTEND_PLATFORM_PROMPT_H

#include <stddef.h>

/// What asking came to.
enum EPromptResult {
    kPromptRead,        // the password is in pszPassword
    kPromptNoTerminal,  // there is no terminal to ask at
    kPromptEnded,       // the input ended (or was interrupted) first
    kPromptTooLong      // the line did not fit nPassword bytes
};

/// Writes pszPrompt to the terminal and reads one line into pszPassword
/// with echo off; the terminal is set back as it was.  A Ctrl-C ends the
/// command as an interrupt does.  Standard input and output are not used.
EPromptResult ReadPasswordAtTerminal(const char* pszPrompt, char* pszPassword, size_t nPassword);

#endif  // PELMOR_FRONTEND_PLATFORM_PROMPT_H
