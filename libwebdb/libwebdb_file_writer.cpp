/*
 * libwebdb_file_writer (libwebdb_file_writer.h).
 */
#include "libwebdb/libwebdb_file_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Writes one file in order, with a block worker taking early bytes and the caller's thread the
// last ones. Both write through write_all, so they share the descriptor and the first error. The
// worker is stopped before the descriptor is closed.
libwebdb_file_writer::libwebdb_file_writer()
    : worker([this](const unsigned char *data, size_t size) { write_all(data, size); })
{
}

libwebdb_file_writer::~libwebdb_file_writer()
{
    discard();
}

int libwebdb_file_writer::open(const char *path)
{
    discard();
    /* Copies of synced content: for root alone, also a file left by an
     * older version with a wider mode. */
    fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600 &&
        fchmod(fd, 0600) != 0) {
        ::close(fd);
        fd = -1;
    }
    failed_errno = 0;
    inline_only = false;
    return fd >= 0 ? 0 : -1;
}

void libwebdb_file_writer::write_all(const unsigned char *data, size_t size)
{
    // A short write advances and goes on: 4 of 10 bytes taken leaves 6 at data + 4. EINTR retries;
    // another error ends the loop.
    while (size > 0 && failed_errno == 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno != EINTR)
                failed_errno = errno;
            continue;
        }
        // Counted as an error, since retrying without progress could loop forever.
        if (n == 0) {
            failed_errno = EIO;
            continue;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void libwebdb_file_writer::write_async(const void *data, size_t size)
{
    if (fd < 0 || size == 0)
        return;
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    // A failed start is remembered, so it is not retried until the next open.
    if (!worker.running() && !inline_only && !worker.start())
        inline_only = true;
    if (!worker.running()) {
        write_all(bytes, size);
        return;
    }
    const size_t taken = worker.add(bytes, size);
    if (taken < size) {
        /* No memory for a block: write here, after what the worker took. */
        inline_only = true;
        write_all(bytes + taken, size - taken);
    }
}

int libwebdb_file_writer::finish(const void *data, size_t size)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    worker.stop(false);
    write_all(static_cast<const unsigned char *>(data), size);
    /* The bytes reach the disk before the file can take the cache file's
     * name: a crash after the rename must not leave an empty cache file. */
    if (failed_errno == 0 && fdatasync(fd) != 0)
        failed_errno = errno;
    const int rc = close_file();
    if (failed_errno == 0 && rc != 0)
        failed_errno = errno;
    if (failed_errno != 0) {
        errno = failed_errno;
        return -1;
    }
    return 0;
}

void libwebdb_file_writer::discard()
{
    worker.stop(true);
    (void)close_file();
}

int libwebdb_file_writer::close_file()
{
    if (fd < 0)
        return 0;
    const int rc = ::close(fd);
    // Cleared even when close fails, so a later discard cannot close a reused number.
    fd = -1;
    return rc;
}
