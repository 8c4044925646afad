/*
 * Owners of a file descriptor and of a stdio stream: each closes what it
 * holds when destroyed or reset, and moves but does not copy.
 *
 * Header only, system headers only; any thread (an owner itself is used
 * by one thread at a time).
 */
#ifndef QZ_BASE_OWNERS_H
#define QZ_BASE_OWNERS_H

#include <stdio.h>
#include <unistd.h>

#include <memory>

/* An owned descriptor; -1 holds none. */
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    /* Gives up the descriptor without closing it. */
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    /* Closes the descriptor held, then holds `fd`. */
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

/* Closes a stream (fclose); null is ignored. */
struct stdio_file_closer {
    void operator()(FILE *file) const
    {
        if (file)
            fclose(file);
    }
};
/* An owned stream. */
using unique_file = std::unique_ptr<FILE, stdio_file_closer>;

#endif
