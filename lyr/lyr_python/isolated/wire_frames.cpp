// Sending and receiving frames: see wire_frames.h.
#include "isolated/wire_frames.h"
#include "host/ozk_fd.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace lyr_python::isolated {

namespace {

constexpr std::size_t MAX_DESCRIPTORS = 16;

enum FRAME_FORM : std::uint8_t { FRAME_INLINE = 0, FRAME_IN_MEMORY_FILE = 1 };


bool send_record(int socket, const void* data, std::size_t size, const std::vector<int>& fds) {
    iovec io{const_cast<void*>(data), size};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_DESCRIPTORS)];
    if (!fds.empty()) {
        if (fds.size() > MAX_DESCRIPTORS) throw WIRE_ERROR("too many descriptors in one frame");
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        if (sendmsg(socket, &message, MSG_NOSIGNAL) >= 0) return true;
        if (errno == EINTR) continue;
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return false;
        throw WIRE_ERROR(std::string("sendmsg: ") + std::strerror(errno));
    }
}

// Takes the descriptors a received record carries into `fds`; false when
// one could not be kept (no number above the standard streams was free).
bool take_descriptors(msghdr& message, std::vector<UNIQUE_FD>& fds) {
    bool all = true;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            UNIQUE_FD kept(ozk_fd::off_standard_streams(fd));
            if (kept) fds.push_back(std::move(kept));
            else all = false;
        }
    }
    return all;
}

// The kernel cuts the descriptors short (MSG_CTRUNC) when they do not fit
// the control buffer, and also when this process has no free descriptor
// for one of them: the two need different remedies.
std::string lost_descriptors_text(std::size_t kept) {
    if (kept >= MAX_DESCRIPTORS)
        return "a frame with more than " + std::to_string(MAX_DESCRIPTORS) + " descriptors";
    return "the descriptors of a frame could not be received: this process is out of "
           "descriptors (RLIMIT_NOFILE)";
}

// A frame too large for one record comes as a memory file, read rather than
// mapped so that a file shorter than its header says cannot fault here.
WIPED_BYTES body_in_memory_file(const unsigned char* header, int fd) {
    std::uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size |= static_cast<std::uint64_t>(header[i]) << (8 * i);
    check_memory_file(fd, size, "a frame");
    WIPED_BYTES body;
    body.resize(size);
    read_memory_file(fd, body.data(), size);
    return body;
}

}  // namespace

bool send_frame(int socket, const WIRE_WRITER& frame) {
    std::vector<int> fds = frame.descriptors();
    const WIPED_BYTES& body = frame.bytes();
    if (body.size() + 1 <= FRAME_LIMIT) {
        WIPED_BYTES record;
        record.resize(body.size() + 1);
        record.data()[0] = FRAME_INLINE;
        if (body.size()) std::memcpy(record.data() + 1, body.data(), body.size());
        return send_record(socket, record.data(), record.size(), fds);
    }
    UNIQUE_FD file = memory_file_with(body.data(), body.size());
    fds.insert(fds.begin(), file.get());
    unsigned char header[9] = {FRAME_IN_MEMORY_FILE};
    for (int i = 0; i < 8; ++i)
        header[1 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(body.size()) >> (8 * i));
    return send_record(socket, header, sizeof(header), fds);
}

RECEIVE receive_frame(int socket, WIRE_READER& frame, int timeout_ms) {
    pollfd waiting{socket, POLLIN, 0};
    for (;;) {
        const int ready = poll(&waiting, 1, timeout_ms);
        if (ready > 0) break;
        if (ready == 0) return RECEIVE::TIMEOUT;
        if (errno != EINTR) throw WIRE_ERROR(std::string("poll: ") + std::strerror(errno));
    }
    // One receive buffer per thread; only the bytes a frame filled are wiped.
    thread_local unsigned char record_bytes[FRAME_LIMIT];
    struct RECORD {
        unsigned char* bytes;
        std::size_t used = 0;
        ~RECORD() { wipe(bytes, used); }
        unsigned char* data() { return bytes; }
    } record{record_bytes};
    iovec io{record_bytes, FRAME_LIMIT};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_DESCRIPTORS)];
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t received;
    do {
        received = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received < 0 && errno == ECONNRESET) return RECEIVE::END;
    if (received < 0) throw WIRE_ERROR(std::string("recvmsg: ") + std::strerror(errno));

    // Owned from here, so that none stays open when the frame is refused.
    std::vector<UNIQUE_FD> fds;
    const bool all_descriptors = take_descriptors(message, fds);
    if (received == 0) return RECEIVE::END;
    record.used = static_cast<std::size_t>(received);
    if (message.msg_flags & MSG_TRUNC)
        throw WIRE_ERROR("frame too large: a record holds at most " + std::to_string(FRAME_LIMIT) +
                         " bytes");
    if ((message.msg_flags & MSG_CTRUNC) || !all_descriptors)
        throw WIRE_ERROR(lost_descriptors_text(fds.size()));

    const std::uint8_t form = record.data()[0];
    if (form == FRAME_INLINE) {
        WIPED_BYTES body;
        body.append(record.data() + 1, static_cast<std::size_t>(received) - 1);
        frame = WIRE_READER(std::move(body), std::move(fds));
        return RECEIVE::FRAME;
    }
    if (form != FRAME_IN_MEMORY_FILE || received != 9 || fds.empty())
        throw WIRE_ERROR("bad frame header");
    WIPED_BYTES body = body_in_memory_file(record.data() + 1, fds.front().get());
    fds.erase(fds.begin());
    frame = WIRE_READER(std::move(body), std::move(fds));
    return RECEIVE::FRAME;
}

}  // namespace lyr_python::isolated
