// What a call's child moved instead of copying, owned by one object made for
// the child's call (run_operation_in_child):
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
#include <mutex>
#include <vector>

namespace lyr_python::isolated {

class CHILD_CALL_MOVES final : public BLOCK_MOVES {
public:
    CHILD_CALL_MOVES() = default;
    ~CHILD_CALL_MOVES() override;

    /// The one in place, or null.
    static CHILD_CALL_MOVES* current();

    /// A movable block mapped at `data`, its memory file `fd` owned by the
    /// reader that received it.
    void add_movable_file(const unsigned char* data, std::size_t size, int fd);
    /// The reader that received `fd` lets go of it.
    void forget_movable_file(int fd);

    /// Reads the bytes of a movable block (given by its data) into `bytes`,
    /// freeing its memory file as it goes; false for data that is not a
    /// movable block's, or one already read.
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
    std::mutex movable_files_mutex_;
    std::vector<MOVABLE_FILE> movable_files_;
    PY_REF taken_bytearray_;
};

}  // namespace lyr_python::isolated

#endif
