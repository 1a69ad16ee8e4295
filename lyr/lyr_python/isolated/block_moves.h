// The forms a byte block travels in (block_moves.cpp):
//  - in the frame itself, up to BLOCK_IN_MEMORY_FILE bytes;
//  - in a sealed memory file of its own, mapped by the reader, so a large
//    bitstream is copied once on each side instead of streamed;
//  - written into: the host writes it straight into the bytearray the
//    child makes for its script (process_vm_writev), once the child says
//    where that is, so it is copied once in all; where the system does not
//    let the host write there, it sends the block as a memory file that the
//    child, reading it into the bytearray, frees as it goes
//    (child_call_moves.h);
//  - lent: the reader copies it straight out of the writer's memory
//    (process_vm_readv), piece by piece, and the writer frees each piece once
//    it is copied; where the system does not let the reader do that, it asks
//    for the block as a memory file.
// So a large block is never held twice for long.
#ifndef LYR_PYTHON_ISOLATED_BLOCK_MOVES_H
#define LYR_PYTHON_ISOLATED_BLOCK_MOVES_H

#include "isolated/wire_memory.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace lyr_python::isolated {

inline constexpr std::size_t BLOCK_IN_MEMORY_FILE = 16 * 1024;
/// The largest block new_block_buffer() gives: a result's size is 32 bits.
inline constexpr std::uint64_t BLOCK_BUFFER_LIMIT = 4294967295u;

/// Large blocks move in pieces of this size, each freed at its source once
/// it is copied.
inline constexpr std::size_t MOVE_PIECE = 8u << 20;

/// A received byte block: present or null, its bytes in the frame or in a
/// mapped memory file that the reader keeps. One still to be written into
/// (`written_later`) has none yet: its data is an address range that may not
/// be read, through which CHILD_CALL_MOVES::fill() knows it.
struct BLOCK {
    bool present = false;
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    bool written_later = false;
};

/// A block the host writes into a call's child when the child says where.
struct BLOCK_TO_WRITE {
    const unsigned char* data;
    std::size_t size;
};

class WIRE_READER;
class WIRE_WRITER;

/// The host's answer to the child's BLOCK_WANTED request `request` (its
/// kind already read) for one of `blocks`, each written at most once
/// (`written`): the block written into child `pid` (alive while `pidfd`
/// does not show its end), at the address and for the length that the
/// host announced, or, where the system refuses that, as a memory file.
/// A request for another block, or another length, is a WIRE_ERROR.
void answer_block_wanted(WIRE_READER& request, const std::vector<BLOCK_TO_WRITE>& blocks,
                         std::vector<bool>& written, int pid, int pidfd, WIRE_WRITER& reply);

/// For tests: this process answers as where the system refuses to let it
/// write into its children (true), or as the system lets it (false); and
/// how many blocks it has sent as memory files instead.
void refuse_writing_into_children(bool refuse);
std::uint64_t blocks_sent_as_files();

/// Where a reader takes lent blocks from: the writer's process, how to get
/// lent block `index` as a memory file when its memory may not be read, and
/// how to tell the writer that the first `bytes` of it are copied.
struct LENDER {
    int pid = 0;
    std::function<UNIQUE_FD(std::uint32_t index)> as_file;
    std::function<void(std::uint32_t index, std::uint64_t bytes)> copied;
};

}  // namespace lyr_python::isolated

#endif
