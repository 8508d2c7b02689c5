/*
 * Sorts a name into readable, not regular or unreadable by opening it and asking the descriptor.
 */
#include "frontend/local/certfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ECertFile CheckCertFile(const char* pszName) {
    // Opened without blocking: a FIFO would wait here for a writer.
    int nFile = open(pszName, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // A socket cannot be opened, yet stat still tells it as not regular.
    if (nFile < 0) {
        struct stat info;
        return stat(pszName, &info) == 0 && !S_ISREG(info.st_mode) ? kCertNotRegular : kCertUnreadable;
    }
    struct stat info;
    ECertFile result = kCertUnreadable;
    if (fstat(nFile, &info) == 0) result = S_ISREG(info.st_mode) ? kCertReadable : kCertNotRegular;
    close(nFile);
    return result;
}
