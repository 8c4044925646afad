/*
 * sdnotify: the service manager's notification protocol, spoken directly.
 *
 * A service started by systemd with Type=notify finds in NOTIFY_SOCKET the
 * address of a datagram socket of the manager: an absolute file system
 * path of an AF_UNIX socket, or, when it starts with '@', an abstract
 * AF_UNIX name (the '@' stands for the leading zero byte). Each message is
 * one datagram of newline-separated VAR=VALUE assignments ("READY=1",
 * "STATUS=...", "RELOADING=1", "STOPPING=1"), sent without a trailing zero
 * byte. Outside systemd NOTIFY_SOCKET is unset and nothing is sent.
 */
#ifndef QZ_SDNOTIFY_H
#define QZ_SDNOTIFY_H

/* What became of one message. */
enum class sdnotify_result {
    sent,           /* one datagram went to the socket NOTIFY_SOCKET names */
    not_configured, /* NOTIFY_SOCKET is unset or empty: not under a manager */
    failed,         /* NOTIFY_SOCKET is not an absolute path or '@' name, is
                       too long for an AF_UNIX address, or the socket could
                       not be created or the datagram not sent; errno says
                       which (EINVAL for the first two) */
};

/* Sends `message` (zero-terminated, sent without the zero) to the socket
 * NOTIFY_SOCKET names, through a socket of its own that is closed before
 * the return. Any thread may call it; it reads the environment, so no
 * thread may change the environment meanwhile. */
sdnotify_result sdnotify_send(const char *message);

/* The same for the message `format` and its arguments make (printf rules);
 * a message longer than 4095 bytes is cut there. */
sdnotify_result sdnotify_sendf(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
