// Test support: a temporary programmer tree, fixture scripts, captured
// standard error, a recording message report, forked children and
// internal-error checks.
#ifndef LYR_PYTHON_TESTS_PROGRAMMER_TREE_H
#define LYR_PYTHON_TESTS_PROGRAMMER_TREE_H

#include "fixture_scripts.h"
#include "host/ozk_msg.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

namespace lyr_test {

namespace fs = std::filesystem;

/// Sets an environment variable for the object's lifetime (nullptr unsets).
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

/// A fresh tree below a temporary directory:
///   ROOT/common/{python,python/source,python/hsm_managers,nwfmt}
///   ROOT/unshipped/{python,python/source,mysql}
///   ROOT/bin
/// with LYR_PROGRAMMER_COMMON_DIR, LYR_PROGRAMMER_UNSHIPPED_DIR and
/// LYR_PROGRAMMER_BIN_DIR pointing at it (no trailing separator) while it
/// lives. The current directory is moved to ROOT/work for the lifetime too.
class ProgrammerTree {
public:
    ProgrammerTree();
    ~ProgrammerTree();
    ProgrammerTree(const ProgrammerTree&) = delete;
    ProgrammerTree& operator=(const ProgrammerTree&) = delete;

    const fs::path& root() const { return root_; }
    fs::path common() const { return root_ / "common"; }
    fs::path unshipped() const { return root_ / "unshipped"; }
    fs::path bin() const { return root_ / "bin"; }
    fs::path work() const { return root_ / "work"; }

    /// Writes `text` to `path` (absolute, or relative to ROOT), making its
    /// directories. Returns the absolute path.
    fs::path write(const fs::path& path, const std::string& text) const;
    /// Writes Python source; a path ending in ".pyc" is compiled from the
    /// source with /usr/bin/python3 (the embedded interpreter's version).
    fs::path script(const fs::path& path, const std::string& source) const;

    /// The common-function script, python/lyr_python_common_function.pyc.
    fs::path common_function(const std::string& source) const;

private:
    fs::path root_;
    fs::path saved_cwd_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

/// Captures everything written to file descriptor 2 (C and Python alike)
/// between construction and text().
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    /// Stops capturing (once) and returns what was written.
    std::string text();
    /// text() split into lines, without their line breaks.
    std::vector<std::string> lines();

private:
    void stop();
    int saved_fd_ = -1;
    int file_fd_ = -1;
    std::optional<std::string> text_;
};

/// The host's own message report, active while it lives: keeps every posted
/// message (records()) instead of printing it.
class RecordingReport : public MSG_RECORDING_REPORT {
private:
    MSG_ACTIVE_REPORT_SCOPE installed_{this};
};

/// How a child ended: its exit status, or 128 + the signal that ended it;
/// CHILD_HUNG when it was still running after the limit and was killed, or
/// could not be waited for.
inline constexpr int CHILD_HUNG = -1;
int wait_for_child(pid_t child, std::chrono::seconds limit);

/// How a forked child ends once its body returned: at once (_exit), or
/// through exit(), so that exit handlers run there, the resident
/// interpreter's shut-down among them.
enum class CHILD_END { AT_ONCE, THROUGH_EXIT };

/// Runs `body` in a forked child whose exit status is body's result; how it
/// ended within `limit`, as wait_for_child() says.
int run_in_forked_child(std::chrono::seconds limit, const std::function<int()>& body,
                        CHILD_END end = CHILD_END::AT_ONCE);

/// Lines of `text` that start with "Error" (the library's own reports).
std::vector<std::string> error_lines(const std::string& text);

/// run_python_file("-c", statement).
bool run_command(const char* statement);

/// Shuts the resident interpreter down, if one is up, from this thread, by
/// making one call in the fresh lifetime: the next resident call starts a new
/// interpreter.
void end_resident_interpreter();

/// What a subprocess did: its exit status (or 128 + signal) and output.
struct PROCESS_RESULT {
    int status = -1;
    std::string out;
    std::string err;
};

/// Runs the built lyr-python with `args` in the current directory and
/// environment (the tree's directories, the interpreter lifetime), with
/// `input` on its standard input. With `output_device` (a path such as
/// /dev/full) standard output goes there instead, and `out` stays empty.
PROCESS_RESULT run_lyr_python(const std::vector<std::string>& args,
                              const std::string& input = "",
                              const char* output_device = nullptr);

using BYTES = std::vector<unsigned char>;

/// A file's whole content, or "<no file PATH>" when it cannot be read.
std::string read_text(const fs::path& path);
/// Lower-case hex digits, two per byte (Python's bytes.hex()).
std::string hex(const BYTES& bytes);
std::string hex(const std::string& bytes);
/// The bytes of Python's bytearray(i % 3 * 85 for i in range(n)): a zero
/// byte every third place.
BYTES pattern(std::size_t n);

/// Runs `/usr/bin/python3 -c code`, returning its standard output.
std::string run_python3(const std::string& code);

int open_descriptor_count();
/// The process's threads, not counting the library's one parked listener
/// thread ("lyr-reasons"), which stays between calls.
int thread_count();

}  // namespace lyr_test

/// Expects `statement` to end in the library's internal error,
/// MSG_INTERNAL_ERROR_EXCEPTION, whose what() is exactly `text`. Any other
/// exception, or none, fails.
#define EXPECT_INTERNAL_ERROR(statement, text)                                               \
    do {                                                                                     \
        try {                                                                                \
            statement;                                                                       \
            ADD_FAILURE() << "no internal error from: " #statement;                          \
        } catch (const MSG_INTERNAL_ERROR_EXCEPTION& lyr_test_error_) {                      \
            EXPECT_EQ(std::string(lyr_test_error_.what()), std::string(text)) << #statement; \
        } catch (const std::exception& lyr_test_other_) {                                    \
            ADD_FAILURE() << #statement " threw " << typeid(lyr_test_other_).name() << " ("   \
                          << lyr_test_other_.what() << "), not an internal error";           \
        } catch (...) {                                                                      \
            ADD_FAILURE() << #statement " threw something that is not an internal error";     \
        }                                                                                    \
    } while (0)

#endif
