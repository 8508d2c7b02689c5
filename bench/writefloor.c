/* writefloor: the local write floor for a retrieval.
 *
 *   writefloor <output> <bytes>
 *
 * Writes <bytes> bytes from memory to <output> in 1 MiB blocks, as fast as
 * the file system takes them: a retrieval into that file cannot be faster.
 * The block is filled with non-zero bytes so that no file system can treat
 * it as a hole.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define BLOCK (1u << 20)

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: writefloor <output> <bytes>\n");
        return 2;
    }
    unsigned long long left = strtoull(argv[2], NULL, 10);
    char *block = malloc(BLOCK);
    if (!block)
        return 1;
    for (unsigned i = 0; i < BLOCK; i++)
        block[i] = (char)(i * 2654435761u >> 24 | 1);

    int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "writefloor: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    while (left > 0) {
        size_t want = left < BLOCK ? (size_t)left : BLOCK;
        ssize_t put = write(fd, block, want);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            fprintf(stderr, "writefloor: write: %s\n", strerror(errno));
            return 1;
        }
        left -= (unsigned long long)put;
    }
    if (close(fd) != 0)
        return 1;
    free(block);
    return 0;
}
