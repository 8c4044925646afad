#include "lib/common.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

void daemonize()
{
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return;
    dup2(fd, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    /* The descriptor itself stays open, as callers expect. */
}

void qztimespec(struct timespec *ts, int seconds, int msecs)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    long long nsec = (long long)tv.tv_usec * 1000 + (long long)msecs * 1000000;
    /* Floor division, so that a negative msecs still leaves tv_nsec in
     * [0, 1e9) as pthread_cond_timedwait() requires. */
    long long carry = nsec / 1000000000;
    nsec %= 1000000000;
    if (nsec < 0) {
        nsec += 1000000000;
        --carry;
    }
    ts->tv_sec = tv.tv_sec + seconds + (time_t)carry;
    ts->tv_nsec = (long)nsec;
}
