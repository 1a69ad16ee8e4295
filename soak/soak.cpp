// lyr_python_soak [CALLS [SECONDS]]: CALLS mixed calls (default 10000) in one
// process, stopping early after SECONDS (default 900). The calls go through
// the public API only, as a native host makes them: successes, raising
// scripts with and without reasons, a module that cannot be imported,
// internal errors caught by the caller, results of the wrong type, and a
// share of the calls made by several threads at once. Every call's result is
// checked.
//
// Printed at the end: open descriptors, threads and resident memory at the
// start, after a warm-up (every kind of call once, then on four threads at
// once, which brings the interpreter's and the workers' one-time resources)
// and at the end. Exit status 1 when a
// call gave a wrong result or when descriptors or threads grew past the
// warm-up figures; 2 when time ran out before all calls were made.
//
// Messages go to a silent report; what the library and Python print on
// standard error goes to SOAK_DIR/stderr.log (the directory is kept when
// LYR_SOAK_KEEP is set).
#include "fixture_scripts.h"
#include "host/ozk_msg.h"
#include "lyr_python_mgr.h"
#include "proc_entries.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using lyr_test::count_entries;

namespace {

// The import fails before sign is defined, so the function itself is never reached.
const char* const BROKEN_IMPORT = "import lyr_soak_module_that_does_not_exist\n"
                                  "def sign(data):\n    return data\n";

// Sends two reasons in one stream, the second taken from the script's first argument, and then
// ends with a nonzero exit code.
const char* const FAILING_SCRIPT = R"PY(
import socket, sys
with socket.create_connection(('127.0.0.1', 57343), timeout=2) as s:
    s.sendall(b'whole script failed !@#$^&*() ' + sys.argv[1].encode())
raise SystemExit(3)
)PY";

// Counts messages by id and prints nothing. The lock is needed because calls on several threads
// may post at the same time.
class COUNTING_REPORT final : public MSG_REPORT {
public:
    bool report(const MSG_POST& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++by_id_[message.get_id()];
        return true;
    }
    unsigned long count(unsigned int id) {
        std::lock_guard<std::mutex> lock(mutex_);
        // An id that was never posted is inserted with a count of 0, which is why this method
        // changes the map and is not const.
        return by_id_[id];
    }

private:
    std::mutex mutex_;
    std::map<unsigned int, unsigned long> by_id_;
};

struct FIGURES {
    int descriptors = 0;
    int threads = 0;
    long rss_kb = 0;
};

FIGURES measure() {
    FIGURES f;
    f.descriptors = count_entries("/proc/self/fd") - 1;  // the one opendir holds
    f.threads = count_entries("/proc/self/task");
    std::ifstream status("/proc/self/status");
    // The label is six characters long and atol skips the blanks after it, so "VmRSS:   5120 kB"
    // gives 5120. Without such a line the figure stays 0.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) f.rss_kb = std::atol(line.c_str() + 6);
    return f;
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // compiler or a script call reads it.
    std::ofstream(path, std::ios::binary) << text;
}

// Writes the compiled file exactly where the caller wants it. The paths stand between single
// quotes in the shell command, so they must not contain one. With doraise=True a syntax error ends
// Python with a nonzero status, which stops the whole run here.
void compile(const fs::path& source, const fs::path& pyc) {
    const std::string command = std::string(LYR_SOAK_PYTHON) +
                                " -c \"import py_compile,sys; py_compile.compile(sys.argv[1], "
                                "cfile=sys.argv[2], doraise=True)\" '" +
                                source.string() + "' '" + pyc.string() + "'";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "soak: cannot compile %s\n", source.c_str());
        std::exit(1);
    }
}

// Atomic because checks also fail on the worker threads.
std::atomic<unsigned long> wrong{0};

void expect(bool ok, const char* what) {
    if (ok) return;
    // Each failure is counted, but only the first ten are printed. The incremented value is unique
    // to its thread, so parallel failures cannot print more than that.
    if (++wrong <= 10) std::printf("soak: wrong result: %s\n", what);
}

// Passes only when the call throws and what() equals the text exactly. Returning normally counts
// as a wrong result under the same text.
template <class CALL>
void expect_internal_error(CALL call, const char* text) {
    try {
        call();
        expect(false, text);
    } catch (const std::exception& error) {
        expect(std::strcmp(error.what(), text) == 0, text);
    }
}

// Returns the library's array, which the caller frees with delete[], or nullptr on failure. The
// data ends at its first zero byte because strlen measures it, and the output size is dropped. The
// default script is a relative name, so main makes the work directory current before any call.
unsigned char* modify(const char* data, const char* script = "signer.py",
                      std::vector<std::string> options = {"--opt=1"}) {
    std::uint32_t size = 0;
    return LYR_PYTHON_MGR::modify_bitstream(reinterpret_cast<const unsigned char*>(data),
                                            static_cast<std::uint32_t>(std::strlen(data)), size,
                                            script, "sign", std::move(options));
}

using CALL = std::function<void()>;

// Every kind of call, each checking its own result.
std::vector<CALL> kinds_of_call(const fs::path& work) {
    // Captured by value below, because the returned calls outlive this function's locals.
    const std::string failing = (work / "failing.py").string();
    return {
        [] { expect(LYR_PYTHON_MGR::query_opn_enum(7) == "PART-7", "query_opn_enum(7)"); },
        [] { expect(LYR_PYTHON_MGR::query_opn_enum(4294967295u).empty(), "raising query"); },
        [] { expect(LYR_PYTHON_MGR::query_opn_enum(0).empty(), "query of the wrong type"); },
        [] { expect(LYR_PYTHON_MGR::query_opn_name("abcd") == 4, "query_opn_name"); },
        [] { expect(LYR_PYTHON_MGR::get_username("x") == "user-x", "get_username"); },
        [] {
            std::uint32_t width = 0, depth = 0, size = 0;
            unsigned char* data = LYR_PYTHON_MGR::read_mif("m.mif", true, width, depth, size);
            // The pointer is tested first, so a failed call is reported and not dereferenced.
            // Index 699 is the last of the 700 bytes, which shows that the whole array arrived.
            expect(data && size == 700 && width == 8 && depth == 700 && data[699] == 0x5a,
                   "read_mif");
            delete[] data;
        },
        [] {
            std::uint32_t width = 0, depth = 0, size = 0;
            // The script returns 'abc', which has length three but is not a list, so length alone
            // must not satisfy the check.
            expect_internal_error(
                [&] { LYR_PYTHON_MGR::read_mif("not-a-list", false, width, depth, size); },
                "return_size == 3");
        },
        [] {
            std::uint32_t size = 0;
            unsigned char* key = LYR_PYTHON_MGR::get_vek_root_key("k.vek", size, "--key");
            // The script fills the key with 0 to 31, so the last of the 32 bytes must be 31.
            expect(key && size == 32 && key[31] == 31, "get_vek_root_key");
            delete[] key;
        },
        [] {
            std::uint32_t size = 0;
            expect_internal_error([&] { LYR_PYTHON_MGR::get_vek_root_key("false", size, ""); },
                                  "pResult == Py_True");
        },
        [] {
            unsigned char* out = modify("abc");
            expect(out && std::memcmp(out, "cba", 3) == 0, "modify_bitstream");
            delete[] out;
        },
        [] { expect(modify("raise") == nullptr, "raising with reasons"); },
        [] { expect(modify("quiet") == nullptr, "raising without reasons"); },
        [] { expect(modify("bytes") == nullptr, "bytes where a bytearray is read"); },
        [] { expect(modify("abc", "broken.py") == nullptr, "module that cannot be imported"); },
        [] {
            // Indexes count from 0, so the empty second option is the one named in the text.
            expect_internal_error([] { modify("abc", "signer.py", {"--opt=1", ""}); },
                                  "Argument at index 1 cannot be empty string");
        },
        [work] {
            const std::string missing = (work / "missing.py").string();
            // The temporary string lives until the end of the full expression, so its c_str()
            // stays valid during the comparison.
            expect_internal_error([&] { modify("abc", missing.c_str()); },
                                  ("Python script " + missing + " doest not exist").c_str());
        },
        [] {
            const char* argv[] = {"-c", "import json; json.dumps({'a': [1, 2]})"};
            expect(LYR_PYTHON_MGR::run_python_file(2, argv), "run_python_file -c");
        },
        [failing] {
            // The second entry reaches the script as sys.argv[1] and becomes its second reason.
            const char* argv[] = {failing.c_str(), "extra reason"};
            expect(!LYR_PYTHON_MGR::run_python_file(2, argv), "failing whole script");
        },
    };
}

}  // namespace

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 10000;
    const long seconds = argc > 2 ? std::atol(argv[2]) : 900;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);

    std::string pattern = (fs::temp_directory_path() / "lyr_soak_XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    const fs::path root = pattern;
    const fs::path common = root / "common", unshipped = root / "unshipped", work = root / "work";
    for (const fs::path& dir : {common / "python", unshipped / "python", root / "bin", work})
        fs::create_directories(dir);
    write_file(root / "src/lyr_python_common_function.py",
               lyr_test::EVERY_PATH_COMMON_FUNCTIONS_PY);
    compile(root / "src/lyr_python_common_function.py",
            common / "python/lyr_python_common_function.pyc");
    write_file(work / "signer.py",
               std::string(lyr_test::REASONS_PY) + lyr_test::EVERY_PATH_SIGNER_PY);
    write_file(work / "broken.py", BROKEN_IMPORT);
    write_file(work / "failing.py", FAILING_SCRIPT);
    setenv("LYR_PROGRAMMER_COMMON_DIR", common.c_str(), 1);
    setenv("LYR_PROGRAMMER_UNSHIPPED_DIR", unshipped.c_str(), 1);
    setenv("LYR_PROGRAMMER_BIN_DIR", (root / "bin").c_str(), 1);
    fs::current_path(work);

    COUNTING_REPORT report;
    msg_set_active_report(&report);
    std::fflush(stderr);
    const int saved_stderr = dup(2);
    const int log = open((root / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(log, 2);
    close(log);

    // Before the first call: the interpreter has not started yet.
    const FIGURES start = measure();
    const std::vector<CALL> kinds = kinds_of_call(work);

    // Blocks of calls: three of every four on this thread, one block shared
    // by four threads calling at once.
    constexpr int THREADS = 4;
    const auto calls_at_once = [&](long share, long block) {
        std::vector<std::thread> threads;
        std::atomic<long> next{0};
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&] {
                for (long i; (i = next++) < share;) kinds[(i * 7 + block) % kinds.size()]();
            });
        for (std::thread& thread : threads) thread.join();
    };
    // The warm-up: every kind once on this thread, then every kind on four
    // threads at once, which starts the isolated lifetime's further workers
    // (their sockets are the library's for as long as it runs, not a leak).
    for (const CALL& call : kinds) call();
    calls_at_once(static_cast<long>(kinds.size()), 0);
    const FIGURES warm = measure();

    long made = 2 * static_cast<long>(kinds.size());
    bool out_of_time = false;
    const auto begin = std::chrono::steady_clock::now();
    for (long block = 0; made < calls; ++block) {
        if (std::chrono::steady_clock::now() > deadline) {
            out_of_time = true;
            break;
        }
        if (block % 4 != 3) {
            for (std::size_t i = 0; i < kinds.size() && made < calls; ++i, ++made)
                kinds[(i + block) % kinds.size()]();
            continue;
        }
        const long share = std::min<long>(calls - made, static_cast<long>(kinds.size()));
        calls_at_once(share, block);
        made += share;
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const FIGURES end = measure();

    std::fflush(stderr);
    dup2(saved_stderr, 2);
    close(saved_stderr);
    msg_set_active_report(nullptr);

    const char* lifetime = std::getenv("LYR_PYTHON_INTERPRETER");
    std::printf("soak: %ld calls (%zu kinds, every 4th block by %d threads at once) in %.1f s, "
                "lifetime %s\n",
                made, kinds.size(), THREADS, elapsed,
                lifetime && *lifetime ? lifetime : "the default (isolated on Linux)");
    std::printf("soak: messages posted: %lu execution failures, %lu file failures, %lu reasons\n",
                report.count(20351), report.count(20354), report.count(20353));
    std::printf("soak: %-12s %8s %8s %10s\n", "", "start", "warm-up", "end");
    std::printf("soak: %-12s %8d %8d %10d\n", "descriptors", start.descriptors, warm.descriptors,
                end.descriptors);
    std::printf("soak: %-12s %8d %8d %10d\n", "threads", start.threads, warm.threads, end.threads);
    std::printf("soak: %-12s %8ld %8ld %10ld  (kB)\n", "RSS", start.rss_kb, warm.rss_kb,
                end.rss_kb);
    std::printf("soak: wrong results: %lu\n", wrong.load());

    if (std::getenv("LYR_SOAK_KEEP"))
        std::printf("soak: kept %s\n", root.c_str());
    else
        fs::remove_all(root);

    int status = 0;
    if (wrong != 0) status = 1;
    if (end.descriptors > warm.descriptors) {
        std::printf("soak: FAIL: descriptors grew by %d\n", end.descriptors - warm.descriptors);
        status = 1;
    }
    if (end.threads > warm.threads) {
        std::printf("soak: FAIL: threads grew by %d\n", end.threads - warm.threads);
        status = 1;
    }
    if (status == 0 && out_of_time) {
        std::printf("soak: time ran out after %ld of %ld calls\n", made, calls);
        status = 2;
    }
    if (status == 0) std::printf("soak: OK\n");
    return status;
}
