// The values a frame carries, written and read in order: numbers (little
// endian), texts, argument arrays, descriptors passed with the frame, and
// byte blocks in any of the forms block_moves.cpp gives them. A frame's
// bytes live in wiped buffers.
#ifndef LYR_PYTHON_ISOLATED_WIRE_CODEC_H
#define LYR_PYTHON_ISOLATED_WIRE_CODEC_H

#include "isolated/block_moves.h"
#include "isolated/wire_memory.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lyr_python::isolated {

inline constexpr std::size_t FRAME_LIMIT = 60 * 1024;

class WIRE_WRITER {
public:
    void u8(std::uint8_t value) { bytes_.append(&value, 1); }
    void u32(std::uint32_t value);
    void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
    void u64(std::uint64_t value);
    void boolean(bool value) { u8(value ? 1 : 0); }
    void text(const std::string& value);
    void texts(const std::vector<std::string>& values);
    void text_map(const std::map<std::string, std::string>& values);
    /// A null block (present false) keeps its size apart, for a caller that
    /// passes a null pointer with a size.
    void block(const unsigned char* data, std::size_t size, bool present = true);
    /// A block as block() writes it, or, a large one, one that this process
    /// writes into the reader's process when the reader asks
    /// (answer_block_wanted); `data` must stay valid until the call ends.
    void movable_block(const unsigned char* data, std::size_t size, bool present = true);
    /// The blocks to write into the reader's process, by their index.
    const std::vector<BLOCK_TO_WRITE>& to_write() const { return to_write_; }
    /// A large block that the reader copies straight out of this process's
    /// memory (process_vm_readv), or asks for as a memory file where it may
    /// not; `data` must stay valid until this process ends.
    void lent_block(const unsigned char* data, std::size_t size);
    /// The blocks lent so far, in order.
    const std::vector<std::pair<const unsigned char*, std::size_t>>& lent() const { return lent_; }
    /// An argument array: argc, then each element or null.
    void argv(int argc, char const* const* argv);
    /// A descriptor passed with the frame (duplicated, the caller keeps its own).
    void descriptor(int fd);
    /// A descriptor passed with the frame, now the writer's.
    void give_descriptor(UNIQUE_FD fd);
    /// A descriptor passed with the frame as it is, not copied: it must stay
    /// open until the frame is sent. (A host near its descriptor limit has
    /// no room for copies.)
    void lend_descriptor(int fd);

    /// Appends another writer's bytes; it must carry no descriptors.
    void append_bytes(const WIRE_WRITER& other);

    const WIPED_BYTES& bytes() const { return bytes_; }
    /// The descriptors to send, in order.
    const std::vector<int>& descriptors() const { return sent_; }
    void clear();

private:
    WIPED_BYTES bytes_;
    std::vector<UNIQUE_FD> fds_;  // the ones the writer owns
    std::vector<int> sent_;
    std::vector<std::pair<const unsigned char*, std::size_t>> lent_;
    std::vector<BLOCK_TO_WRITE> to_write_;
};

class WIRE_READER {
public:
    WIRE_READER() = default;
    WIRE_READER(WIPED_BYTES bytes, std::vector<UNIQUE_FD> fds);
    ~WIRE_READER();
    WIRE_READER(const WIRE_READER&) = delete;
    WIRE_READER& operator=(const WIRE_READER&) = delete;
    WIRE_READER& operator=(WIRE_READER&& other) noexcept;

    std::uint8_t u8();
    std::uint32_t u32();
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::uint64_t u64();
    bool boolean() { return u8() != 0; }
    std::string text();
    std::vector<std::string> texts();
    std::map<std::string, std::string> text_map();
    /// Valid while the reader lives.
    BLOCK block();
    /// A block whose bytes, when they are to be written into this process
    /// (written_later), are meant to be taken once by the call's
    /// CHILD_CALL_MOVES::fill(); valid while the reader lives.
    BLOCK movable_block();
    /// The next block as a new[] buffer that the caller owns, or null for a
    /// null block; one in a memory file is read into it without a mapping.
    /// A present block above BLOCK_BUFFER_LIMIT is a WIRE_ERROR.
    unsigned char* new_block_buffer(std::size_t& size);
    /// argc and the elements (null ones kept as null); valid while the
    /// reader lives.
    int argv(std::vector<const char*>& elements);
    /// The next passed descriptor, now owned by the caller.
    UNIQUE_FD descriptor();
    /// Lets new_block_buffer() take lent blocks from `lender` (kept by the caller).
    void lend_from(const LENDER* lender) { lender_ = lender; }
    /// Whether a lent block was read.
    bool borrowed() const { return next_lent_ != 0; }

private:
    const unsigned char* take(std::size_t size);
    std::size_t remaining() const { return bytes_.size() - position_; }
    unsigned char* new_lent_buffer(std::size_t size);
    BLOCK block_written_later();
    void forget_movable_files();
    WIPED_BYTES bytes_;
    std::size_t position_ = 0;
    std::vector<UNIQUE_FD> fds_;
    std::size_t next_fd_ = 0;
    std::vector<UNIQUE_FD> fds_kept_;  // movable blocks' files
    std::vector<std::unique_ptr<MAPPING>> mappings_;
    std::vector<std::unique_ptr<std::string>> argv_texts_;
    const LENDER* lender_ = nullptr;
    std::uint32_t next_lent_ = 0;
};

}  // namespace lyr_python::isolated

#endif
