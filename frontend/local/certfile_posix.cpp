/*
 * Sorts a name into readable, not regular or unreadable by opening it and checking the type,
 * without reading data.
 */
#include "frontend/local/certfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

EInputFile CheckInputFile(const char* pszName) {
    // Opened without blocking: a FIFO would wait here for a writer.
    int nFile = open(pszName, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (nFile < 0) {
        struct stat info;
        // A socket, say, cannot be opened yet exists, so it is not regular; a missing name is
        // unreadable.
        return stat(pszName, &info) == 0 && !S_ISREG(info.st_mode) ? kInputNotRegular : kInputUnreadable;
    }
    struct stat info;
    EInputFile result = kInputUnreadable;
    // Asks the open descriptor, so a name replaced meanwhile doesn't matter.
    if (fstat(nFile, &info) == 0) result = S_ISREG(info.st_mode) ? kInputReadable : kInputNotRegular;
    close(nFile);
    return result;
}
