/* rawretr: the network floor for FTP retrievals.
 *
 * Logs on to an FTP server over plain sockets (USER, PASS, TYPE I, EPSV with
 * a PASV fallback), retrieves one file with RETR into a large buffer that is
 * overwritten again and again, and discards the data. No output file, no
 * library, no copies: what it takes is what the loopback and the server cost.
 *
 *   rawretr [-b <KiB>] <host> <remote-name> [<user> [<password>]]
 *   rawretr [-b <KiB>] -o <folder> <host> <remote-name>...
 *
 * With -o it retrieves every name in turn on the one logon (EPSV and RETR
 * each, nothing else) and writes each into <folder> under its last path
 * element (open, write, close): the floor of a batch of small files, where
 * the server's round trips and the local file system are all there is.
 *
 * The read buffer is 128 KiB unless -b says otherwise. On loopback that size
 * was the fastest measured: smaller reads cost more calls, and reads of 256 KiB
 * and more copy out of the cache (2 to 3 times slower for 1 GiB).
 *
 * Prints the number of bytes received on standard output. Exit status 0 when
 * the server confirmed the transfer with 226 (or 250), 1 otherwise.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define DEFAULT_BUFFER_KIB 128u

static int g_ctrl = -1;
static char g_reply[1024];
static char g_inbuf[8192];
static size_t g_inlen;

static int connect_to(const struct sockaddr_storage *addr, socklen_t len)
{
    int fd = socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, (const struct sockaddr *)addr, len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Reads one line of the control connection into line (without CR LF). */
static int read_line(char *line, size_t cap)
{
    for (;;) {
        char *lf = memchr(g_inbuf, '\n', g_inlen);
        if (lf) {
            size_t n = (size_t)(lf - g_inbuf);
            size_t keep = n < cap - 1 ? n : cap - 1;
            memcpy(line, g_inbuf, keep);
            if (keep > 0 && line[keep - 1] == '\r')
                keep--;
            line[keep] = '\0';
            g_inlen -= n + 1;
            memmove(g_inbuf, lf + 1, g_inlen);
            return 0;
        }
        if (g_inlen == sizeof g_inbuf)
            g_inlen = 0; /* an absurdly long line: drop it */
        ssize_t got = read(g_ctrl, g_inbuf + g_inlen, sizeof g_inbuf - g_inlen);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return -1;
        g_inlen += (size_t)got;
    }
}

/* Reads a complete (possibly multi-line) reply; yields its code or -1. */
static int read_reply(void)
{
    char line[sizeof g_reply];
    if (read_line(line, sizeof line) != 0 || strlen(line) < 3)
        return -1;
    int code = atoi(line);
    if (line[3] == '-') {
        char end[5];
        snprintf(end, sizeof end, "%.3s ", line);
        do {
            if (read_line(line, sizeof line) != 0)
                return -1;
        } while (strncmp(line, end, 4) != 0);
    }
    snprintf(g_reply, sizeof g_reply, "%s", line);
    return code;
}

static int command(const char *fmt, const char *arg)
{
    char buf[1100];
    int n = snprintf(buf, sizeof buf, fmt, arg);
    if (n < 0 || (size_t)n >= sizeof buf)
        return -1;
    for (ssize_t off = 0; off < n;) {
        ssize_t put = write(g_ctrl, buf + off, (size_t)(n - off));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return -1;
        off += put;
    }
    return read_reply();
}

static int fail(const char *what)
{
    fprintf(stderr, "rawretr: %s: %s\n", what, g_reply[0] ? g_reply : strerror(errno));
    return 1;
}

/* Writes all of data to fd. */
static int put_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t put = write(fd, data, len);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return -1;
        data += put;
        len -= (size_t)put;
    }
    return 0;
}

/* One EPSV (PASV) and RETR of name; into folder/<last element> when folder
 * is given, else discarded.  Adds the bytes to *total. */
static int retrieve(const struct sockaddr_storage *addr, socklen_t addrlen, const char *name,
                    const char *folder, char *buffer, size_t bufsize, unsigned long long *total)
{
    struct sockaddr_storage data = *addr;
    unsigned port = 0;
    if (command("EPSV\r\n", "") == 229) {
        const char *p = strchr(g_reply, '(');
        if (!p || sscanf(p, "(|||%u|)", &port) != 1)
            return fail("EPSV reply");
    } else {
        unsigned h[4], p1, p2;
        if (addr->ss_family != AF_INET || command("PASV\r\n", "") != 227)
            return fail("PASV");
        const char *p = strchr(g_reply, '(');
        if (!p || sscanf(p, "(%u,%u,%u,%u,%u,%u)", &h[0], &h[1], &h[2], &h[3], &p1, &p2) != 6)
            return fail("PASV reply");
        port = p1 * 256 + p2;
    }
    if (data.ss_family == AF_INET)
        ((struct sockaddr_in *)&data)->sin_port = htons((uint16_t)port);
    else
        ((struct sockaddr_in6 *)&data)->sin6_port = htons((uint16_t)port);
    int dfd = connect_to(&data, addrlen);
    if (dfd < 0)
        return fail("data connect");

    int code = command("RETR %s\r\n", name);
    if (code != 150 && code != 125)
        return fail("RETR");

    int ofd = -1;
    if (folder) {
        const char *base = strrchr(name, '/');
        base = base ? base + 1 : name;
        char path[4096];
        if (snprintf(path, sizeof path, "%s/%s", folder, base) >= (int)sizeof path)
            return fail("output name");
        ofd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (ofd < 0)
            return fail(path);
    }
    for (;;) {
        ssize_t got = read(dfd, buffer, bufsize);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail("data read");
        if (got == 0)
            break;
        if (ofd >= 0 && put_all(ofd, buffer, (size_t)got) != 0)
            return fail("write");
        *total += (unsigned long long)got;
    }
    close(dfd);
    if (ofd >= 0 && close(ofd) != 0)
        return fail("close");
    code = read_reply();
    if (code != 226 && code != 250)
        return fail("transfer end");
    return 0;
}

int main(int argc, char **argv)
{
    size_t bufsize = DEFAULT_BUFFER_KIB * 1024u;
    const char *folder = NULL;
    for (;;) {
        if (argc > 2 && strcmp(argv[1], "-b") == 0) {
            unsigned long kib = strtoul(argv[2], NULL, 10);
            if (kib == 0 || kib > (1u << 20)) {
                fprintf(stderr, "rawretr: -b takes a size in KiB\n");
                return 2;
            }
            bufsize = (size_t)kib * 1024u;
        } else if (argc > 2 && strcmp(argv[1], "-o") == 0) {
            folder = argv[2];
        } else {
            break;
        }
        argv += 2;
        argc -= 2;
    }
    if (argc < 3) {
        fprintf(stderr, "usage: rawretr [-b <KiB>] <host> <remote-name> [<user> [<password>]]\n"
                        "       rawretr [-b <KiB>] -o <folder> <host> <remote-name>...\n");
        return 2;
    }
    const char *user = !folder && argc > 3 ? argv[3] : "anonymous";
    const char *pass = !folder && argc > 4 ? argv[4] : "rawretr@";
    int first = 2, last = folder ? argc - 1 : 2;

    struct addrinfo hints = {0}, *res = NULL;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(argv[1], "21", &hints, &res) != 0 || !res)
        return fail("resolve");
    struct sockaddr_storage addr;
    socklen_t addrlen = res->ai_addrlen;
    memcpy(&addr, res->ai_addr, addrlen);
    freeaddrinfo(res);

    g_ctrl = connect_to(&addr, addrlen);
    if (g_ctrl < 0)
        return fail("connect");
    if (read_reply() != 220)
        return fail("greeting");
    int code = command("USER %s\r\n", user);
    if (code == 331)
        code = command("PASS %s\r\n", pass);
    if (code != 230)
        return fail("logon");
    if (command("TYPE I\r\n", "") != 200)
        return fail("TYPE I");

    char *buffer = malloc(bufsize);
    if (!buffer)
        return fail("malloc");
    unsigned long long total = 0;
    for (int i = first; i <= last; i++)
        if (retrieve(&addr, addrlen, argv[i], folder, buffer, bufsize, &total) != 0)
            return 1;
    command("QUIT\r\n", "");
    close(g_ctrl);
    free(buffer);
    printf("%llu\n", total);
    return 0;
}
