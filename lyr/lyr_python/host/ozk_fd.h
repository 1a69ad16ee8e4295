// Descriptors the library opens for itself stay off 0, 1 and 2.
//
// A host may run with its standard streams closed (a daemon, a service
// started without a terminal), and the kernel hands out the lowest free
// number. Python binds sys.stdin, sys.stdout and sys.stderr to whatever
// descriptors 0, 1 and 2 are when it starts, so a reason socket or a wake
// pipe in one of those places would receive the script's output.
#ifndef LYR_PYTHON_HOST_OZK_FD_H
#define LYR_PYTHON_HOST_OZK_FD_H

#if !defined(_WIN32)
#  include <fcntl.h>
#  include <unistd.h>

#  include <cerrno>

namespace ozk_fd {

/// `fd` itself when it is not a standard stream's number, else a
/// close-on-exec copy at 3 or above (the original is closed). -1 stays -1;
/// a copy that cannot be made gives -1 with errno set.
inline int off_standard_streams(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

}  // namespace ozk_fd
#endif

#endif
