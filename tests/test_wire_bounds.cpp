// Frames from a peer that lies: a call's child runs any script, which may
// write anything on its socket. Every size and count such a frame gives is
// checked before the reader allocates or maps anything, and every refusal is
// a WIRE_ERROR that says what was wrong. Each case runs in a process of its
// own, whose private memory is capped a little above what the case itself
// holds, so that a crash or a huge allocation shows as that case's outcome.
#include "isolated/protocol.h"
#include "isolated/wire.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

using namespace lyr_python::isolated;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#  else
constexpr bool SANITIZED = false;
#  endif
#else
constexpr bool SANITIZED = false;
#endif

// What a case may allocate beyond what it holds when it starts.
constexpr std::uint64_t ALLOWANCE = 48u << 20;

// The private memory (RLIMIT_DATA counts it) this process holds now.
std::uint64_t data_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmData:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// Caps this process's private memory; sanitizers reserve their shadow
// memory as private mappings and cannot run under such a cap.
void cap_private_memory() {
    if (SANITIZED) return;
    const rlim_t cap = data_bytes() + ALLOWANCE;
    const rlimit limit{cap, cap};
    setrlimit(RLIMIT_DATA, &limit);
}

// "ok", "WIRE_ERROR: text", "bad_alloc", "exception: text" or "signal N":
// how `body` ended in a child process.
std::string outcome_of(const std::function<void()>& body) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return "no pipe";
    UNIQUE_FD read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    const pid_t pid = fork();
    if (pid == 0) {
        read_end.reset();
        cap_private_memory();
        std::string outcome = "ok";
        try {
            body();
        } catch (const WIRE_ERROR& error) {
            outcome = std::string("WIRE_ERROR: ") + error.what();
        } catch (const std::bad_alloc&) {
            outcome = "bad_alloc";
        } catch (const std::exception& error) {
            outcome = std::string("exception: ") + error.what();
        }
        (void)!::write(write_end.get(), outcome.data(), outcome.size());
        _exit(0);
    }
    write_end.reset();
    std::string outcome;
    char buffer[512];
    for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof(buffer))) > 0;)
        outcome.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return outcome;
}

// Whether `outcome` is what a case expects: "ok", or a WIRE_ERROR whose text
// holds `expected`.
bool matches(const std::string& outcome, const std::string& expected) {
    if (expected == "ok") return outcome == "ok";
    return outcome.rfind("WIRE_ERROR: ", 0) == 0 && outcome.find(expected) != std::string::npos;
}

// ---- forged bodies ------------------------------------------------------------

// The block forms as the writer puts them on the wire.
constexpr std::uint8_t INLINE = 1, MEMORY_FILE = 2, LENT = 3, WRITTEN_LATER = 4;

WIPED_BYTES bytes_of(const WIRE_WRITER& writer) {
    WIPED_BYTES bytes;
    bytes.append(writer.bytes().data(), writer.bytes().size());
    return bytes;
}

// The cases run in child processes, where a gtest assertion would not
// reach the test: a broken step throws instead.
void require(bool condition, const char* what) {
    if (!condition) throw std::runtime_error(what);
}

// A memory file holding `size` bytes of 'x', unsealed or sealed with `seals`.
UNIQUE_FD memory_file(std::size_t size, int seals) {
    UNIQUE_FD fd(memfd_create("wire_bounds", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    require(bool(fd), "memfd_create");
    const std::string bytes(size, 'x');
    if (size) require(::write(fd.get(), bytes.data(), size) == static_cast<ssize_t>(size), "write");
    if (seals) require(fcntl(fd.get(), F_ADD_SEALS, seals) == 0, "F_ADD_SEALS");
    return fd;
}

// Sealed as the writer seals a block's file.
UNIQUE_FD sealed_file(std::size_t size) {
    return memory_file(size, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
}

std::uint64_t open_descriptors() {
    std::uint64_t count = 0;
    DIR* directory = opendir("/proc/self/fd");
    while (dirent* entry = readdir(directory))
        if (entry->d_name[0] != '.') ++count;
    closedir(directory);
    return count - 1;  // the directory's own
}

// Sends one record with `fds` over a seqpacket socket, as a peer may that
// does not use send_frame().
void send_raw(int socket, const void* data, std::size_t size, const std::vector<int>& fds) {
    iovec io{const_cast<void*>(data), size};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    if (!fds.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    }
    if (sendmsg(socket, &message, MSG_NOSIGNAL) < 0)
        throw std::runtime_error(std::string("sendmsg: ") + std::strerror(errno));
}

struct SOCKETS {
    UNIQUE_FD sender, receiver;
    SOCKETS() {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::runtime_error("socketpair");
        sender.reset(pair[0]);
        receiver.reset(pair[1]);
        // Room for a record larger than a frame, to forge one.
        const int room = 1 << 20;
        setsockopt(sender.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
    }
};

// ---- sizes and counts in the frame ----------------------------------------------

// A lender whose memory at the forged address cannot be read, and whose
// file for any block holds 100 bytes.
LENDER short_lender() {
    LENDER lender;
    lender.pid = getpid();
    lender.as_file = [](std::uint32_t) { return sealed_file(100); };
    return lender;
}

struct COUNT_CASE {
    const char* name;
    std::function<void(WIRE_WRITER&)> forge;
    std::function<void(WIRE_READER&)> read;
    const char* expected;
};

TEST(WireBounds, SizesAndCountsBeyondWhatTheFrameOrAResultHoldsAreRefused) {
    // Four MiB of frame: a count as large as the frame, not as the bytes
    // that could encode it, would reserve 32 bytes a text.
    constexpr std::uint64_t BODY = 4u << 20;
    const auto padded = [](WIRE_WRITER& w, std::uint64_t count) {
        w.u64(count);
        const std::string rest(BODY - 8, '\0');
        for (char c : rest) w.u8(static_cast<std::uint8_t>(c));
    };
    const COUNT_CASE cases[] = {
        {"a text count that only the whole frame could hold",
         [&](WIRE_WRITER& w) { padded(w, BODY - 8); },
         [](WIRE_READER& r) { r.texts(); }, "a list claims 4194296 texts"},
        {"texts that just fit", [&](WIRE_WRITER& w) { padded(w, (BODY - 8) / 8); },
         [](WIRE_READER& r) { r.texts(); }, "ok"},
        {"a map count of 2^40", [](WIRE_WRITER& w) { w.u64(1ull << 40); w.u64(0); w.u64(0); },
         [](WIRE_READER& r) { r.text_map(); }, "a map claims 1099511627776 entries"},
        {"an argument count of 2^30",
         [](WIRE_WRITER& w) { w.i32(1 << 30); w.boolean(true); w.boolean(false); },
         [](WIRE_READER& r) { std::vector<const char*> e; r.argv(e); },
         "an argument array claims 1073741824 elements"},
        {"an inline block of 2^40 bytes", [](WIRE_WRITER& w) { w.u8(INLINE); w.u64(1ull << 40); },
         [](WIRE_READER& r) { std::size_t size; delete[] r.new_block_buffer(size); },
         "a result holds at most 4294967295"},
        {"a lent block of 2^40 bytes",
         [](WIRE_WRITER& w) { w.u8(LENT); w.u64(1ull << 40); w.u64(16); w.u32(0); },
         [](WIRE_READER& r) {
             const LENDER lender = short_lender();
             r.lend_from(&lender);
             std::size_t size;
             delete[] r.new_block_buffer(size);
         },
         "a result holds at most 4294967295"},
        {"a lent block of 2^64 - 1 bytes",
         [](WIRE_WRITER& w) { w.u8(LENT); w.u64(~0ull); w.u64(16); w.u32(0); },
         [](WIRE_READER& r) {
             const LENDER lender = short_lender();
             r.lend_from(&lender);
             std::size_t size;
             delete[] r.new_block_buffer(size);
         },
         "a result holds at most 4294967295"},
        {"a lent block of 64 MiB whose file holds 100 bytes",
         [](WIRE_WRITER& w) { w.u8(LENT); w.u64(64u << 20); w.u64(16); w.u32(0); },
         [](WIRE_READER& r) {
             const LENDER lender = short_lender();
             r.lend_from(&lender);
             std::size_t size;
             delete[] r.new_block_buffer(size);
         },
         "a lent block claims 67108864 bytes, its memory file holds 100"},
        {"a block to be written of 2^40 bytes",
         [](WIRE_WRITER& w) { w.u8(WRITTEN_LATER); w.u64(1ull << 40); w.u32(0); },
         [](WIRE_READER& r) { r.movable_block(); },
         "a block to be written claims 1099511627776 bytes"},
        {"a block to be written that would fit in the frame",
         [](WIRE_WRITER& w) { w.u8(WRITTEN_LATER); w.u64(100); w.u32(0); },
         [](WIRE_READER& r) { r.movable_block(); }, "a block to be written claims 100 bytes"},
        // Only an address range is reserved, which the memory cap does not count.
        {"a block to be written of 4 GiB - 1",
         [](WIRE_WRITER& w) { w.u8(WRITTEN_LATER); w.u64(4294967295u); w.u32(0); },
         [](WIRE_READER& r) {
             const BLOCK block = r.movable_block();
             require(block.present && block.written_later && block.size == 4294967295u,
                     "not a block to be written");
         },
         "ok"},
    };
    for (const COUNT_CASE& c : cases) {
        WIRE_WRITER writer;
        c.forge(writer);
        const std::string outcome = outcome_of([&] {
            WIRE_READER reader(bytes_of(writer), {});
            c.read(reader);
        });
        EXPECT_TRUE(matches(outcome, c.expected))
            << c.name << ": " << outcome << "; expected " << c.expected;
    }
}

// A child's script can ask the host for a block to be written on the call
// socket at will: the host writes only a block it announced, once, for the
// length it announced, into that child; anything else is refused before a
// byte is written. Where it may not write, the block comes as a memory file.
struct WANTED_CASE {
    const char* name;
    std::uint32_t index;
    std::uint64_t size;
    const char* expected;
};

WIRE_READER wanted(std::uint32_t index, const void* address, std::uint64_t size) {
    WIRE_WRITER request;
    request.u32(index);
    request.u64(reinterpret_cast<std::uintptr_t>(address));
    request.u64(size);
    return WIRE_READER(bytes_of(request), {});
}

TEST(WireBounds, TheHostWritesOnlyTheAnnouncedBlockOnceForItsLength) {
    constexpr std::size_t SIZE = 3 * MOVE_PIECE + 5;
    std::vector<unsigned char> block(SIZE);
    for (std::size_t i = 0; i < SIZE; ++i) block[i] = static_cast<unsigned char>(i * 7 + i / 4099);
    const std::vector<BLOCK_TO_WRITE> blocks{{block.data(), SIZE}};
    const UNIQUE_FD pidfd(static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0)));
    ASSERT_TRUE(pidfd);
    const WANTED_CASE refused[] = {
        {"a block it did not announce", 1, SIZE, "a block it was not given"},
        {"a shorter length", 0, SIZE - 1, "a block it was not given"},
        {"a longer length", 0, SIZE + 1, "a block it was not given"},
    };
    std::vector<unsigned char> target(SIZE + 1, 0xee);
    std::vector<bool> written(blocks.size(), false);
    for (const WANTED_CASE& c : refused) {
        WIRE_READER request = wanted(c.index, target.data(), c.size);
        WIRE_WRITER reply;
        EXPECT_THROW(answer_block_wanted(request, blocks, written, getpid(), pidfd.get(), reply),
                     WIRE_ERROR)
            << c.name;
        EXPECT_EQ(target[0], 0xee) << c.name;
    }
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "refused" : "written");
        refuse_writing_into_children(refuse);
        std::fill(target.begin(), target.end(), 0xee);
        std::vector<bool> once(blocks.size(), false);
        WIRE_READER request = wanted(0, target.data(), SIZE);
        WIRE_WRITER reply;
        answer_block_wanted(request, blocks, once, getpid(), pidfd.get(), reply);
        refuse_writing_into_children(false);
        WIRE_READER answer(bytes_of(reply), {});
        EXPECT_EQ(answer.u8(), BLOCK_WRITTEN);
        EXPECT_EQ(answer.boolean(), !refuse);
        ASSERT_EQ(reply.descriptors().size(), refuse ? 1u : 0u);
        if (refuse) read_memory_file(reply.descriptors()[0], target.data(), SIZE);
        EXPECT_TRUE(std::equal(block.begin(), block.end(), target.begin()));
        EXPECT_EQ(target[SIZE], 0xee);  // not a byte past the announced length
        WIRE_READER again = wanted(0, target.data(), SIZE);
        WIRE_WRITER second;
        EXPECT_THROW(answer_block_wanted(again, blocks, once, getpid(), pidfd.get(), second),
                     WIRE_ERROR);
    }
}

// ---- memory files ------------------------------------------------------------------

// A block or frame of 64 KiB, as a peer claims it.
constexpr std::size_t CLAIMED = 64u << 10;

struct FILE_KIND {
    const char* name;
    std::function<UNIQUE_FD()> make;
};

const FILE_KIND HOLDS_ITS_CLAIM{"a sealed file that holds the claim",
                                [] { return sealed_file(CLAIMED); }};
const FILE_KIND SHORTER{"a sealed file of 100 bytes", [] { return sealed_file(100); }};
const FILE_KIND SPARSE{"a sealed file sized by ftruncate alone", [] {
                           UNIQUE_FD fd = memory_file(0, 0);
                           require(ftruncate(fd.get(), CLAIMED) == 0, "ftruncate");
                           fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
                           return fd;
                       }};
const FILE_KIND UNSEALED{"an unsealed file that holds the claim",
                         [] { return memory_file(CLAIMED, 0); }};
const FILE_KIND PIPE{"a pipe", [] {
                         int ends[2];
                         require(pipe2(ends, O_CLOEXEC) == 0, "pipe2");
                         ::close(ends[1]);
                         return UNIQUE_FD(ends[0]);
                     }};

// Reads what `fd` carries in one way and checks its last byte, which is
// where a mapping beyond the file's end faults.
using FILE_READER = std::function<void(UNIQUE_FD fd)>;

void expect_last_byte(const unsigned char* data, std::size_t size) {
    if (size != CLAIMED || data[size - 1] != 'x') throw std::runtime_error("wrong bytes");
}

WIRE_READER reader_of_block(UNIQUE_FD fd) {
    WIRE_WRITER writer;
    writer.u8(MEMORY_FILE);
    writer.u64(CLAIMED);
    std::vector<UNIQUE_FD> fds;
    fds.push_back(std::move(fd));
    return WIRE_READER(bytes_of(writer), std::move(fds));
}

void read_block(UNIQUE_FD fd) {
    WIRE_READER reader = reader_of_block(std::move(fd));
    const BLOCK block = reader.block();
    expect_last_byte(block.data, block.size);
}

void read_movable_block(UNIQUE_FD fd) {
    WIRE_READER reader = reader_of_block(std::move(fd));
    const BLOCK block = reader.movable_block();
    expect_last_byte(block.data, block.size);
}

void read_block_buffer(UNIQUE_FD fd) {
    WIRE_READER reader = reader_of_block(std::move(fd));
    std::size_t size = 0;
    std::unique_ptr<unsigned char[]> buffer(reader.new_block_buffer(size));
    expect_last_byte(buffer.get(), size);
}

// A frame whose header says its body is in the file.
void receive_frame_in_file(UNIQUE_FD fd) {
    SOCKETS sockets;
    unsigned char header[9] = {1};
    for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<unsigned char>(CLAIMED >> (8 * i));
    send_raw(sockets.sender.get(), header, sizeof(header), {fd.get()});
    WIRE_READER frame;
    if (receive_frame(sockets.receiver.get(), frame, 1000) != RECEIVE::FRAME)
        throw std::runtime_error("no frame");
    for (std::size_t i = 0; i < CLAIMED; ++i)
        if (frame.u8() != 'x') throw std::runtime_error("wrong bytes");
}

struct FILE_CASE {
    const char* reader_name;
    FILE_READER read;
    const FILE_KIND& kind;
    const char* expected;
};

TEST(WireBounds, MemoryFilesMustHoldWhatTheyClaim) {
    const char* const SHORT = "claims 65536 bytes, its memory file holds 100";
    const char* const NOTHING = "claims 65536 bytes, its memory file holds 0";
    const char* const UNSEALED_TEXT = "not sealed against shrinking";
    const FILE_CASE cases[] = {
        {"block", read_block, HOLDS_ITS_CLAIM, "ok"},
        {"block", read_block, SHORTER, SHORT},
        {"block", read_block, SPARSE, NOTHING},
        {"block", read_block, UNSEALED, UNSEALED_TEXT},
        {"block", read_block, PIPE, "a block is not a memory file"},
        {"movable block", read_movable_block, HOLDS_ITS_CLAIM, "ok"},
        {"movable block", read_movable_block, SHORTER, SHORT},
        {"movable block", read_movable_block, SPARSE, NOTHING},
        {"movable block", read_movable_block, UNSEALED, UNSEALED_TEXT},
        {"block buffer", read_block_buffer, HOLDS_ITS_CLAIM, "ok"},
        {"block buffer", read_block_buffer, SHORTER, SHORT},
        {"block buffer", read_block_buffer, SPARSE, NOTHING},
        // Read, not mapped: a file that shrinks only makes the read short.
        {"block buffer", read_block_buffer, UNSEALED, "ok"},
        {"frame", receive_frame_in_file, HOLDS_ITS_CLAIM, "ok"},
        {"frame", receive_frame_in_file, SHORTER, SHORT},
        {"frame", receive_frame_in_file, SPARSE, NOTHING},
        {"frame", receive_frame_in_file, UNSEALED, "ok"},
        {"frame", receive_frame_in_file, PIPE, "a frame is not a memory file"},
    };
    for (const FILE_CASE& c : cases) {
        const std::string outcome = outcome_of([&] { c.read(c.kind.make()); });
        EXPECT_TRUE(matches(outcome, c.expected))
            << c.reader_name << " in " << c.kind.name << ": " << outcome << "; expected "
            << c.expected;
    }
}

// ---- descriptors ----------------------------------------------------------------

struct DESCRIPTOR_CASE {
    const char* name;
    std::size_t descriptors;
    std::size_t bytes;
    // Descriptors free to this process when the frame arrives.
    int free_descriptors;
    const char* expected;
};

// Receives a record of `bytes` bytes with `count` descriptors while only
// `free_descriptors` numbers are free, and throws unless no descriptor was
// left open by the refused frame.
void receive_with_descriptors(const DESCRIPTOR_CASE& c) {
    SOCKETS sockets;
    std::vector<UNIQUE_FD> files;
    std::vector<int> fds;
    for (std::size_t i = 0; i < c.descriptors; ++i) {
        files.push_back(sealed_file(1));
        fds.push_back(files.back().get());
    }
    std::vector<unsigned char> record(c.bytes, 0);
    send_raw(sockets.sender.get(), record.data(), record.size(), fds);
    const std::uint64_t before = open_descriptors();
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    if (c.free_descriptors >= 0) {
        UNIQUE_FD probe(dup(0));
        const rlimit tight{static_cast<rlim_t>(probe.get() + c.free_descriptors), saved.rlim_max};
        probe.reset();
        setrlimit(RLIMIT_NOFILE, &tight);
    }
    // The error is looked at only once the limit is back: the sanitizers'
    // checks of a virtual call need a descriptor of their own.
    std::exception_ptr refused;
    try {
        WIRE_READER frame;
        receive_frame(sockets.receiver.get(), frame, 1000);
    } catch (const WIRE_ERROR&) {
        refused = std::current_exception();
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    if (open_descriptors() != before) throw std::runtime_error("a received descriptor leaked");
    if (refused) std::rethrow_exception(refused);
}

TEST(WireBounds, DescriptorsThatCannotBeReceivedAreNamedAndNoneLeaks) {
    const DESCRIPTOR_CASE cases[] = {
        {"no free descriptor", 3, 10, 0, "out of descriptors"},
        {"one free descriptor of three", 3, 10, 1, "out of descriptors"},
        {"more than a frame carries", 20, 10, -1, "more than 16 descriptors"},
        {"a record larger than a frame", 2, FRAME_LIMIT + 10, -1, "frame too large"},
    };
    for (const DESCRIPTOR_CASE& c : cases) {
        const std::string outcome = outcome_of([&] { receive_with_descriptors(c); });
        EXPECT_TRUE(matches(outcome, c.expected))
            << c.name << ": " << outcome << "; expected " << c.expected;
    }
}

}  // namespace
