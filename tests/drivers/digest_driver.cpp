// Digests standard input with the platform's cryptography, as the command's
// -i does beside its writes, for the end-to-end suite:
//
//   digest_driver <alg> <block>
//
// <alg> is a number (FTP_DIGEST_*), <block> the size of each piece handed
// to CDigestFeed.  Prints "sum <result> <bytes> <hex or ->"; the exit status
// is 0 when the arguments were understood.
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "frontend/digest/digest.h"

int main(int argc, char** argv) {
    if (argc != 3 || atoi(argv[2]) <= 0) {
        fputs("usage: digest_driver <alg> <block>\n", stderr);
        return 2;
    }
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    std::vector<unsigned char> block(static_cast<size_t>(atoi(argv[2])));
    CDigestFeed feed;
    int nResult = feed.Begin(atoi(argv[1]));
    size_t nRead;
    while (nResult && (nRead = fread(block.data(), 1, block.size(), stdin)) > 0) nResult = feed.Add(block.data(), nRead);
    if (ferror(stdin)) nResult = 0;
    long long nBytes = feed.Bytes();
    char szHex[FTP_DIGEST_HEX_BUFFER] = "";
    if (!feed.Finish(szHex)) nResult = 0;
    printf("sum %d %lld %s\n", nResult, nBytes, szHex[0] != '\0' ? szHex : "-");
    return 0;
}
