// The checks the two forms of the command line share (the server, id and
// password given in turn, or an ftp:// URL), and the URL form's reader.
#ifndef PELMOR_FRONTEND_OPTIONS_OPTIONCHECKS_H
#define PELMOR_FRONTEND_OPTIONS_OPTIONCHECKS_H

#include "frontend/options/options.h"

/// One logon value must fit its buffer and hold no line break.  Prints the
/// reason and yields 0 when it does not.
int CheckLogonValue(const char* pszWhat, const char* pszValue);

/// -p<proxy>: a name that fits, with a port from 1 to 65535 if any.
/// Prints the reason and yields 0 when it is not.
int CheckProxyName(const COptions& options);

/// In proxy mode the logon user becomes "id@server", which must fit too.
/// Prints the reason and yields 0 when it does not.
int CheckProxyUser(const COptions& options);

/// Reads the arguments from an ftp:// URL on (nArgs of them) into
/// pOptions.  Yields 1 when the command is to run; otherwise it printed
/// why not (the exit status is kRefused).
int ReadUrlCommand(char** ppszArgs, int nArgs, COptions* pOptions);

#endif  // PELMOR_FRONTEND_OPTIONS_OPTIONCHECKS_H
