// The writer and reader of a frame's values: see wire_codec.h. The block
// forms are in block_moves.cpp.
#include "isolated/wire_codec.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>

namespace lyr_python::isolated {

// ---- writer -------------------------------------------------------------------

void WIRE_WRITER::u32(std::uint32_t value) {
    // Shifting fixes the byte order whatever the host's own is: 0x01020304 goes out as 04 03 02
    // 01, which WIRE_READER::u32() puts together again.
    unsigned char bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    bytes_.append(bytes, 4);
}

void WIRE_WRITER::u64(std::uint64_t value) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    bytes_.append(bytes, 8);
}

void WIRE_WRITER::text(const std::string& value) {
    // The size goes first because the bytes carry no terminator; a zero byte inside the text
    // therefore survives the trip.
    u64(value.size());
    bytes_.append(value.data(), value.size());
}

void WIRE_WRITER::texts(const std::vector<std::string>& values) {
    u64(values.size());
    for (const std::string& value : values) text(value);
}

void WIRE_WRITER::text_map(const std::map<std::string, std::string>& values) {
    u64(values.size());
    for (const auto& entry : values) {
        text(entry.first);
        text(entry.second);
    }
}

void WIRE_WRITER::argv(int argc, char const* const* argv) {
    i32(argc);
    boolean(argv != nullptr);
    if (!argv) return;
    // The runner reads no entry past the first null one, and neither does
    // this: a caller's array may end there, whatever argc says.
    bool ended = false;
    // With argc 3 and {"a", null, "b"} this writes 3, 1, then 1 and "a", then 0 and 0: every index
    // up to argc gets its flag byte, so the reader can loop on argc alone. A negative argc writes
    // no elements.
    for (int i = 0; i < argc; ++i) {
        ended = ended || argv[i] == nullptr;
        boolean(!ended);
        if (!ended) text(argv[i]);
    }
}

void WIRE_WRITER::descriptor(int fd) {
    // The copy gets a number of at least 3, so it never lands on a standard stream, and it closes
    // on exec. When duplication fails the writer is left unchanged.
    UNIQUE_FD copy(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!copy) throw WIRE_ERROR(std::string("dup: ") + std::strerror(errno));
    give_descriptor(std::move(copy));
}

void WIRE_WRITER::give_descriptor(UNIQUE_FD fd) {
    // The number is noted before the move, while `fd` still holds it. sent_ fixes the order of
    // sending, and fds_ keeps the descriptor open until clear() or the writer's end.
    sent_.push_back(fd.get());
    fds_.push_back(std::move(fd));
}

// Only the number is kept, so clear() forgets it without closing it.
void WIRE_WRITER::lend_descriptor(int fd) { sent_.push_back(fd); }

void WIRE_WRITER::append_bytes(const WIRE_WRITER& other) {
    // The reader hands out descriptors by position, so bytes that expect one would be out of step
    // if they were joined without it.
    if (!other.sent_.empty()) throw WIRE_ERROR("appended frame part carries descriptors");
    bytes_.append(other.bytes_.data(), other.bytes_.size());
}

void WIRE_WRITER::clear() {
    bytes_.clear();
    fds_.clear();
    sent_.clear();
}

// ---- reader -------------------------------------------------------------------

// A peer may be a hostile script's process: every size or count it gives is
// checked against what it really sent before anything is allocated or mapped.

WIRE_READER::WIRE_READER(WIPED_BYTES bytes, std::vector<UNIQUE_FD> fds)
    : bytes_(std::move(bytes)), fds_(std::move(fds)) {}

const unsigned char* WIRE_READER::take(std::size_t size) {
    // Compared by subtraction, since position_ + size could wrap for a huge claimed size;
    // position_ never passes the end, so the difference cannot go negative. A failed take leaves
    // the position where it was.
    if (size > bytes_.size() - position_) throw WIRE_ERROR("truncated frame");
    // The pointer leads into bytes_ itself, so it must be used before the reader is assigned to or
    // destroyed.
    const unsigned char* at = bytes_.data() + position_;
    position_ += size;
    return at;
}

std::uint8_t WIRE_READER::u8() { return *take(1); }

std::uint32_t WIRE_READER::u32() {
    const unsigned char* bytes = take(4);
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    return value;
}

std::uint64_t WIRE_READER::u64() {
    const unsigned char* bytes = take(8);
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return value;
}

std::string WIRE_READER::text() {
    const std::uint64_t size = u64();
    // take() checks the claimed size before the string is allocated.
    const unsigned char* bytes = take(size);
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

// Each text takes at least its 8-byte size.
std::vector<std::string> WIRE_READER::texts() {
    const std::uint64_t count = u64();
    // With 80 bytes left, a count above 10 is refused before reserve() can act on it. Dividing the
    // bytes left, rather than multiplying the count, cannot overflow.
    if (count > remaining() / 8)
        throw WIRE_ERROR(claim_text("a list", count, "texts, the frame's bytes left hold at most",
                                    remaining() / 8));
    std::vector<std::string> values;
    values.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) values.push_back(text());
    return values;
}

// Each entry takes at least its two texts' sizes.
std::map<std::string, std::string> WIRE_READER::text_map() {
    const std::uint64_t count = u64();
    if (count > remaining() / 16)
        throw WIRE_ERROR(claim_text("a map", count, "entries, the frame's bytes left hold at most",
                                    remaining() / 16));
    std::map<std::string, std::string> values;
    for (std::uint64_t i = 0; i < count; ++i) {
        // The key needs a statement of its own: in an assignment the right side is evaluated
        // first, so a single expression would read the value before its key. When a key comes
        // twice, the later value wins.
        std::string key = text();
        values[std::move(key)] = text();
    }
    return values;
}

WIRE_READER::~WIRE_READER() { forget_movable_files(); }

WIRE_READER& WIRE_READER::operator=(WIRE_READER&& other) noexcept {
    if (this != &other) {
        // Has to run before fds_kept_ is replaced below, while the old files are still at hand.
        forget_movable_files();
        bytes_ = std::move(other.bytes_);
        position_ = other.position_;
        fds_ = std::move(other.fds_);
        next_fd_ = other.next_fd_;
        fds_kept_ = std::move(other.fds_kept_);
        mappings_ = std::move(other.mappings_);
        argv_texts_ = std::move(other.argv_texts_);
        // The lender is replaced too. receive_frame() assigns a new reader that has none, so
        // lend_from() must be called after the frame is received.
        lender_ = other.lender_;
        next_lent_ = other.next_lent_;
    }
    return *this;
}

int WIRE_READER::argv(std::vector<const char*>& elements) {
    elements.clear();
    const int argc = i32();
    // A null array leaves `elements` empty, while a present array with no elements leaves one
    // closing null, so the caller can tell them apart.
    if (!boolean()) return argc;
    // Each element takes at least the byte that says whether it is null.
    if (argc > 0 && static_cast<std::size_t>(argc) > remaining())
        throw WIRE_ERROR(claim_text("an argument array", static_cast<std::uint64_t>(argc),
                                    "elements, the frame's bytes left hold at most", remaining()));
    for (int i = 0; i < argc; ++i) {
        if (boolean()) {
            // Each text has its own heap object because `elements` points into it. In a plain
            // vector of strings, growth would move short texts and leave those pointers dangling.
            argv_texts_.push_back(std::make_unique<std::string>(text()));
            elements.push_back(argv_texts_.back()->c_str());
        } else {
            elements.push_back(nullptr);
        }
    }
    elements.push_back(nullptr);  // as a C argument array ends
    return argc;
}

UNIQUE_FD WIRE_READER::descriptor() {
    // Descriptors come out in the order the writer listed them, each one once; its slot stays
    // behind empty.
    if (next_fd_ >= fds_.size()) throw WIRE_ERROR("missing descriptor");
    return std::move(fds_[next_fd_++]);
}

}  // namespace lyr_python::isolated
