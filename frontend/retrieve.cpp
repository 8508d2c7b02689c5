#include <stdio.h>
#include <string.h>

#include "frontend/frontend.h"
#include "frontend/platform.h"
#include "session/ftpsession.h"

namespace {

/// Yields 1 for the session's own progress message, a count (digits after
/// an optional '-') and " bytes transferred".  Any other text that merely
/// holds those words, such as a server's refusal, is a message to show.
int IsProgressMessage(const char* pszMessage) {
    const char* p = pszMessage;
    if (*p == '-') ++p;
    if (*p < '0' || *p > '9') return 0;
    while (*p >= '0' && *p <= '9') ++p;
    return strcmp(p, " bytes transferred") == 0 ? 1 : 0;
}

}  // namespace

int PrintStatus(const char* pszMessage) {
    if (IsProgressMessage(pszMessage)) {
        ConsoleWrite(".");
    } else {
        ConsolePrintf("%s\n", pszMessage);
    }
    return 1;
}

int GuardAndPrint(const char* pszMessage) {
    GuardActivity();
    return PrintStatus(pszMessage);
}

int WriteToStream(const void* pBlock, int nLength, void* pContext) {
    FILE* pStream = static_cast<FILE*>(pContext);
    size_t nWanted = static_cast<size_t>(nLength);
    return fwrite(pBlock, 1, nWanted, pStream) == nWanted ? 1 : 0;
}

int RetrieveOne(CFtpSession* pSession, const char* pszInput, const char* pszOutput) {
    int bComplete;
    if (pszOutput != NULL) {
        COutputFile output;
        if (!output.Open(pszOutput)) {
            ConsolePrintf("Cannot open file %s\n", pszOutput);
            return 0;
        }
        bComplete = pSession->GetFile(pszInput, WriteToStream, output.Stream(), NULL, NULL, NULL, NULL);
        int bWriteFailed = ferror(output.Stream()) != 0;
        if (bComplete) {
            bWriteFailed = !output.Commit();
            bComplete = !bWriteFailed;
        } else {
            output.Discard();
        }
        if (bWriteFailed) ConsolePrintf("Cannot write file %s\n", pszOutput);
    } else {
        bComplete = pSession->GetFile(pszInput, WriteToStream, stdout, NULL, NULL, NULL, NULL);
        // Data still in the stream's buffer has not reached its reader yet.
        if (fflush(stdout) != 0 || ferror(stdout)) {
            bComplete = 0;
            fputs("Cannot write to standard output\n", stderr);
        }
    }
    if (bComplete) ConsoleWrite("done\n");
    return bComplete;
}
