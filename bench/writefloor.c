/* writefloor: the local write floor for a retrieval.
 *
 *   writefloor [-b <KiB>] <output> <bytes>
 *
 * Writes <bytes> bytes from memory to <output> in 1 MiB blocks, as fast as
 * the file system takes them: a retrieval into that file cannot be faster.
 * -b writes blocks of that size instead, to see what the size of the writes
 * costs.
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

#define DEFAULT_BLOCK (1u << 20)

int main(int argc, char **argv)
{
    size_t blocksize = DEFAULT_BLOCK;
    if (argc > 2 && strcmp(argv[1], "-b") == 0) {
        unsigned long kib = strtoul(argv[2], NULL, 10);
        if (kib == 0 || kib > (1u << 20)) {
            fprintf(stderr, "writefloor: -b takes a size in KiB\n");
            return 2;
        }
        blocksize = (size_t)kib * 1024u;
        argv += 2;
        argc -= 2;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: writefloor [-b <KiB>] <output> <bytes>\n");
        return 2;
    }
    unsigned long long left = strtoull(argv[2], NULL, 10);
    char *block = malloc(blocksize);
    if (!block)
        return 1;
    for (size_t i = 0; i < blocksize; i++)
        block[i] = (char)(i * 2654435761u >> 24 | 1);

    int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "writefloor: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    while (left > 0) {
        size_t want = left < blocksize ? (size_t)left : blocksize;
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
