// The report file on Windows: created or emptied as it is named.
#include <errno.h>
#include <string.h>

#include "frontend/report.h"

FILE* OpenReportStream(const char* pszName, const char** ppszWhy) {
    *ppszWhy = NULL;
    if (pszName[0] == '\0') {
        *ppszWhy = "no file is named";
        return NULL;
    }
    FILE* pStream = fopen(pszName, "wb");
    if (pStream == NULL) *ppszWhy = strerror(errno);
    return pStream;
}
