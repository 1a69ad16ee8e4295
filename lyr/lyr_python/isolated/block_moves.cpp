// The forms a byte block travels in, on both sides: see block_moves.h.
#include "isolated/block_moves.h"

#include "isolated/child_call_moves.h"
#include "isolated/protocol.h"
#include "isolated/wire_codec.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include <poll.h>
#include <sys/uio.h>

namespace lyr_python::isolated {

namespace {

enum BLOCK_FORM : std::uint8_t {
    BLOCK_NULL = 0,
    BLOCK_INLINE = 1,
    BLOCK_MEMORY_FILE = 2,
    BLOCK_LENT = 3,
    BLOCK_WRITTEN_LATER = 4,
};

}  // namespace

// ---- writer -------------------------------------------------------------------

void WIRE_WRITER::block(const unsigned char* data, std::size_t size, bool present) {
    if (!present || !data) {
        u8(BLOCK_NULL);
        u64(size);
        return;
    }
    if (size <= BLOCK_IN_MEMORY_FILE) {
        u8(BLOCK_INLINE);
        u64(size);
        bytes_.append(data, size);
        return;
    }
    u8(BLOCK_MEMORY_FILE);
    u64(size);
    fds_.push_back(memory_file_with(data, size));
    sent_.push_back(fds_.back().get());
}

void WIRE_WRITER::movable_block(const unsigned char* data, std::size_t size, bool present) {
    if (!present || !data || size <= BLOCK_IN_MEMORY_FILE) return block(data, size, present);
    u8(BLOCK_WRITTEN_LATER);
    u64(size);
    u32(static_cast<std::uint32_t>(to_write_.size()));
    to_write_.push_back({data, size});
}

void WIRE_WRITER::lent_block(const unsigned char* data, std::size_t size) {
    if (!data || size <= BLOCK_IN_MEMORY_FILE) return block(data, size, data != nullptr);
    u8(BLOCK_LENT);
    u64(size);
    u64(reinterpret_cast<std::uintptr_t>(data));
    u32(static_cast<std::uint32_t>(lent_.size()));
    lent_.emplace_back(data, size);
}

// ---- reader -------------------------------------------------------------------

// A peer may be a hostile script's process: every size it gives is checked
// against what it really sent before anything is allocated or mapped.

BLOCK WIRE_READER::block() {
    BLOCK block;
    const std::uint8_t form = u8();
    block.size = u64();
    switch (form) {
    case BLOCK_NULL:
        return block;
    case BLOCK_INLINE:
        block.present = true;
        block.data = take(block.size);
        return block;
    case BLOCK_MEMORY_FILE: {
        UNIQUE_FD fd = descriptor();
        check_mappable_file(fd.get(), block.size, "a block");
        mappings_.push_back(std::make_unique<MAPPING>(fd.get(), block.size));
        block.present = true;
        // A mapping of size zero has no address; the block is still present.
        static const unsigned char nothing = 0;
        block.data = block.size ? mappings_.back()->data() : &nothing;
        return block;
    }
    }
    throw WIRE_ERROR("bad block form");
}

BLOCK WIRE_READER::movable_block() {
    const std::size_t at = position_;
    const std::uint8_t form = u8();
    if (form == BLOCK_WRITTEN_LATER) return block_written_later();
    if (form != BLOCK_MEMORY_FILE) {
        position_ = at;
        return block();
    }
    BLOCK block;
    block.size = u64();
    block.present = true;
    // Mapped without its pages, so that it costs nothing until read; the
    // file stays open for the call's CHILD_CALL_MOVES::fill().
    fds_kept_.push_back(descriptor());
    check_mappable_file(fds_kept_.back().get(), block.size, "a movable block");
    mappings_.push_back(std::make_unique<MAPPING>(fds_kept_.back().get(), block.size, false));
    block.data = mappings_.back()->data();
    if (CHILD_CALL_MOVES* moves = CHILD_CALL_MOVES::current())
        moves->add_movable_file(block.data, block.size, fds_kept_.back().get());
    return block;
}

// Only an address range is reserved for it: the bytes go straight into the
// script's bytearray.
BLOCK WIRE_READER::block_written_later() {
    BLOCK block;
    block.size = u64();
    const std::uint32_t index = u32();
    if (block.size <= BLOCK_IN_MEMORY_FILE || block.size > BLOCK_BUFFER_LIMIT)
        throw WIRE_ERROR(claim_text("a block to be written", block.size, "bytes, it must be above",
                                    BLOCK_IN_MEMORY_FILE) +
                         " and at most " + std::to_string(BLOCK_BUFFER_LIMIT));
    mappings_.push_back(std::make_unique<MAPPING>(block.size));
    block.present = true;
    block.written_later = true;
    block.data = mappings_.back()->data();
    if (CHILD_CALL_MOVES* moves = CHILD_CALL_MOVES::current())
        moves->add_block_written_later(block.data, block.size, index);
    return block;
}

void WIRE_READER::forget_movable_files() {
    CHILD_CALL_MOVES* moves = CHILD_CALL_MOVES::current();
    if (!moves) return;
    for (const UNIQUE_FD& fd : fds_kept_) moves->forget_movable_file(fd.get());
    for (const std::unique_ptr<MAPPING>& mapping : mappings_) moves->forget_block_written_later(mapping->data());
}

unsigned char* WIRE_READER::new_block_buffer(std::size_t& size) {
    const std::uint8_t form = u8();
    size = u64();
    if (form == BLOCK_NULL) return nullptr;
    if (size > BLOCK_BUFFER_LIMIT)
        throw WIRE_ERROR(claim_text("a block", size, "bytes, a result holds at most",
                                    BLOCK_BUFFER_LIMIT));
    if (form == BLOCK_INLINE) {
        const unsigned char* bytes = take(size);
        auto* buffer = new unsigned char[size];
        if (size) std::memcpy(buffer, bytes, size);
        return buffer;
    }
    if (form == BLOCK_LENT) return new_lent_buffer(size);
    if (form != BLOCK_MEMORY_FILE) throw WIRE_ERROR("bad block form");
    UNIQUE_FD fd = descriptor();
    check_memory_file(fd.get(), size, "a block");
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
    ask_for_huge_pages(buffer.get(), size);
    read_memory_file(fd.get(), buffer.get(), size);
    return buffer.release();
}

namespace {

// Whether the lender's memory holds the block's last byte for this process
// to read: where it does not, the buffer waits until a memory file shows
// that the block exists.
bool lender_readable(int pid, std::uint64_t address, std::size_t size) {
    if (size == 0) return true;
    unsigned char last = 0;
    iovec local{&last, 1};
    iovec remote{reinterpret_cast<void*>(address + size - 1), 1};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == 1;
}

}  // namespace

// One copy, from the lender's memory into the caller's buffer; where the
// system does not let this process read the lender's memory, the block comes
// as a memory file instead.
unsigned char* WIRE_READER::new_lent_buffer(std::size_t size) {
    const std::uint64_t address = u64();
    const std::uint32_t index = u32();
    if (!lender_) throw WIRE_ERROR("a lent block without its lender");
    ++next_lent_;
    UNIQUE_FD file;
    const auto ask_for_file = [&] {
        file = lender_->as_file(index);
        check_memory_file(file.get(), size, "a lent block");
    };
    if (!lender_readable(lender_->pid, address, size)) ask_for_file();
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
    ask_for_huge_pages(buffer.get(), size);
    // Piece by piece, each freed in the lender once copied, so that the
    // block is held about once instead of twice.
    std::size_t done = 0;
    while (!file && done < size) {
        const std::size_t piece = std::min(MOVE_PIECE, size - done);
        std::size_t got = 0;
        while (got < piece) {
            iovec local{buffer.get() + done + got, piece - got};
            iovec remote{reinterpret_cast<void*>(address + done + got), piece - got};
            const ssize_t n = process_vm_readv(lender_->pid, &local, 1, &remote, 1, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        done += got;
        if (got < piece) break;
        if (lender_->copied) lender_->copied(index, done);
    }
    if (done < size) {
        if (!file) ask_for_file();
        read_memory_file(file.get(), buffer.get() + done, size - done, done);
    }
    return buffer.release();
}

// ---- the host's side of a block written into the child -------------------------

namespace {

std::atomic<bool> writing_refused{false};
std::atomic<std::uint64_t> sent_as_files{0};

bool ended(int pidfd) {
    pollfd end{pidfd, POLLIN, 0};
    return poll(&end, 1, 0) != 0;
}

// Piece by piece, each only while the child lives: a pid that ended may
// already be another process's.
bool write_into_child(int pid, int pidfd, std::uint64_t address, const unsigned char* data,
                      std::size_t size) {
    if (writing_refused) return false;
    for (std::size_t done = 0; done < size;) {
        if (ended(pidfd)) return false;
        const std::size_t piece = std::min(MOVE_PIECE, size - done);
        iovec local{const_cast<unsigned char*>(data + done), piece};
        iovec remote{reinterpret_cast<void*>(address + done), piece};
        const ssize_t n = process_vm_writev(pid, &local, 1, &remote, 1, 0);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// The child says where its bytearray is; it can only make this process
// write the bytes it was given, once, into that child, within the length
// that this process announced: whatever address it names is its own.
void answer_block_wanted(WIRE_READER& request, const std::vector<BLOCK_TO_WRITE>& blocks,
                         std::vector<bool>& written, int pid, int pidfd, WIRE_WRITER& reply) {
    const std::uint32_t index = request.u32();
    const std::uint64_t address = request.u64();
    const std::uint64_t size = request.u64();
    if (index >= blocks.size() || index >= written.size() || written[index] ||
        size != blocks[index].size)
        throw WIRE_ERROR("a call's child asked for a block it was not given");
    written[index] = true;
    const BLOCK_TO_WRITE& block = blocks[index];
    const bool done = write_into_child(pid, pidfd, address, block.data, block.size);
    reply.u8(BLOCK_WRITTEN);
    reply.boolean(done);
    if (done) return;
    ++sent_as_files;
    reply.give_descriptor(memory_file_with(block.data, block.size, true));
}

void refuse_writing_into_children(bool refuse) { writing_refused = refuse; }

std::uint64_t blocks_sent_as_files() { return sent_as_files; }

}  // namespace lyr_python::isolated
