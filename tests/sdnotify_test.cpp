/* The notify protocol against datagram sockets of the test's own: a path
 * and an abstract name, and the addresses that must not be used. */
#include "lib/sdnotify.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "tests/testutil.h"

namespace {

/* A datagram socket bound to `name` (a path, or '@' and an abstract name)
 * that NOTIFY_SOCKET names while the object lives. */
class Listener {
public:
    // `name` must be non-empty and fit in sun_path. NOTIFY_SOCKET belongs to the whole process, so
    // one Listener should live at a time: a second would redirect the messages, and the first to
    // go would unset the variable for both.
    explicit Listener(const std::string &name)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd_, 0) << strerror(errno);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, name.data(), name.size());
        // The length ends at the last byte of the name, since in an abstract address every byte
        // counts, trailing zeros included. With sun_path at offset 2, "@ab" gives 5.
        socklen_t length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + name.size());
        if (name[0] == '@')
            addr.sun_path[0] = '\0';
        EXPECT_EQ(bind(fd_, (struct sockaddr *)&addr, length), 0) << strerror(errno);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
    }
    ~Listener()
    {
        unsetenv("NOTIFY_SOCKET");
        close(fd_);
    }
    // A copy would close the same descriptor twice.
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    /* The next datagram, or "(none)" when none is waiting. */
    std::string next()
    {
        char buf[8192];
        // Does not block when the queue is empty. An empty datagram gives n == 0 and so "",
        // distinct from "(none)".
        ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        return n < 0 ? "(none)" : std::string(buf, (size_t)n);
    }

private:
    int fd_ = -1;
};

TEST(SdnotifyTest, MessagesReachPathAndAbstractSockets)
{
    testutil::TempDir tmp;
    const std::string names[] = {tmp / "notify",
                                 "@qz-sdnotify-test-" + std::to_string(getpid())};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        Listener listener(name);
        // The three messages queue in the socket until read below; datagrams keep their boundaries
        // and, on a Unix socket, their order.
        EXPECT_EQ(sdnotify_send("READY=1"), sdnotify_result::sent);
        EXPECT_EQ(sdnotify_sendf("STATUS=Pass %d at %s", 3, "noon"), sdnotify_result::sent);
        EXPECT_EQ(sdnotify_send("STOPPING=1"), sdnotify_result::sent);
        EXPECT_EQ(listener.next(), "READY=1");
        EXPECT_EQ(listener.next(), "STATUS=Pass 3 at noon");
        EXPECT_EQ(listener.next(), "STOPPING=1");
        EXPECT_EQ(listener.next(), "(none)");
    }
}

TEST(SdnotifyTest, NothingSentWithoutAUsableSocket)
{
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(sdnotify_send("READY=1"), sdnotify_result::not_configured);
    setenv("NOTIFY_SOCKET", "", 1);
    EXPECT_EQ(sdnotify_send("READY=1"), sdnotify_result::not_configured);

    testutil::TempDir tmp;
    // The slash plus a full sun_path of 'x': with 108 bytes there, 109 characters, one too many
    // even without a terminator.
    const std::string too_long = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
    const struct {
        std::string name;
        int error; /* 0: any */
    } cases[] = {
        {"relative/notify", EINVAL},
        {too_long, EINVAL},
        {tmp / "no-such-socket", ENOENT},
        {"@qz-sdnotify-test-nobody-" + std::to_string(getpid()), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setenv("NOTIFY_SOCKET", c.name.c_str(), 1);
        // Cleared so that an EINVAL left by one case cannot satisfy the next.
        errno = 0;
        EXPECT_EQ(sdnotify_send("READY=1"), sdnotify_result::failed);
        if (c.error) {
            EXPECT_EQ(errno, c.error);
        }
    }
    unsetenv("NOTIFY_SOCKET");
}

}  // namespace
