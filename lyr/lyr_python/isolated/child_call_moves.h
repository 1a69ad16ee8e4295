// What a call's child moved instead of copying, owned by one object made for
// the child's call (run_operation_in_child):
//  - the argument blocks that the host writes straight into the script's
//    bytearray, by the address range reserved for them: once the bytearray
//    is made, the host is told where it is and writes the block there, or
//    sends it as a memory file where it may not;
//  - the movable blocks that came in memory files and are not read yet, by
//    the address of their mapping: a script's bytearray is read straight from
//    the file, which is freed as it goes, so the block is not held twice;
//  - the one bytearray a member returned that nothing else reaches, kept in
//    place of the member's copy of it and lent to the host as it is.
// The host copies a lent bytearray after the member returned, so it is kept
// until the process ends, which it does right after the call.
#ifndef LYR_PYTHON_ISOLATED_CHILD_CALL_MOVES_H
#define LYR_PYTHON_ISOLATED_CHILD_CALL_MOVES_H

#include "core/py_values.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <sys/types.h>

namespace lyr_python::isolated {

class CHILD_CALL_MOVES final : public BLOCK_MOVES {
public:
    /// `host_socket` gives the call socket, on which the host answers this
    /// process's BLOCK_WANTED; without it no block can be written into.
    explicit CHILD_CALL_MOVES(std::function<int()> host_socket = {});
    ~CHILD_CALL_MOVES() override;

    /// The one in place, or null.
    static CHILD_CALL_MOVES* current();

    /// A movable block mapped at `data`, its memory file `fd` owned by the
    /// reader that received it.
    void add_movable_file(const unsigned char* data, std::size_t size, int fd);
    /// The reader that received `fd` lets go of it.
    void forget_movable_file(int fd);
    /// A block the host writes when asked, the host's `index`, known by the
    /// address range `data` that its reader reserved.
    void add_block_written_later(const unsigned char* data, std::size_t size, std::uint32_t index);
    void forget_block_written_later(const unsigned char* data);

    /// Has the host write a block to be written into `bytes`, or reads
    /// the bytes of a movable block (given by its data) into `bytes`, freeing
    /// its memory file as it goes; false for data that is not such a block's,
    /// or one already read. A host that cannot be asked, or answers out of
    /// turn, is a WIRE_ERROR.
    bool fill(const unsigned char* data, char* bytes, std::size_t size) override;
    /// Only an exact bytearray above BLOCK_IN_MEMORY_FILE, and only one.
    bool take(PyObject* bytearray, Py_ssize_t holders) override;

    /// The bytes of the bytearray the last read took (last_read_taken()).
    const unsigned char* taken_bytes() const;

private:
    struct MOVABLE_FILE {
        const unsigned char* data;
        std::size_t size;
        int fd;
    };
    struct WRITTEN_LATER {
        const unsigned char* data;
        std::size_t size;
        std::uint32_t index;
    };
    void ask_host_to_write(const WRITTEN_LATER& block, char* bytes);

    std::function<int()> host_socket_;
    pid_t owner_;
    std::mutex movable_files_mutex_;
    std::vector<MOVABLE_FILE> movable_files_;
    std::vector<WRITTEN_LATER> written_later_;
    PY_REF taken_bytearray_;
};

}  // namespace lyr_python::isolated

#endif
