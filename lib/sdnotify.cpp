/*
 * Turns the address in NOTIFY_SOCKET into an AF_UNIX address and sends it one datagram per call;
 * the formatting variant renders into a stack buffer and passes that on, so both share the same
 * address checks and errno results.
 */
#include "lib/sdnotify.h"

#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

sdnotify_result sdnotify_send(const char *message)
{
    const char *name = getenv("NOTIFY_SOCKET");
    if (!name || !*name)
        return sdnotify_result::not_configured;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const size_t length = strlen(name);
    socklen_t addr_length;
    // The >= keeps one byte of sun_path free for a path's closing zero: with 108 bytes, 107
    // characters is the longest name accepted.
    if ((name[0] != '/' && name[0] != '@') || length >= sizeof addr.sun_path) {
        errno = EINVAL;
        return sdnotify_result::failed;
    }
    memcpy(addr.sun_path, name, length);
    if (name[0] == '@') {
        addr.sun_path[0] = '\0'; /* abstract: the name is exactly the bytes given */
        addr_length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length);
    } else {
        // Counts the closing zero left by the memset: "/run/n" gives the offset plus 7.
        addr_length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length + 1);
    }

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return sdnotify_result::failed;
    ssize_t sent = sendto(fd, message, strlen(message), MSG_NOSIGNAL,
                          (const struct sockaddr *)&addr, addr_length);
    // close() may overwrite errno, which the caller reads after a failed send.
    int saved = errno;
    close(fd);
    errno = saved;
    return sent < 0 ? sdnotify_result::failed : sdnotify_result::sent;
}

sdnotify_result sdnotify_sendf(const char *format, ...)
{
    char message[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    return sdnotify_send(message);
}
