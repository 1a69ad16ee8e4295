// What a call's child moved: see child_call_moves.h.
#include "isolated/child_call_moves.h"

#include "isolated/block_moves.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace lyr_python::isolated {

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

bool CHILD_CALL_MOVES::fill(const unsigned char* data, char* bytes, std::size_t size) {
    MOVABLE_FILE file{};
    {
        std::lock_guard<std::mutex> lock(movable_files_mutex_);
        auto it = std::find_if(movable_files_.begin(), movable_files_.end(),
                               [&](const MOVABLE_FILE& f) { return f.data == data; });
        if (it == movable_files_.end() || size > it->size) return false;
        file = *it;
        movable_files_.erase(it);
    }
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = std::min(MOVE_PIECE, size - done);
        std::size_t got = 0;
        while (got < piece) {
            const ssize_t n = ::pread(file.fd, bytes + done + got, piece - got,
                                      static_cast<off_t>(done + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // What could not be read is still in the mapping: the piece is not
        // freed until it is copied.
        if (got < piece) std::memcpy(bytes + done + got, data + done + got, piece - got);
        fallocate(file.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(done),
                  static_cast<off_t>(piece));
        done += piece;
    }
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
