// The programmer tool's common library: directories, text helpers and
// printed messages.
//
// Directories are read from the environment at every call:
//   LYR_PROGRAMMER_COMMON_DIR     lyr_get_common_programmer()
//   LYR_PROGRAMMER_UNSHIPPED_DIR  lyr_get_unshipped_programmer(either flag)
//   LYR_PROGRAMMER_BIN_DIR        lyr_get_bin_directory()
// A set variable is returned exactly as set. An unset one falls back to
// PREFIX/share/lyr_python/programmer/common/ (with its trailing separator,
// which the network-format path needs) or .../unshipped, PREFIX being
// the install prefix of this library (found from the library's own
// location), and, for the bin directory, to the running executable's
// directory.
#ifndef LYR_PYTHON_HOST_LYR_COMMON_H
#define LYR_PYTHON_HOST_LYR_COMMON_H

#include "host_api.h"

#include <cstdint>
#include <string>
#include <vector>

class LYR_HOST_API LYR_COMMON {
public:
    static std::string lyr_get_common_programmer();
    /// The flag is accepted for the callers' sake; both values give the same
    /// directory.
    static std::string lyr_get_unshipped_programmer(bool flag);
    static std::string lyr_get_bin_directory();

    /// Position (from 1) in `extensions` of the extension that `path` ends
    /// in, compared exactly (letter case counts); 0 when none.
    static std::uint64_t match_extension(std::string path, std::vector<std::string> extensions);

    /// The extension of `name`'s last path component, from its last dot, or
    /// null when it has none. Points into `name`.
    static const char* get_extension(const char* name);

    /// Cuts `text` at every occurrence of `separator` (the whole text when
    /// `whole_separator`, else any one of its characters).
    ///  - keep_empty: empty pieces are returned too;
    ///  - trim: blanks are cut from both ends of each piece;
    ///  - max_pieces: the last piece holds the rest of the text;
    ///  - dropped: pieces equal to one of these are left out;
    ///  - quote: a non-empty quote character protects separators between a
    ///    pair of it.
    static std::vector<std::string> split_string(const std::string& text,
                                                 const std::string& separator, bool keep_empty,
                                                 bool trim, std::uint32_t max_pieces,
                                                 const std::vector<std::string>& dropped,
                                                 const std::string& quote, bool whole_separator);

    /// Two hex digits per byte, upper case when `upper_case`, a blank between
    /// bytes when `spaced`: text that Python's bytes.fromhex() reads back.
    static std::string convert_byte_array_to_standard_hex_string(const unsigned char* data,
                                                                 std::uint32_t size,
                                                                 bool upper_case, bool spaced);
};

enum LYR_COMMON_MSG_TYPE { LYR_MSG_INFO = 1, LYR_MSG_WARNING = 2, LYR_MSG_ERROR = 3 };

class LYR_HOST_API LYR_COMMON_MSG {
public:
    /// Prints "Error: TEXT" (type 3), "Warning: TEXT" (2) or "Info: TEXT" as
    /// one line on standard error, flushed at once.
    static void print_msg(LYR_COMMON_MSG_TYPE type, std::uint32_t id, const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 3, 4)))
#endif
        ;
};

/// Makes the bin directory's fallback `directory` instead of the running
/// executable's: a process that runs calls for another (the isolated
/// lifetime's child) answers with that host's directory.
LYR_HOST_API void lyr_set_executable_directory(const std::string& directory);

/// The file that holds the code at `address` (a library or the program), by
/// its real, absolute path; empty when it cannot be told. Each library finds
/// where it lives from an address of its own.
LYR_HOST_API std::string lyr_file_holding(const void* address);

/// Writes one whole line to file descriptor 2 at once.
LYR_HOST_API void lyr_write_stderr_line(const std::string& line);

#endif
