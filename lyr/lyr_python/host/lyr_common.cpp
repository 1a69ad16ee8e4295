#include "lyr_common.h"

#include "ozk_mem.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#if defined(_WIN32)
#  include <io.h>
#  include <windows.h>
#else
#  include <dlfcn.h>
#  include <unistd.h>
#endif

namespace fs = std::filesystem;

std::string lyr_file_holding(const void* address) {
#if defined(_WIN32)
    HMODULE module = nullptr;
    wchar_t path[MAX_PATH];
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(address), &module) &&
        GetModuleFileNameW(module, path, MAX_PATH) != 0)
        return fs::path(path).generic_u8string();
#else
    // The mapping that holds the address names its file by its real path.
    // dladdr names the main program as it was started (a relative path that
    // a changed current directory breaks), and a library by the directory
    // the loader searched, which may be a link to the real one (Debian's
    // /lib is a link to /usr/lib); the maps never do either.
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long start = 0, end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) != 2) continue;
        if (at < start || at >= end) continue;
        const std::size_t slash = line.find('/');
        if (slash != std::string::npos) return line.substr(slash);
    }
    Dl_info info{};
    if (dladdr(address, &info) != 0 && info.dli_fname) {
        std::error_code error;
        fs::path file = fs::canonical(fs::path(info.dli_fname), error);
        if (error) file = fs::absolute(fs::path(info.dli_fname), error);
        if (!error) return file.generic_u8string();
    }
#endif
    return std::string();
}

namespace {

// A variable that is set but empty still counts and gives an empty string; the fallback runs only
// when the variable is unset.
std::string environment_or(const char* name, std::string (*fallback)()) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : fallback();
}

#ifndef LYR_PYTHON_INSTALL_LIBDIR
#  define LYR_PYTHON_INSTALL_LIBDIR "lib"
#endif
#ifndef LYR_PYTHON_INSTALL_DATADIR
#  define LYR_PYTHON_INSTALL_DATADIR "share"
#endif

// The install prefix, found from the library's own location: the library
// lies in PREFIX/LIBDIR, and LIBDIR may have several parts
// (lib/x86_64-linux-gnu), so that many directories are climbed.
fs::path prefix_above(fs::path library_directory) {
    // One step up per part: with "lib/x86_64-linux-gnu", /usr/lib/x86_64-linux-gnu becomes /usr. A
    // trailing slash in the macro would count as one more, empty part and climb too far.
    for (const auto& part : fs::path(LYR_PYTHON_INSTALL_LIBDIR)) {
        (void)part;
        library_directory = library_directory.parent_path();
    }
    return library_directory;
}

fs::path install_prefix() {
    const std::string library = lyr_file_holding(reinterpret_cast<const void*>(&install_prefix));
    return library.empty() ? fs::current_path() : prefix_above(fs::path(library).parent_path());
}

// Ends in a separator: the network-format scripts are found at the common
// directory followed directly by "nwfmt/", while every other path adds its
// own "/" (a doubled one does no harm).
std::string default_common() {
    // An absolute data directory replaces the prefix instead of being appended to it, as the path
    // operator defines.
    return (install_prefix() / LYR_PYTHON_INSTALL_DATADIR / "lyr_python/programmer/common/")
        .generic_u8string();
}
std::string default_unshipped() {
    return (install_prefix() / LYR_PYTHON_INSTALL_DATADIR / "lyr_python/programmer/unshipped")
        .generic_u8string();
}
std::string& executable_directory_override() {
    static std::string directory;
    return directory;
}

std::string executable_directory() {
    if (!executable_directory_override().empty()) return executable_directory_override();
    std::error_code error;
#if defined(_WIN32)
    wchar_t path[MAX_PATH];
    if (GetModuleFileNameW(nullptr, path, MAX_PATH) != 0)
        return fs::path(path).parent_path().generic_u8string();
#else
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error) return self.parent_path().generic_u8string();
#endif
    // Passing the error code makes a failed lookup give an empty path instead of an exception.
    return fs::current_path(error).generic_u8string();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimmed(const std::string& piece) {
    size_t begin = 0, end = piece.size();
    while (begin < end && is_blank(piece[begin])) ++begin;
    while (end > begin && is_blank(piece[end - 1])) --end;
    return piece.substr(begin, end - begin);
}

// Where the next separator starts at or after `from`, and its length.
size_t find_separator(const std::string& text, const std::string& separator, size_t from,
                      bool whole, char quote, size_t& length) {
    // Starting unquoted is right at every resume, because split_string continues just after a
    // separator and those are found only outside quotes. An unclosed quote hides all separators up
    // to the end of the text.
    bool quoted = false;
    for (size_t i = from; i < text.size(); ++i) {
        if (quote != '\0' && text[i] == quote) {
            quoted = !quoted;
            continue;
        }
        if (quoted) continue;
        // With separator ", " a whole match needs both characters together and skips two;
        // otherwise a comma or a space alone separates and skips one.
        if (whole && text.compare(i, separator.size(), separator) == 0) {
            length = separator.size();
            return i;
        }
        if (!whole && separator.find(text[i]) != std::string::npos) {
            length = 1;
            return i;
        }
    }
    return std::string::npos;
}

}  // namespace

// An empty directory removes the override, and the executable's own location counts again.
// LYR_PROGRAMMER_BIN_DIR, when set, wins over both.
void lyr_set_executable_directory(const std::string& directory) {
    executable_directory_override() = directory;
}

std::string LYR_COMMON::lyr_get_common_programmer() {
    return environment_or("LYR_PROGRAMMER_COMMON_DIR", default_common);
}

std::string LYR_COMMON::lyr_get_unshipped_programmer(bool) {
    return environment_or("LYR_PROGRAMMER_UNSHIPPED_DIR", default_unshipped);
}

std::string LYR_COMMON::lyr_get_bin_directory() {
    return environment_or("LYR_PROGRAMMER_BIN_DIR", executable_directory);
}

// Returns the one-based position of the first listed suffix that fits, or 0 for none. List order
// decides, not length: "a.tar.gz" against ".gz", ".tar.gz" gives 1. Case matters, and empty
// entries never match but keep their position.
std::uint64_t LYR_COMMON::match_extension(std::string path, std::vector<std::string> extensions) {
    for (size_t i = 0; i < extensions.size(); ++i) {
        const std::string& extension = extensions[i];
        if (!extension.empty() && path.size() >= extension.size() &&
            path.compare(path.size() - extension.size(), extension.size(), extension) == 0)
            return i + 1;
    }
    return 0;
}

// The result points into `name`, dot included, and lives only as long as that text. "a.tar.gz"
// gives ".gz"; "dir.d/file" gives null, since only the part after the last slash or backslash is
// searched.
const char* LYR_COMMON::get_extension(const char* name) {
    if (!name) return nullptr;
    const char* base = name;
    for (const char* p = name; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    const char* dot = std::strrchr(base, '.');
    // A leading dot names a hidden file, not an extension.
    return (dot && dot != base) ? dot : nullptr;
}

std::vector<std::string> LYR_COMMON::split_string(const std::string& text,
                                                  const std::string& separator, bool keep_empty,
                                                  bool trim, std::uint32_t max_pieces,
                                                  const std::vector<std::string>& dropped,
                                                  const std::string& quote, bool whole_separator) {
    std::vector<std::string> pieces;
    auto add = [&](std::string piece) {
        // Trimming comes first, so a piece of blanks counts as empty and `dropped` is compared
        // with the trimmed text.
        if (trim) piece = trimmed(piece);
        if (piece.empty() && !keep_empty) return;
        for (const std::string& drop : dropped)
            if (piece == drop) return;
        pieces.push_back(std::move(piece));
    };
    // An empty whole separator would match with length 0, and the loop below would not move
    // forward.
    if (separator.empty()) {
        add(text);
        return pieces;
    }
    const char quote_char = quote.empty() ? '\0' : quote[0];
    size_t start = 0;
    for (;;) {
        size_t length = 0;
        // Only kept pieces count towards the limit, and the last one takes the unsplit rest:
        // "a,b,c" with a limit of 2 gives "a" and "b,c". A limit of 0 or 1 leaves the text
        // undivided.
        const size_t at = pieces.size() + 1 >= max_pieces
                              ? std::string::npos
                              : find_separator(text, separator, start, whole_separator,
                                               quote_char, length);
        if (at == std::string::npos) {
            add(text.substr(start));
            return pieces;
        }
        add(text.substr(start, at - start));
        start = at + length;
    }
}

std::string LYR_COMMON::convert_byte_array_to_standard_hex_string(const unsigned char* data,
                                                                  std::uint32_t size,
                                                                  bool upper_case, bool spaced) {
    static const char lower_digits[] = "0123456789abcdef";
    static const char upper_digits[] = "0123456789ABCDEF";
    const char* digits = upper_case ? upper_digits : lower_digits;
    std::string text;
    if (!data) return text;
    // Widened before multiplying, so that a large 32-bit size cannot wrap.
    text.reserve(static_cast<size_t>(size) * (spaced ? 3 : 2));
    for (std::uint32_t i = 0; i < size; ++i) {
        if (spaced && i != 0) text += ' ';
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

void lyr_write_stderr_line(const std::string& line) {
    static std::mutex stderr_mutex;
    std::lock_guard<std::mutex> lock(stderr_mutex);
    // Python's sys.stderr writes to the same descriptor; flush C's buffer so
    // both streams keep their order.
    std::fflush(stderr);
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
#if defined(_WIN32)
        const int written = _write(2, data, static_cast<unsigned>(left));
#else
        const ssize_t written = ::write(2, data, left);
#endif
        // A write may take only part of the line, hence the loop; stopping at 0 as well as on an
        // error keeps it from spinning.
        if (written <= 0) return;
        data += written;
        left -= static_cast<size_t>(written);
    }
}

void LYR_COMMON_MSG::print_msg(LYR_COMMON_MSG_TYPE type, std::uint32_t, const char* format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    MEM_DETAIL::stl_raw_vsprintf(&text, format, args);
    va_end(args);
    const char* prefix = type == LYR_MSG_ERROR     ? "Error: "
                         : type == LYR_MSG_WARNING ? "Warning: "
                                                   : "Info: ";
    // Prefix, text and newline go out in one call, so messages from several threads do not mix
    // within a line.
    lyr_write_stderr_line(prefix + text + "\n");
}
