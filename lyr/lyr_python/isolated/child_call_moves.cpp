// What a call's child moved: see child_call_moves.h.
#include "isolated/child_call_moves.h"

#include "isolated/block_moves.h"
#include "isolated/protocol.h"
#include "isolated/wire_codec.h"
#include "isolated/wire_frames.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace lyr_python::isolated {

CHILD_CALL_MOVES::CHILD_CALL_MOVES(std::function<int()> host_socket)
    : host_socket_(std::move(host_socket)), owner_(getpid()) {}

CHILD_CALL_MOVES::~CHILD_CALL_MOVES() {
    // The host may still be copying it; it goes with the process.
    (void)taken_bytearray_.release();
}

CHILD_CALL_MOVES* CHILD_CALL_MOVES::current() {
    return dynamic_cast<CHILD_CALL_MOVES*>(BLOCK_MOVES::current());
}

void CHILD_CALL_MOVES::add_movable_file(const unsigned char* data, std::size_t size, int fd) {
    std::lock_guard<std::mutex> lock(movable_files_mutex_);
    movable_files_.push_back({data, size, fd});
}

void CHILD_CALL_MOVES::forget_movable_file(int fd) {
    std::lock_guard<std::mutex> lock(movable_files_mutex_);
    movable_files_.erase(std::remove_if(movable_files_.begin(), movable_files_.end(),
                                        [&](const MOVABLE_FILE& f) { return f.fd == fd; }),
                         movable_files_.end());
}

void CHILD_CALL_MOVES::add_block_written_later(const unsigned char* data, std::size_t size,
                                               std::uint32_t index) {
    std::lock_guard<std::mutex> lock(movable_files_mutex_);
    written_later_.push_back({data, size, index});
}

void CHILD_CALL_MOVES::forget_block_written_later(const unsigned char* data) {
    std::lock_guard<std::mutex> lock(movable_files_mutex_);
    written_later_.erase(std::remove_if(written_later_.begin(), written_later_.end(),
                                        [&](const WRITTEN_LATER& b) { return b.data == data; }),
                         written_later_.end());
}

namespace {

// Reads `size` bytes of memory file `fd` into `bytes`, freeing each piece of
// the file once it is copied; what cannot be read is taken from `mapped`,
// its mapping, where there is one.
void read_freeing(int fd, const unsigned char* mapped, char* bytes, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = std::min(MOVE_PIECE, size - done);
        std::size_t got = 0;
        while (got < piece) {
            const ssize_t n =
                ::pread(fd, bytes + done + got, piece - got, static_cast<off_t>(done + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // What could not be read is still in the mapping: the piece is not
        // freed until it is copied.
        if (got < piece) {
            if (!mapped) throw WIRE_ERROR("short memory file");
            std::memcpy(bytes + done + got, mapped + done + got, piece - got);
        }
        fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(done),
                  static_cast<off_t>(piece));
        done += piece;
    }
}

}  // namespace

// The host writes while this process waits: nothing else runs on the call
// socket meanwhile, and the bytearray is whole when the answer comes.
void CHILD_CALL_MOVES::ask_host_to_write(const WRITTEN_LATER& block, char* bytes) {
    // A script's own fork child is not the process the host writes into.
    if (!host_socket_ || getpid() != owner_)
        throw WIRE_ERROR("a block to be written without a host to write it");
    ask_for_huge_pages(bytes, block.size);
    WIRE_WRITER request;
    request.u8(BLOCK_WANTED);
    request.u32(block.index);
    request.u64(reinterpret_cast<std::uintptr_t>(bytes));
    request.u64(block.size);
    const int socket = host_socket_();
    WIRE_READER reply;
    if (!send_frame(socket, request) || receive_frame(socket, reply) != RECEIVE::FRAME ||
        reply.u8() != BLOCK_WRITTEN)
        throw WIRE_ERROR("the host did not give a block it announced");
    if (reply.boolean()) return;
    const UNIQUE_FD file = reply.descriptor();
    check_memory_file(file.get(), block.size, "a block");
    read_freeing(file.get(), nullptr, bytes, block.size);
}

bool CHILD_CALL_MOVES::fill(const unsigned char* data, char* bytes, std::size_t size) {
    WRITTEN_LATER later{};
    MOVABLE_FILE file{};
    {
        std::lock_guard<std::mutex> lock(movable_files_mutex_);
        auto written = std::find_if(written_later_.begin(), written_later_.end(),
                                    [&](const WRITTEN_LATER& b) { return b.data == data; });
        if (written != written_later_.end()) {
            if (size != written->size) throw WIRE_ERROR("a block to be written of another size");
            later = *written;
            written_later_.erase(written);
        }
    }
    if (later.data) {
        ask_host_to_write(later, bytes);
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(movable_files_mutex_);
        auto it = std::find_if(movable_files_.begin(), movable_files_.end(),
                               [&](const MOVABLE_FILE& f) { return f.data == data; });
        if (it == movable_files_.end() || size > it->size) return false;
        file = *it;
        movable_files_.erase(it);
    }
    read_freeing(file.fd, data, bytes, size);
    return true;
}

// Only an exact bytearray: a subclass may have a finalizer, which must run
// when the call lets go of it, as in the host's own process.
bool CHILD_CALL_MOVES::take(PyObject* bytearray, Py_ssize_t holders) {
    if (taken_bytearray_ || !PyByteArray_CheckExact(bytearray) ||
        PyByteArray_GET_SIZE(bytearray) <= static_cast<Py_ssize_t>(BLOCK_IN_MEMORY_FILE) ||
        Py_REFCNT(bytearray) != holders)
        return false;
    taken_bytearray_ = PY_REF::borrow(bytearray);
    return true;
}

const unsigned char* CHILD_CALL_MOVES::taken_bytes() const {
    return reinterpret_cast<const unsigned char*>(PyByteArray_AS_STRING(taken_bytearray_.get()));
}

}  // namespace lyr_python::isolated
