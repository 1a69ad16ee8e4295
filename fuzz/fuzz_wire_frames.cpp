// Any bytes a call's child (which runs any script) may send as a frame, read
// the way the host and the worker read frames. An input is
//   flags         bit 0: sent as a record through receive_frame over a
//                 socketpair, else given to WIRE_READER as a frame's body;
//                 bits 1-3: how many descriptors go with it
//   descriptors   one byte each: what file (low 3 bits) holding which tail
//                 of the payload (high 5 bits: bytes skipped)
//   op count, ops which reader reads next, one byte each
//   payload       the rest: the body or the record
// Every read ends in a value or a WIRE_ERROR: any other exception, bad_alloc
// among them (every size is bounded before allocation), a fault reading a
// block's bytes, or a descriptor left open afterwards is a finding.
#include "isolated/wire.h"

#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using lyr_fuzz::broken;
using namespace lyr_python::isolated;

// Consumes an input from its front.
class INPUT {
public:
    INPUT(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() {
        if (!size_) return 0;
        --size_;
        return *data_++;
    }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

struct PAYLOAD {
    const std::uint8_t* data;
    std::size_t size;
};

UNIQUE_FD memory_file(const PAYLOAD& payload, std::size_t skip, int seals) {
    UNIQUE_FD fd(memfd_create("fuzz_wire", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) broken("memfd_create");
    skip = std::min(skip, payload.size);
    if (payload.size > skip &&
        ::write(fd.get(), payload.data + skip, payload.size - skip) !=
            static_cast<ssize_t>(payload.size - skip))
        broken("write to a memory file");
    if (seals) fcntl(fd.get(), F_ADD_SEALS, seals);
    return fd;
}

constexpr int SEALED = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
constexpr int MOVABLE = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// The files a peer may pass: the writer's own kinds, and those it never
// makes (unsealed, sparse, not a file at all).
UNIQUE_FD descriptor_of(std::uint8_t kind, const PAYLOAD& payload) {
    const std::size_t skip = kind >> 3;
    switch (kind & 7) {
    case 0: return memory_file(payload, skip, SEALED);
    case 1: return memory_file(payload, skip, MOVABLE);
    case 2: return memory_file(payload, skip, 0);
    case 3: {
        // Its size says more than it has pages for.
        UNIQUE_FD fd = memory_file(payload, skip, 0);
        if (ftruncate(fd.get(), static_cast<off_t>(payload.size + (64u << 10))) != 0)
            broken("ftruncate");
        fcntl(fd.get(), F_ADD_SEALS, MOVABLE);
        return fd;
    }
    case 4: {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) broken("pipe2");
        ::close(ends[1]);
        return UNIQUE_FD(ends[0]);
    }
    case 5: return UNIQUE_FD(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    case 6: return memory_file(payload, payload.size, SEALED);  // empty
    default: return memory_file(payload, skip + 9, SEALED);     // after a frame header
    }
}

// A fault in a block's bytes shows here, while the input is still known.
void touch(const unsigned char* data, std::size_t size) {
    volatile unsigned char sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum = static_cast<unsigned char>(sum + data[i]);
    (void)sum;
}

void read_one(WIRE_READER& reader, std::uint8_t op) {
    switch (op % 14) {
    case 0: reader.u8(); break;
    case 1: reader.u32(); break;
    case 2: reader.u64(); break;
    case 3: reader.boolean(); break;
    case 4: reader.text(); break;
    case 5: reader.texts(); break;
    case 6: reader.text_map(); break;
    case 7: {
        const BLOCK block = reader.block();
        if (block.present) touch(block.data, block.size);
        else if (block.data) broken("a null block with data");
        break;
    }
    case 8: {
        // One to be written later has no bytes here: only its range.
        const BLOCK block = reader.movable_block();
        if (block.present && !block.written_later) touch(block.data, block.size);
        break;
    }
    case 9: {
        std::size_t size = 0;
        std::unique_ptr<unsigned char[]> buffer(reader.new_block_buffer(size));
        if (buffer) touch(buffer.get(), size);
        break;
    }
    case 10: {
        std::vector<const char*> elements;
        const int argc = reader.argv(elements);
        if (!elements.empty() &&
            (argc < 0 ? elements.size() != 1
                      : elements.size() != static_cast<std::size_t>(argc) + 1))
            broken("argv elements do not match argc");
        if (!elements.empty() && elements.back()) broken("argv not ended by null");
        break;
    }
    case 11: reader.descriptor(); break;
    case 12: reader.i32(); break;
    default: {
        // A movable block read once into the bytes a script would get.
        const BLOCK block = reader.movable_block();
        if (!block.present || !block.size) break;
        // No host here to write one to be written later: asking is refused
        // before its bytes are touched.
        if (block.written_later) {
            CHILD_CALL_MOVES::current()->fill(block.data, nullptr, block.size);
            broken("a block to be written filled without a host");
        }
        std::vector<char> bytes(block.size);
        CHILD_CALL_MOVES& moves = *CHILD_CALL_MOVES::current();
        if (moves.fill(block.data, bytes.data(), block.size) &&
            moves.fill(block.data, bytes.data(), block.size))
            broken("a movable block read twice");
        break;
    }
    }
}

// A lender no process is: its memory is never readable, so every lent
// block is asked for as a file, which holds the payload from the block's
// index on. (The harness's own memory would do for the copy, but a forged
// address may then fall in a sanitizer's shadow, and a few GiB copied from
// it test nothing.)
LENDER lender_of(const PAYLOAD& payload) {
    LENDER lender;
    lender.pid = 0;
    lender.as_file = [payload](std::uint32_t index) {
        return memory_file(payload, index, SEALED);
    };
    return lender;
}

void read_all(WIRE_READER& reader, const std::vector<std::uint8_t>& ops, const LENDER& lender) {
    reader.lend_from(&lender);
    for (const std::uint8_t op : ops) read_one(reader, op);
}

// The frame as receive_frame gets it from a peer that sent `payload` as one
// record with `fds`; false when none came.
bool receive(const PAYLOAD& payload, const std::vector<UNIQUE_FD>& fds, WIRE_READER& frame) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) broken("socketpair");
    const UNIQUE_FD sender(pair[0]), receiver(pair[1]);
    iovec io{const_cast<std::uint8_t*>(payload.data), payload.size};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    if (!fds.empty()) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        for (std::size_t i = 0; i < fds.size(); ++i) {
            const int fd = fds[i].get();
            std::memcpy(CMSG_DATA(header) + i * sizeof(int), &fd, sizeof(int));
        }
    }
    if (sendmsg(sender.get(), &message, MSG_NOSIGNAL) < 0) broken("sendmsg");
    return receive_frame(receiver.get(), frame, 0) == RECEIVE::FRAME;
}

// The lowest free descriptor number: it rises when a descriptor leaks.
int lowest_free_descriptor() {
    const UNIQUE_FD probe(::dup(0));
    return probe.get();
}

void run(INPUT& input) {
    const std::uint8_t flags = input.byte();
    std::vector<std::uint8_t> kinds((flags >> 1) & 7);
    for (std::uint8_t& kind : kinds) kind = input.byte();
    std::vector<std::uint8_t> ops(input.byte() % 33);
    for (std::uint8_t& op : ops) op = input.byte();
    const PAYLOAD payload{input.data(), input.size()};

    std::vector<UNIQUE_FD> fds;
    for (const std::uint8_t kind : kinds) fds.push_back(descriptor_of(kind, payload));
    const LENDER lender = lender_of(payload);
    WIRE_READER reader;
    if (flags & 1) {
        if (!receive(payload, fds, reader)) return;
    } else {
        WIPED_BYTES body;
        body.append(payload.data, payload.size);
        reader = WIRE_READER(std::move(body), std::move(fds));
    }
    read_all(reader, ops, lender);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Taken for each input: between inputs libFuzzer may open descriptors
    // of its own (the symbolizer's pipes).
    const int free_before = lowest_free_descriptor();
    // As in a call's child, which the frames' movable blocks are read in.
    CHILD_CALL_MOVES moves;
    INPUT input(data, size);
    try {
        run(input);
    } catch (const WIRE_ERROR&) {
        // A refused frame: what a lying peer gets.
    } catch (const std::bad_alloc&) {
        broken("bad_alloc: a size from the frame was not bounded");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "exception: %s\n", error.what());
        broken("an exception other than WIRE_ERROR");
    }
    if (lowest_free_descriptor() != free_before) broken("a descriptor stayed open");
    return 0;
}
