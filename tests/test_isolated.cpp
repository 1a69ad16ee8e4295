// The isolated lifetime: each call in a child process of the library's
// worker. A call gives what it gives in the host's own process, and nothing
// a script does (crash, exit, hang, changed process state) reaches the host
// or the next call.
#include "host/ozk_msg.h"
#include "isolated/block_moves.h"
#include "isolated/isolated_call.h"
#include "isolated/protocol.h"
#include "isolated/wire.h"
#include "lyr_python_mgr.h"
#include "proc_entries.h"
#include "programmer_tree.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <random>
#include <thread>

using namespace lyr_test;
using lyr_python::isolated::worker_process_id;

namespace {

/// Each posted message as "ID [NAME] TEXT {ARG|ARG|}".
std::vector<std::string> entries(const MSG_RECORDING_REPORT& report) {
    std::vector<std::string> out;
    for (const MSG_RECORD& record : report.records()) {
        std::string entry =
            std::to_string(record.id) + " [" + record.name + "] " + record.text + " {";
        for (const std::string& arg : record.args) entry += arg + "|";
        out.push_back(entry + "}");
    }
    return out;
}

// Fixture whose common-function script turns the argument into a behaviour: query_opn_enum(n)
// raises, exits, crashes, hangs or reports on its process depending on n, and other numbers just
// return opn-n. Tests use 8 and 9 as the plain call that must still work after something went
// wrong.
class Isolated : public ::testing::Test {
protected:
    // The members are initialized before this body runs although they are declared below it, so
    // the lifetime variable is set and the tree exists when the scripts are written.
    Isolated() {
        // The reasons helper is needed twice: as a module of its own for the bitstream script,
        // which imports send_reasons, and pasted in front of the common functions, which call it
        // without an import.
        tree.script(tree.common() / "python/lyr_python_reasons.py", REASONS_PY);
        tree.common_function(std::string(REASONS_PY) + R"PY(
import os, sys
def query_opn_enum(n):
    if n == 1:
        send_reasons('enum one', 'enum two')
        raise ValueError('one')
    if n == 2:
        os._exit(3)
    if n == 3:
        import ctypes
        ctypes.string_at(0)
    if n == 4:
        os.abort()
    if n == 5:
        import signal
        os.kill(os.getpid(), signal.SIGKILL)
    if n == 6:
        import time
        time.sleep(60)
    if n == 7:
        return os.getcwd() + ' ' + os.environ.get('LYR_TEST_VALUE', '-') + ' ' + sys.executable
    if n == 11:
        open('child.pid', 'w').write(str(os.getpid()))
        raise ValueError('eleven')
    if n == 10:
        return '%d %d' % (len(os.environ.get('LYR_TEST_BIG', '')), len(os.environ))
    if n == 12:
        return ' '.join(sorted(os.environ))
    return 'opn-%d' % n
def query_opn_name(name):
    if name == 'slow':
        import time
        time.sleep(0.5)
    if name == 'worker':
        import time
        time.sleep(0.15)
        return os.getppid()
    return len(name)
def read_mif(path, continuous):
    return [bytearray(b'mif' if continuous else b''), 8, 3]
def get_vek_root_key(vek, argument, key):
    import hashlib
    key[:] = hashlib.sha256(('key of ' + vek).encode()).digest()
    return True
)PY");
        bitstream = tree.script(tree.common() / "python/lyr_test_bits.py", R"PY(
from lyr_python_reasons import send_reasons
import sys
def modify(data):
    if data[:4] == b'fail':
        print('on stderr before failing', file=sys.stderr, flush=True)
        send_reasons('bits one', 'bits two')
        raise RuntimeError('bits')
    return bytearray(b'<' + bytes(data) + b'>' + ' '.join(sys.argv[1:]).encode())
)PY").string();
    }

    // Selects the isolated lifetime for the whole test. Tests that need a reference from the
    // host's own process put a second ScopedEnv in an inner block, and the isolated setting is
    // back when that block ends.
    ScopedEnv lifetime{"LYR_PYTHON_INTERPRETER", "isolated"};
    ProgrammerTree tree;
    std::string bitstream;
};

// ---- the same as in the host's own process -----------------------------------------

/// What one call gave: its results, the lines on fd 2 and the messages posted,
/// or its internal error.
std::string observe(const std::function<std::string()>& call) {
    RecordingReport report;
    StderrCapture err;
    std::string result;
    try {
        result = call();
    } catch (const MSG_INTERNAL_ERROR_EXCEPTION& error) {
        result = std::string("internal error: ") + error.what() + " @" + error.module() + ":" +
                 error.file();
    }
    std::string seen = "result: " + result + "\nstderr:\n" + err.text() + "messages:\n";
    for (const std::string& entry : entries(report)) seen += entry + "\n";
    return seen;
}

// Takes ownership of the buffer and frees it. A null buffer reads as a bare null, while an empty
// one reads as two quotes, so the two cannot be mistaken for each other; size is ignored for null.
std::string bytes_text(unsigned char* data, std::uint32_t size) {
    if (!data) return "null";
    std::string text(reinterpret_cast<const char*>(data), size);
    delete[] data;
    return "'" + text + "'";
}

// The script's path is handed to the call as an argument because the table is built before a
// fixture, and so a tree, exists.
struct SameCase {
    const char* name;
    std::function<std::string(const std::string& bitstream)> call;
};

const SameCase SAME_CASES[] = {
    {"query that returns", [](const std::string&) { return LYR_PYTHON_MGR::query_opn_enum(9); }},
    {"query that raises after reasons",
     [](const std::string&) { return LYR_PYTHON_MGR::query_opn_enum(1); }},
    {"number result",
     [](const std::string&) { return std::to_string(LYR_PYTHON_MGR::query_opn_name("abcd")); }},
    {"bitstream with options",
     [](const std::string& script) {
         // The size starts at 77 so that the transcript shows whether the call wrote it. Here the
         // script wraps the 3 bytes and appends its options: <abc>-x y, which is 9 bytes.
         std::uint32_t size = 77;
         unsigned char* out = LYR_PYTHON_MGR::modify_bitstream(
             reinterpret_cast<const unsigned char*>("abc"), 3, size, script, "modify", {"-x", "y"});
         return bytes_text(out, size) + " size " + std::to_string(size);
     }},
    {"bitstream that fails with output and reasons",
     [](const std::string& script) {
         // The first four bytes make the script print to standard error, send two reasons and then
         // raise, so this case compares the captured output, the posted messages and the
         // out-parameter at once.
         std::uint32_t size = 77;
         unsigned char* out = LYR_PYTHON_MGR::modify_bitstream(
             reinterpret_cast<const unsigned char*>("fail"), 4, size, script, "modify", {});
         return bytes_text(out, size) + " size " + std::to_string(size);
     }},
    {"bitstream without data",
     [](const std::string& script) {
         // A null pointer with a size of 5. No expected value is written down here: whatever the
         // resident lifetime makes of it is what the isolated one must give.
         std::uint32_t size = 77;
         unsigned char* out = LYR_PYTHON_MGR::modify_bitstream(nullptr, 5, size, script, "modify", {});
         return bytes_text(out, size) + " size " + std::to_string(size);
     }},
    {"bitstream of a missing function",
     [](const std::string& script) {
         std::uint32_t size = 77;
         unsigned char* out = LYR_PYTHON_MGR::modify_bitstream(
             reinterpret_cast<const unsigned char*>("abc"), 3, size, script, "absent", {});
         return bytes_text(out, size) + " size " + std::to_string(size);
     }},
    {"missing script is an internal error",
     [](const std::string&) {
         std::uint32_t size = 77;
         unsigned char* out = LYR_PYTHON_MGR::modify_bitstream(
             reinterpret_cast<const unsigned char*>("abc"), 3, size, "/nonexistent/x.py", "f", {});
         return bytes_text(out, size);
     }},
    {"empty option is an internal error",
     [](const std::string& script) {
         std::uint32_t size = 77;
         unsigned char* out = LYR_PYTHON_MGR::modify_bitstream(
             reinterpret_cast<const unsigned char*>("abc"), 3, size, script, "modify", {"a", ""});
         return bytes_text(out, size);
     }},
    {"read_mif out-parameters, empty and not",
     [](const std::string&) {
         std::string text;
         // For false the script returns an empty bytearray, for true the three bytes of mif, both
         // with 8 and 3 as dimensions. The start values 1, 2 and 3 differ from one another, so an
         // out-parameter left alone or swapped shows.
         for (bool continuous : {false, true}) {
             std::uint32_t width = 1, depth = 2, size = 3;
             unsigned char* out = LYR_PYTHON_MGR::read_mif("m.mif", continuous, width, depth, size);
             text += (out ? "non-null " : "null ") + bytes_text(out, size) + " " +
                     std::to_string(width) + "x" + std::to_string(depth) + " ";
         }
         return text;
     }},
    {"root key",
     [](const std::string&) {
         // The script replaces the contents of the key buffer with a SHA-256 digest, so a good
         // call gives 32 bytes, printed as 64 hex digits.
         std::uint32_t size = 5;
         unsigned char* key = LYR_PYTHON_MGR::get_vek_root_key("k.vek", size, "arg");
         std::string text = key ? hex(BYTES(key, key + size)) : "null";
         delete[] key;
         return text + " size " + std::to_string(size);
     }},
    {"root key without a file is an internal error",
     [](const std::string&) {
         // The literal at the end is reached only if no internal error is thrown, so a call that
         // quietly returns gives a different transcript from one that throws.
         std::uint32_t size = 5;
         delete[] LYR_PYTHON_MGR::get_vek_root_key("", size, "arg");
         return std::string("returned");
     }},
    {"nwfmt of an unsupported function keeps size",
     [](const std::string&) {
         // An unusual start value: if the call wrote the size on this path, the 41 would be gone
         // from the text.
         std::uint32_t size = 41;
         std::vector<unsigned char> data = LYR_PYTHON_MGR().get_nwfmt_data(
             "absent.py", "get_bram_chunks", "a", {{"k", "v"}}, {}, "b", {}, {}, size);
         return std::to_string(data.size()) + " size " + std::to_string(size);
     }},
    {"mysql without its script",
     [](const std::string&) {
         // Starts as true so that a call that clears it can be told from one that leaves it alone.
         bool found = true;
         std::string text = LYR_PYTHON_MGR::execute_mysql({"q"}, found);
         return text + (found ? " found" : " not found");
     }},
    {"statement that raises",
     [](const std::string&) { return std::to_string(run_command("print('out')\nraise KeyError('k')")); }},
    {"statement that exits with a status",
     [](const std::string&) { return std::to_string(run_command("import sys; sys.exit(4)")); }},
    {"script with arguments, argv kept",
     [](const std::string&) {
         // Written anew on each run, since the lambda runs once per lifetime. The script's print
         // goes to standard output and is not compared, while the text given to SystemExit goes to
         // standard error and is. argv[0] is read after the call to show that the caller's array
         // still holds its own string.
         std::ofstream("s.py") << "import sys\nprint(sys.argv[1:])\nraise SystemExit('bye')\n";
         const char* argv[] = {"s.py", "one", "two"};
         const bool ok = LYR_PYTHON_MGR::run_python_file(3, argv);
         return std::to_string(ok) + " argv0 " + argv[0];
     }},
    {"no arguments", [](const std::string&) {
         return std::to_string(LYR_PYTHON_MGR::run_python_file(0, nullptr));
     }},
};

TEST_F(Isolated, EachMemberGivesWhatItGivesInTheHostProcess) {
    for (const SameCase& c : SAME_CASES) {
        SCOPED_TRACE(c.name);
        std::string in_process;
        {
            // The resident run supplies the expected transcript. The inner block ends before the
            // second observation, which puts the isolated setting back; without the block both
            // runs would use the resident interpreter and the comparison would prove nothing.
            ScopedEnv resident("LYR_PYTHON_INTERPRETER", "resident");
            in_process = observe([&] { return c.call(bitstream); });
        }
        const std::string isolated = observe([&] { return c.call(bitstream); });
        EXPECT_EQ(isolated, in_process);
    }
}

TEST_F(Isolated, CallSeesTheHostsDirectoryEnvironmentAndInterpreter) {
    ScopedEnv value("LYR_TEST_VALUE", "set by the host");
    // The directory is changed after the fixture was set up and to one that no earlier call used,
    // so the script can report it only if the directory is passed on with this call.
    fs::create_directories(tree.work() / "sub");
    fs::current_path(tree.work() / "sub");
    EXPECT_EQ(LYR_PYTHON_MGR::query_opn_enum(7),
              (tree.work() / "sub").string() + " set by the host " LYR_TEST_PYTHON_EXECUTABLE);
    fs::current_path(tree.work());
}

// An environment larger than one socket message crosses whole.
TEST_F(Isolated, LargeEnvironmentCrossesWhole) {
    ScopedEnv big("LYR_TEST_BIG", std::string(200000, 'x').c_str());
    // The script answers with the length of the big variable and the number of variables. The
    // first 7 characters cover the length and the space after it, and the count is left out
    // because it depends on the machine.
    EXPECT_EQ(LYR_PYTHON_MGR::query_opn_enum(10).substr(0, 7), "200000 ");
}

// The names, so that a failure says which variable went missing.
TEST_F(Isolated, EveryHostVariableReachesTheCall) {
    ScopedEnv big("LYR_TEST_BIG", std::string(200000, 'x').c_str());
    std::string in_process;
    {
        // The list from the resident interpreter is the reference. LYR_PYTHON_INTERPRETER has
        // different values in the two runs but is set in both, and only the sorted names are
        // compared, so it does not disturb the result.
        ScopedEnv resident("LYR_PYTHON_INTERPRETER", "resident");
        in_process = LYR_PYTHON_MGR::query_opn_enum(12);
    }
    ScopedEnv isolated("LYR_PYTHON_INTERPRETER", "isolated");
    EXPECT_EQ(LYR_PYTHON_MGR::query_opn_enum(12), in_process);
}

TEST_F(Isolated, MessagesReachTheCallingThreadsReportInOrderWithStandardError) {
    RecordingReport report;
    StderrCapture err;
    std::uint32_t size = 0;
    EXPECT_EQ(LYR_PYTHON_MGR::modify_bitstream(reinterpret_cast<const unsigned char*>("fail"), 4,
                                               size, bitstream, "modify", {}),
              nullptr);
    EXPECT_EQ(err.text(), "on stderr before failing\n");
    EXPECT_EQ(entries(report),
              (std::vector<std::string>{
                  "20351 [ELYR_PYTHON_PYTHON_EXECUTION_FAILURE] Fail to execute function modify "
                  "in file lyr_test_bits {modify|lyr_test_bits|}",
                  "20353 [ELYR_PYTHON_PYTHON_EXECUTION_FAILURE_REASON] bits one {bits one|}",
                  "20353 [ELYR_PYTHON_PYTHON_EXECUTION_FAILURE_REASON] bits two {bits two|}"}));
    for (const MSG_RECORD& record : report.records())
        EXPECT_EQ(record.thread, std::this_thread::get_id());
}

// A report that throws leaves the member with its exception; the call's
// child, left waiting for its message to be taken, ends, and no spare keeps
// it waiting.
TEST_F(Isolated, HostThatLetsGoOfACallEndsItsChild) {
    struct THROWING_REPORT : MSG_REPORT {
        bool report(const MSG_POST&) override { throw std::runtime_error("report refused"); }
    } report;
    MSG_REPORT* previous = msg_set_active_report(&report);
    try {
        // For 11 the script writes its process id to a file before it raises, so the id is on disk
        // by the time the failure message reaches the report that throws.
        LYR_PYTHON_MGR::query_opn_enum(11);
        ADD_FAILURE() << "the report's exception did not leave the call";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "report refused");
    }
    // The report is a local object, so it must stop being the active one before the test goes on
    // to further calls and before it goes out of scope.
    msg_set_active_report(previous);
    int pid = 0;
    std::ifstream("child.pid") >> pid;
    ASSERT_GT(pid, 0);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Signal 0 delivers nothing and just asks whether the process exists. A process that ended but
    // was not yet waited for still counts as existing, so the loop also waits for its parent to
    // reap it.
    while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(kill(pid, 0), 0) << "the call's child is still running";
    EXPECT_EQ(LYR_PYTHON_MGR::query_opn_enum(8), "opn-8");
}

// Byte blocks cross inline below a threshold and are written into the child above it.
TEST_F(Isolated, ByteBlocksOfEverySizeComeBackWhole) {
    // The script adds two bytes, so the sizes test both directions around 16 KiB: 16382 bytes in
    // give exactly 16384 out, and 16391 in give 16393. The last size is 3 MiB.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{16 * 1024 - 2},
                          std::size_t{16 * 1024 + 7}, std::size_t{3 << 20}}) {
        SCOPED_TRACE(n);
        const BYTES data = pattern(n);
        std::uint32_t size = 0;
        // An empty vector may hand out a null pointer, and null data is a different case from
        // empty data, so size 0 passes the address of an empty string instead.
        unsigned char* out = LYR_PYTHON_MGR::modify_bitstream(
            n ? data.data() : reinterpret_cast<const unsigned char*>(""),
            static_cast<std::uint32_t>(n), size, bitstream, "modify", {});
        ASSERT_NE(out, nullptr);
        BYTES expected{'<'};
        expected.insert(expected.end(), data.begin(), data.end());
        expected.push_back('>');
        EXPECT_EQ(BYTES(out, out + size), expected);
        delete[] out;
    }
}

// Above the inline threshold the host writes a bitstream straight into the
// script's bytearray in the child, and the result is lent back piece by piece: the bytearray itself
// when nothing else can reach it, the member's copy of it otherwise (a
// reference the script kept, which an exit function changes after the
// return, must not change the result). Sizes on both sides of the
// threshold and of the pieces; bytes without a period, so that a piece out
// of place shows.
struct BlockCase {
    // The function name is used both for the call and in the trace. The expected result takes its
    // block by value, because the lambdas change it in place and the same input serves the next
    // case.
    const char* function;
    std::function<BYTES(BYTES)> expected;
};

const BlockCase BLOCK_CASES[] = {
    {"flip_in_place",
     [](BYTES b) {
         // Mirrors the script: the first and the last byte are inverted, so for a block of several
         // pieces both the first and the last piece differ from the input.
         b.front() ^= 0xff;
         b.back() ^= 0xff;
         return b;
     }},
    {"reversed_copy", [](BYTES b) { return BYTES(b.rbegin(), b.rend()); }},
    {"kept_and_cleared_at_exit",
     [](BYTES b) {
         // Just the first byte changes. The exit function of the script overwrites the whole
         // bytearray with zeros after the return, and those zeros must not show in the result.
         b.front() ^= 0xff;
         return b;
     }},
};

TEST_F(Isolated, LargeBlocksCrossByteExactBothWays) {
    const std::string script = tree.script(tree.common() / "python/lyr_test_blocks.py", R"PY(
import atexit
kept = []
def flip_in_place(data):
    data[0] ^= 0xff
    data[-1] ^= 0xff
    return data
def reversed_copy(data):
    return bytearray(reversed(data))
def kept_and_cleared_at_exit(data):
    kept.append(data)
    atexit.register(lambda: data.__setitem__(slice(None), bytes(len(data))))
    data[0] ^= 0xff
    return data
)PY").string();
    // 8 MiB. With it the list holds the threshold itself, one byte more, a full piece followed by
    // a remainder of 4097 bytes, and exactly two pieces with no remainder.
    constexpr std::size_t PIECE = 8u << 20;
    // A fixed seed makes each run use the same bytes, so a failure can be repeated.
    std::mt19937 random(15);
    for (std::size_t n : {std::size_t{16 * 1024}, std::size_t{16 * 1024 + 1}, PIECE + 4097,
                          2 * PIECE}) {
        BYTES data(n);
        for (unsigned char& byte : data) byte = static_cast<unsigned char>(random());
        for (const BlockCase& c : BLOCK_CASES) {
            SCOPED_TRACE(std::string(c.function) + " of " + std::to_string(n) + " bytes");
            std::uint32_t size = 0;
            unsigned char* out = LYR_PYTHON_MGR::modify_bitstream(
                data.data(), static_cast<std::uint32_t>(n), size, script, c.function, {});
            ASSERT_NE(out, nullptr);
            // Compared into a bool first: handing the vectors to the expectation would print
            // megabytes on a mismatch. The buffer is also freed before the expectation is made.
            const bool same = BYTES(out, out + size) == c.expected(data);
            delete[] out;
            EXPECT_TRUE(same);
        }
    }
}

// A bitstream is written by the host straight into the script's bytearray,
// piece by piece; where the system refuses that, it comes as a memory file
// that the child reads into the bytearray instead. Both ways, at the edges
// of the pieces, the script sees every byte in its place (it sends them back
// reversed), and the way the test asked for is the way the block went.
class REFUSED_WRITES {
public:
    explicit REFUSED_WRITES(bool refuse) { lyr_python::isolated::refuse_writing_into_children(refuse); }
    ~REFUSED_WRITES() { lyr_python::isolated::refuse_writing_into_children(false); }
    REFUSED_WRITES(const REFUSED_WRITES&) = delete;
    REFUSED_WRITES& operator=(const REFUSED_WRITES&) = delete;
};

TEST_F(Isolated, BitstreamsReachTheScriptWholeWrittenIntoItOrAsAFile) {
    const std::string script = tree.script(tree.common() / "python/lyr_test_written.py", R"PY(
def reversed_copy(data):
    if type(data) is not bytearray:
        raise TypeError("not a bytearray")
    return bytearray(reversed(data))
)PY").string();
    constexpr std::size_t PIECE = lyr_python::isolated::MOVE_PIECE;
    std::mt19937 random(23);
    for (const bool refused : {false, true}) {
        const REFUSED_WRITES writes(refused);
        for (std::size_t n : {std::size_t{16 * 1024 + 1}, PIECE - 1, PIECE, PIECE + 1,
                              2 * PIECE + 4097}) {
            SCOPED_TRACE(std::string(refused ? "as a file, " : "written, ") + std::to_string(n) +
                         " bytes");
            BYTES data(n);
            for (unsigned char& byte : data) byte = static_cast<unsigned char>(random());
            const std::uint64_t files_before = lyr_python::isolated::blocks_sent_as_files();
            std::uint32_t size = 0;
            unsigned char* out = LYR_PYTHON_MGR::modify_bitstream(
                data.data(), static_cast<std::uint32_t>(n), size, script, "reversed_copy", {});
            ASSERT_NE(out, nullptr);
            const bool same = BYTES(out, out + size) == BYTES(data.rbegin(), data.rend());
            delete[] out;
            EXPECT_TRUE(same);
            EXPECT_EQ(lyr_python::isolated::blocks_sent_as_files() - files_before, refused ? 1u : 0u);
        }
    }
}

// ---- calls that do not return ---------------------------------------------------------

struct EndCase {
    std::uint32_t number;
    const char* how;
    const char* python_says;  // Python's own first line about a crash, or null
};

const EndCase END_CASES[] = {
    {2, "exited with status 3", nullptr},
    {3, "was ended by signal 11 (SIGSEGV, Segmentation fault)", "Fatal Python error: Segmentation fault"},
    {4, "was ended by signal 6 (SIGABRT, Aborted)", "Fatal Python error: Aborted"},
    {5, "was ended by signal 9 (SIGKILL, Killed)", nullptr},
};

// What Python prints of a crash or of a call stopped at its time limit: the
// traceback of its threads, most recent call first, down to `frame`; empty
// when `first_line` is null.
std::string traceback_part(const std::string& err, const std::string& line) {
    const std::size_t at = err.rfind(line);
    return at == std::string::npos ? err : err.substr(0, at);
}

void expect_traceback(const std::string& traceback, const char* first_line, const std::string& frame) {
    if (!first_line) {
        EXPECT_EQ(traceback, "");
        return;
    }
    EXPECT_EQ(traceback.rfind(first_line, 0), 0u) << traceback;
    EXPECT_NE(traceback.find("(most recent call first):\n"), std::string::npos) << traceback;
    EXPECT_NE(traceback.find(frame), std::string::npos) << traceback;
}

// The line about a call that did not return names the script and function
// of the operation's row, or the caller's where the row leaves them open.
struct NamesCase {
    lyr_python::OPERATION_ID id;
    const char* script;
    const char* function;
};

const NamesCase NAMES_CASES[] = {
    {lyr_python::OPERATION_ID::MODIFY_BITSTREAM, "caller.py", "caller_function"},
    {lyr_python::OPERATION_ID::GENERATE_COMPACT_CERT, "ccert_signer", "external_sign_function"},
    {lyr_python::OPERATION_ID::SIGN_COMPACT_CCERT, "mirel_sign", "external_ccert_sign_function"},
    {lyr_python::OPERATION_ID::VERIFY_COMPACT_CERT_KEYCHAIN, "ccert_signer", "external_verify_function"},
    {lyr_python::OPERATION_ID::VERIFY_CCERT_WITH_SCRIPT, "caller.py", "external_verify_ccert_function"},
    {lyr_python::OPERATION_ID::GET_VEK_ROOT_KEY, "lyr_python_common_function", "get_vek_root_key"},
    {lyr_python::OPERATION_ID::GENERATE_RIM, "rim_builder", "external_make_rim_function"},
    {lyr_python::OPERATION_ID::QUERY_OPN_ENUM, "lyr_python_common_function", "query_opn_enum"},
    {lyr_python::OPERATION_ID::QUERY_OPN_NAME, "lyr_python_common_function", "query_opn_name"},
    {lyr_python::OPERATION_ID::GET_USERNAME, "lyr_python_common_function", "get_username"},
    {lyr_python::OPERATION_ID::READ_MIF, "lyr_python_common_function", "read_mif"},
    {lyr_python::OPERATION_ID::GET_NWFMT_DATA, "caller.py", "caller_function"},
    {lyr_python::OPERATION_ID::EXECUTE_MYSQL, "mysql", "mysql"},
    {lyr_python::OPERATION_ID::SYNC_P4FILE, "lyr_python_common_internal_function", "sync_p4file"},
};

TEST(IsolatedNames, EachRowNamesItsScriptAndFunction) {
    // The table must have as many rows as there are operations, so adding an operation without a
    // row here fails the test.
    ASSERT_EQ(std::size(NAMES_CASES), static_cast<std::size_t>(lyr_python::OPERATION_ID::COUNT));
    for (const NamesCase& c : NAMES_CASES) {
        // Every row is asked with the same caller's names, including those that have their own. A
        // row that fixes one name and leaves the other open shows a mixture:
        // VERIFY_CCERT_WITH_SCRIPT takes caller.py from the caller and the function from its row.
        const lyr_python::isolated::CALL_NAMES names =
            lyr_python::isolated::call_names(c.id, {"caller.py", "caller_function"});
        EXPECT_EQ(names.script + " " + names.function, std::string(c.script) + " " + c.function);
    }
}

TEST_F(Isolated, ChildThatEndsWithoutAnsweringIsOneLineAndTheNextCallWorks) {
    for (const EndCase& c : END_CASES) {
        SCOPED_TRACE(c.how);
        RecordingReport report;
        StderrCapture err;
        EXPECT_EQ(LYR_PYTHON_MGR::query_opn_enum(c.number), "");
        const std::string text = err.text();
        const std::string line = std::string("Error: Python function query_opn_enum in file "
                                             "lyr_python_common_function ") +
                                 c.how + " before it returned; the call failed\n";
        EXPECT_EQ(text.substr(traceback_part(text, line).size()), line);
        expect_traceback(traceback_part(text, line), c.python_says, " in query_opn_enum\n");
        EXPECT_EQ(entries(report), std::vector<std::string>{});
        EXPECT_EQ(LYR_PYTHON_MGR::query_opn_enum(8), "opn-8");
    }
}

TEST_F(Isolated, WholeScriptThatCrashesNamesTheFile) {
    std::ofstream("crash.py") << "import os\nos.abort()\n";
    StderrCapture err;
    const char* argv[] = {"crash.py"};
    EXPECT_FALSE(LYR_PYTHON_MGR::run_python_file(1, argv));
    const std::string text = err.text();
    const std::string line = "Error: Python file crash.py was ended by signal 6 (SIGABRT, Aborted) "
                             "before it returned; the call failed\n";
    EXPECT_EQ(text.substr(traceback_part(text, line).size()), line);
    expect_traceback(traceback_part(text, line), "Fatal Python error: Aborted",
                     "File \"crash.py\", line 2 in <module>\n");
    EXPECT_STREQ(argv[0], "crash.py");
}

TEST_F(Isolated, CallOverTheTimeLimitIsStoppedWithOneLine) {
    ScopedEnv limit("LYR_PYTHON_CALL_TIMEOUT", "0.5");
    StderrCapture err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(LYR_PYTHON_MGR::query_opn_enum(6), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    const std::string text = err.text();
    const std::string line =
        "Error: Python function query_opn_enum in file lyr_python_common_function did not "
        "finish within the time limit of 0.5 seconds (LYR_PYTHON_CALL_TIMEOUT) and was "
        "stopped\n";
    EXPECT_EQ(text.substr(traceback_part(text, line).size()), line);
    // Where it hung: the sleep of query_opn_enum.
    expect_traceback(traceback_part(text, line), "Current thread 0x", " in query_opn_enum\n");
    EXPECT_EQ(LYR_PYTHON_MGR::query_opn_enum(8), "opn-8");
}

// A process the script forked keeps the child's end of the call's socket
// for as long as it lives: the call ends with its child all the same.
TEST_F(Isolated, ForkedProcessOfAScriptDoesNotHoldTheCallOpen) {
    const std::string forks = "import os, signal, time\n"
                              "pid = os.fork()\n"
                              "if pid == 0:\n"
                              "    time.sleep(60)\n"
                              "    os._exit(0)\n"
                              "with open('grandchild.pid', 'w') as f:\n"
                              "    f.write(str(pid))\n";
    const struct {
        const char* how;
        const char* ending;
        const char* limit;
        const char* says;
    } cases[] = {
        {"exit", "os._exit(3)", nullptr, "exited with status 3 before it returned; the call failed"},
        {"killed", "os.kill(os.getpid(), signal.SIGKILL)", nullptr,
         "was ended by signal 9 (SIGKILL, Killed) before it returned; the call failed"},
        {"time limit", "time.sleep(60)", "0.5",
         "did not finish within the time limit of 0.5 seconds (LYR_PYTHON_CALL_TIMEOUT) and was "
         "stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        ScopedEnv limit("LYR_PYTHON_CALL_TIMEOUT", c.limit);
        StderrCapture err;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(run_command((forks + c.ending).c_str()));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        const std::string text = err.text();
        const std::string line = std::string("Error: Python statement ") + c.says + "\n";
        EXPECT_EQ(text.substr(traceback_part(text, line).size()), line);
        expect_traceback(traceback_part(text, line), c.limit ? "Current thread 0x" : nullptr,
                         "File \"<string>\", line 8 in <module>\n");
        std::ifstream pid_file("grandchild.pid");
        pid_t grandchild = 0;
        if (pid_file >> grandchild && grandchild > 0) kill(grandchild, SIGKILL);
        pid_file.close();
        std::remove("grandchild.pid");
        EXPECT_EQ(LYR_PYTHON_MGR::query_opn_enum(8), "opn-8");
    }
}

TEST_F(Isolated, BadSettingsAreInternalErrorsNamingTheValue) {
    {
        ScopedEnv limit("LYR_PYTHON_CALL_TIMEOUT", "soon");
        EXPECT_INTERNAL_ERROR(LYR_PYTHON_MGR::query_opn_enum(8),
                              "LYR_PYTHON_CALL_TIMEOUT is soon: it must be a positive number of "
                              "seconds");
    }
    {
        ScopedEnv bad("LYR_PYTHON_INTERPRETER", "separate");
        EXPECT_INTERNAL_ERROR(LYR_PYTHON_MGR::query_opn_enum(8),
                              "LYR_PYTHON_INTERPRETER is separate: the accepted values are "
                              "isolated, resident and fresh");
    }
    // Both settings are read again for the next call: once the variables are back, the error does
    // not linger.
    EXPECT_EQ(LYR_PYTHON_MGR::query_opn_enum(8), "opn-8");
}

// ---- the root key ---------------------------------------------------------------------------

/// Pages of its own, left out of the scan below: what the scan looks for
/// and reads lives here, so that it finds no copy of its own. Shared, so
/// that the kernel never merges them into a neighbouring private mapping
/// (they show with a file of their own, which the scan skips).
struct SCAN_PAGE {
    std::size_t size;
    unsigned char* bytes;
    explicit SCAN_PAGE(std::size_t n)
        : size(n),
          bytes(static_cast<unsigned char*>(
              mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {}
    ~SCAN_PAGE() { munmap(bytes, size); }
    // Half-open range: the address just past the last byte belongs to whatever lies behind the
    // mapping.
    bool holds(std::uintptr_t address) const {
        return address >= reinterpret_cast<std::uintptr_t>(bytes) &&
               address < reinterpret_cast<std::uintptr_t>(bytes) + size;
    }
};

/// Where `needle` is in this process's writable private memory without a
/// file behind it (heap, anonymous mappings, thread stacks), read through
/// /proc/self/mem so that a mapping that goes away meanwhile is no fault.
std::vector<std::uintptr_t> writable_copies(const SCAN_PAGE& needle, std::size_t length) {
    std::vector<std::uintptr_t> found;
    // The memory being examined is copied into pages of the same kind as the needle, so the copies
    // made by the scan itself are not found by it.
    SCAN_PAGE chunk(1 << 20);
    const int memory = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, permissions, offset, device, inode, path;
        fields >> range >> permissions >> offset >> device >> inode;
        std::getline(fields >> std::ws, path);
        // Private memory without a file shows inode 0 in the maps. This drops read-only mappings,
        // files and the shared pages of SCAN_PAGE.
        if (permissions.compare(0, 2, "rw") != 0 || inode != "0") continue;
        // Thread stacks and anonymous mappings have no name here; of the named regions just the
        // heap and the main stack are read.
        if (!path.empty() && path != "[heap]" && path != "[stack]") continue;
        const std::uintptr_t begin = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const std::uintptr_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        // Mappings above 1 GiB are passed over, which bounds the time that a scan can take.
        if (end - begin > (std::uintptr_t{1} << 30)) continue;
        for (std::uintptr_t at = begin; at < end;) {
            const std::size_t want = std::min<std::uintptr_t>(chunk.size, end - at);
            const ssize_t got = pread(memory, chunk.bytes, want, static_cast<off_t>(at));
            // Covers both a read that failed, where got is -1, and a remainder too short to hold
            // the needle. It also guarantees progress: from here on got is at least length, so the
            // step at the end of the loop moves forward by one byte or more.
            if (got < static_cast<ssize_t>(length)) break;
            // The first byte is compared before memcmp to keep the scan quick. The bound includes
            // the last full position: with 32 bytes read and a length of 32, i takes the value 0
            // and no other.
            for (std::size_t i = 0; i + length <= static_cast<std::size_t>(got); ++i)
                if (chunk.bytes[i] == needle.bytes[0] &&
                    std::memcmp(chunk.bytes + i, needle.bytes, length) == 0 &&
                    !needle.holds(at + i) && !chunk.holds(at + i))
                    found.push_back(at + i);
            // The next read starts length - 1 bytes back, so that a copy
            // across two chunks is found too.
            const bool more = static_cast<std::size_t>(got) == want && at + want < end;
            // With a length of 32 and a full chunk of 1048576 bytes the position moves by 1048545,
            // so the last 31 bytes are read again. At the end of the mapping nothing is held back,
            // otherwise the loop would keep reading the tail.
            at += static_cast<std::uintptr_t>(got) - (more ? length - 1 : 0);
        }
    }
    close(memory);
    return found;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;  // freed blocks are kept aside, shadow memory is vast
#else
constexpr bool SANITIZED = false;
#endif

// The key crosses from the call's process in socket frames only, and every
// buffer of the host that held it is wiped: once the caller has wiped its
// own copy, the key is nowhere in the host's memory.
TEST_F(Isolated, RootKeyLeavesNoCopyInTheHostsMemory) {
    if (SANITIZED) GTEST_SKIP() << "the sanitizers' own allocators keep freed blocks";
    // sha256(b"key of wipe.vek"), as the script makes it.
    const char* const expected = "c5fae5dc1a2e12ad6777f9258af8354c884e3f5d5b4ca95c6e1d3739fc9cd70d";
    SCAN_PAGE needle(4096);
    // Two hex digits make one byte: c5 becomes 197. The bytes are written straight into the shared
    // pages, so the test itself leaves no binary copy of the key on its heap.
    for (std::size_t i = 0; i < 32; ++i)
        needle.bytes[i] = static_cast<unsigned char>(std::stoi(std::string(expected + 2 * i, 2), nullptr, 16));
    // The starting point: if the key were already in memory, a copy found after the call would say
    // nothing about the call.
    ASSERT_TRUE(writable_copies(needle, 32).empty()) << "the key was in memory before the call";

    std::uint32_t size = 0;
    unsigned char* key = LYR_PYTHON_MGR::get_vek_root_key("wipe.vek", size, "arg");
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(size, 32u);
    EXPECT_EQ(std::memcmp(key, needle.bytes, 32), 0) << "not the script's key";
    // Exactly one hit also proves that the scan can see the key at all; without this check the
    // empty result at the end could come from a scan that finds nothing anywhere.
    EXPECT_EQ(writable_copies(needle, 32).size(), 1u) << "the caller's copy alone";
    // A plain memset before a delete may be dropped by the compiler as a dead store, and
    // explicit_bzero may not. The wipe has to come before the delete, while the buffer still
    // belongs to the test.
    explicit_bzero(key, size);
    delete[] key;
    EXPECT_TRUE(writable_copies(needle, 32).empty()) << "a host buffer kept the key";
}

// ---- the worker ---------------------------------------------------------------------------

// A copy of the library without its worker beside it, or beside a worker
// that ends at once, loaded by a host of its own: the first call is an
// internal error saying why, and no script runs in another lifetime.
TEST_F(Isolated, WorkerThatCannotStartIsAnInternalErrorSayingWhy) {
    const fs::path directory = tree.root() / "lib";
    fs::create_directories(directory);
    const fs::path library = directory / fs::path(LYR_TEST_LIBRARY).filename();
    fs::copy_file(LYR_TEST_LIBRARY, library);
    // The host layer it needs, found beside it as when installed.
    const char* const host_layer = "liblyr_python_host.so.1";
    fs::copy_file(fs::path(LYR_TEST_LIBRARY).parent_path() / host_layer, directory / host_layer);
    const fs::path script = tree.script("work/ran.py", "print('script ran')\n");
    const fs::path worker = directory / "libexec/lyr_python/lyr-python-worker";
    const std::string could_not_start =
        "Python worker process could not start: " + directory.string() + "/";
    const struct {
        const char* name;
        const char* worker_source;  // none: no worker at all
        std::string says;
    } cases[] = {
        {"no worker", nullptr, "/lyr-python-worker: No such file or directory"},
        {"worker that ends at once", "#!/bin/sh\nexit 3\n",
         worker.string() + " exited with status 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The order of the cases matters: the first needs the directory without a worker, and the
        // second then puts one there. The file needs its execute permission, or starting it would
        // fail for another reason than the one expected.
        if (c.worker_source) {
            fs::create_directories(worker.parent_path());
            std::ofstream(worker) << c.worker_source;
            fs::permissions(worker, fs::perms::owner_all);
        }
        // The host runs as a separate program because the internal error ends it. Standard error
        // is joined to standard output, as popen passes on just the latter.
        const std::string command = "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" "
                                    "LYR_PYTHON_INTERPRETER=isolated " +
                                    std::string(LYR_TEST_DLOPEN_HOST) + " " + library.string() +
                                    " " + script.string() + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char chunk[512];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
        const int status = pclose(pipe);
        // popen goes through a shell. If the shell waits for the host, it reports the abort as
        // exit status 128 + 6 = 134; if it replaced itself with the host, the signal shows
        // directly. Both mean the same end.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGABRT ||
                    WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)
            << "the internal error did not end the host; status " << status << "\n" << out;
        EXPECT_NE(out.find(could_not_start), std::string::npos) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        // Had the library fallen back to an interpreter in the host's process, the script would
        // have printed this.
        EXPECT_EQ(out.find("script ran"), std::string::npos) << out;
    }
}

// A process that has ended but that its parent has not reaped yet is gone
// too: the worker is nobody's child of ours, and init reaps it in its time.
bool process_exists(pid_t pid) {
    if (kill(pid, 0) != 0) return false;
    const char state = process_state(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

TEST_F(Isolated, KilledOrHungWorkerIsReplacedAtTheNextCall) {
    for (int signal_number : {SIGKILL, SIGSTOP}) {
        SCOPED_TRACE(signal_number);
        ASSERT_EQ(LYR_PYTHON_MGR::query_opn_enum(8), "opn-8");
        const pid_t worker = worker_process_id();
        ASSERT_GT(worker, 0);
        kill(worker, signal_number);
        // A signal takes effect some moments after kill() returns; a call in
        // between may still be served by the worker as it was.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((signal_number == SIGKILL ? process_exists(worker) : process_state(worker) != 'T') &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(LYR_PYTHON_MGR::query_opn_enum(8), "opn-8");
        EXPECT_NE(worker_process_id(), worker);
        EXPECT_FALSE(process_exists(worker)) << "the old worker still runs";
    }
}

TEST_F(Isolated, StartUpFailureIsTheInterpretersOwnInternalErrorUntilFixed) {
    {
        ScopedEnv home("LYR_PYTHON_HOME", "/nonexistent/python");
        try {
            LYR_PYTHON_MGR::query_opn_enum(8);
            ADD_FAILURE() << "no internal error";
        } catch (const MSG_INTERNAL_ERROR_EXCEPTION& error) {
            // rfind with position 0 can match at the start of the text only, so this is a test for
            // the prefix; what follows it may differ.
            EXPECT_EQ(std::string(error.what()).rfind("Python interpreter failed to start", 0), 0u)
                << error.what();
        }
    }
    // The variable is restored and the same host succeeds. In the lifetimes that run Python in the
    // host's process the first start-up failure is final; here it ended with the process it
    // happened in.
    EXPECT_EQ(LYR_PYTHON_MGR::query_opn_enum(8), "opn-8");
}

TEST_F(Isolated, SigintEndsTheScriptAsPython3WouldAndSparesTheWorker) {
    ASSERT_EQ(LYR_PYTHON_MGR::query_opn_enum(8), "opn-8");
    const pid_t worker = worker_process_id();
    kill(worker, SIGINT);
    // The file is closed by the script itself: a Ctrl-C that lands in the
    // flush of a file closed by its finalizer is dropped by Python (as by
    // python3), and the sender sends as soon as the number is there.
    std::ofstream("wait.py") << "import os, time\n"
                                "with open('pid.txt', 'w') as f:\n"
                                "    f.write(str(os.getpid()))\n"
                                "time.sleep(30)\n";
    std::thread interrupter([] {
        for (int i = 0; i < 2000; ++i) {
            std::ifstream pid_file("pid.txt");
            int pid = 0;
            if (pid_file >> pid && pid > 0) {
                kill(pid, SIGINT);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    StderrCapture err;
    const char* argv[] = {"wait.py"};
    EXPECT_FALSE(LYR_PYTHON_MGR::run_python_file(1, argv));
    interrupter.join();
    const std::string printed = err.text();
    EXPECT_NE(printed.find("KeyboardInterrupt"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Error (20354): Fail to execute file"), std::string::npos) << printed;
    EXPECT_EQ(worker_process_id(), worker);
}

// ---- many threads, many calls ------------------------------------------------------------

// Calls that listen for no reasons run at the same time; listening windows
// take their turns on the port (next test).
TEST_F(Isolated, CallsFromEightThreadsRunAtTheSameTime) {
    constexpr int THREADS = 8;
    std::atomic<int> failed{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            // The script sleeps for half a second and returns the length of the name, 4 for slow.
            // Failures are counted in an atomic and judged after the threads have been joined.
            if (LYR_PYTHON_MGR::query_opn_name("slow") != 4) ++failed;
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failed, 0);
    // One after the other they would take 4 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
}

// A call takes the worker with the fewest calls running. Two threads whose
// calls overlap, each starting while the other's runs, get children of two
// workers; choosing by how many calls ran at the start put both on one.
TEST_F(Isolated, OverlappingCallsOfTwoThreadsRunInChildrenOfDifferentWorkers) {
    using clock = std::chrono::steady_clock;
    struct SPAN {
        clock::time_point start, end;
        std::uint32_t worker;
    };
    constexpr int CALLS = 4;
    // One list per thread, so the threads share no container and need no lock.
    std::vector<SPAN> spans[2];
    auto calls = [&](int t) {
        for (int i = 0; i < CALLS; ++i) {
            SPAN span;
            span.start = clock::now();
            // For this name the script waits 150 ms and returns its parent's process id, which is
            // the worker that forked the call's child.
            span.worker = LYR_PYTHON_MGR::query_opn_name("worker");
            span.end = clock::now();
            spans[t].push_back(span);
        }
    };
    std::thread first(calls, 0);
    // About half the length of a call, so that each thread starts its calls while one of the
    // other's is running.
    std::this_thread::sleep_for(std::chrono::milliseconds(70));
    std::thread second(calls, 1);
    first.join();
    second.join();
    int overlapping = 0;
    // The overlap of two calls is the earlier end minus the later start, negative when they do not
    // meet. Calls from 0 to 150 ms and from 70 to 220 ms share 80 ms and count; pairs that share
    // less than 50 ms are skipped, since there one call may have been ending as the other chose
    // its worker.
    for (const SPAN& a : spans[0])
        for (const SPAN& b : spans[1]) {
            // Well inside both calls, not just at their edges.
            if (std::min(a.end, b.end) - std::max(a.start, b.start) < std::chrono::milliseconds(50))
                continue;
            ++overlapping;
            EXPECT_NE(a.worker, b.worker);
        }
    // Guards against a run in which the threads hardly met and the loop compared nothing. With
    // ideal timing the two staggered rows of four calls give seven overlapping pairs.
    EXPECT_GE(overlapping, CALLS);
}

// Each call's process takes the machine-wide turn for its window, so every
// failed call posts exactly its own script's reasons.
TEST_F(Isolated, FailedCallsFromEightThreadsKeepTheirOwnReasons) {
    constexpr int THREADS = 8, CALLS = 4;
    RecordingReport report;
    StderrCapture err;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            const unsigned char data[] = {'f', 'a', 'i', 'l'};
            for (int i = 0; i < CALLS; ++i) {
                std::uint32_t size = 0;
                delete[] LYR_PYTHON_MGR::modify_bitstream(data, sizeof data, size, bitstream,
                                                          "modify", {});
            }
        });
    for (std::thread& thread : threads) thread.join();
    err.text();
    // Calls of different threads post at the same time; each thread's own
    // messages come in threes, in order.
    const std::vector<std::string> posted = entries(report);
    const std::vector<MSG_RECORD> records = report.records();
    ASSERT_EQ(posted.size(), std::size_t{THREADS * CALLS * 3});
    std::map<std::thread::id, std::vector<std::string>> by_thread;
    for (std::size_t k = 0; k < posted.size(); ++k)
        by_thread[records[k].thread].push_back(posted[k]);
    ASSERT_EQ(by_thread.size(), std::size_t{THREADS});
    for (const auto& thread : by_thread) {
        const std::vector<std::string>& own = thread.second;
        ASSERT_EQ(own.size(), std::size_t{CALLS * 3});
        for (std::size_t k = 0; k < own.size(); k += 3) {
            EXPECT_EQ(own[k].substr(0, 6), "20351 ");
            EXPECT_EQ(own[k + 1], "20353 [ELYR_PYTHON_PYTHON_EXECUTION_FAILURE_REASON] bits one {bits one|}");
            EXPECT_EQ(own[k + 2], "20353 [ELYR_PYTHON_PYTHON_EXECUTION_FAILURE_REASON] bits two {bits two|}");
        }
    }
}

// PyO3 and NumPy extensions cannot be started twice in one process; each
// call's process starts them once.
TEST_F(Isolated, CryptographyAndNumpyWorkOnEveryCall) {
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        // Both libraries are made to compute something rather than just be imported: the digest of
        // abc begins with ba7816bf, and the numbers 0 to 9 add up to 45.
        EXPECT_TRUE(run_command(
            "from cryptography.hazmat.primitives import hashes\n"
            "h = hashes.Hash(hashes.SHA256()); h.update(b'abc')\n"
            "assert h.finalize().hex().startswith('ba7816bf')\n"
            "import numpy\n"
            "assert int(numpy.arange(10).sum()) == 45\n"));
    }
}

// ---- what a script changes stays in its process -----------------------------------------

struct SealCase {
    // A case runs change and check as two separate calls. host_unchanged is null where the change
    // concerns the interpreter alone and the host has nothing to look at.
    const char* name;
    const char* change;
    const char* check;  // a statement that fails if the change reached this call
    std::function<bool()> host_unchanged;
};

const SealCase SEAL_CASES[] = {
    {"signal handler", "import signal\nsignal.signal(signal.SIGTERM, lambda *a: None)",
     "import signal\nassert signal.getsignal(signal.SIGTERM) == signal.SIG_DFL",
     [] {
         // A null new action makes sigaction report the current disposition without changing it.
         struct sigaction current {};
         sigaction(SIGTERM, nullptr, &current);
         return current.sa_handler == SIG_DFL;
     }},
    {"environment", "import os\nos.environ['LYR_TEST_LEFT'] = '1'\nos.putenv('LYR_TEST_PUT', '1')",
     "import os\nassert 'LYR_TEST_LEFT' not in os.environ and 'LYR_TEST_PUT' not in os.environ",
     [] { return !std::getenv("LYR_TEST_LEFT") && !std::getenv("LYR_TEST_PUT"); }},
    {"current directory", "import os\nos.chdir('/')",
     "import os\nassert os.getcwd() != '/'",
     [] { return fs::current_path() != "/"; }},
    {"builtins", "import builtins\nbuiltins.len = None\nbuiltins.lyr_left = 1",
     "assert len('ab') == 2\nassert 'lyr_left' not in dir(__builtins__)", nullptr},
    {"modules", "import sys, json\nsys.modules['json'] = None\njson.lyr_left = 1",
     "import json\nassert not hasattr(json, 'lyr_left')", nullptr},
    {"locale", "import locale\nlocale.setlocale(locale.LC_NUMERIC, 'C.UTF-8')",
     "import locale\nassert locale.setlocale(locale.LC_NUMERIC) == 'C'", nullptr},
    {"daemon thread", "import threading, time\nthreading.Thread(target=time.sleep, args=(60,), daemon=True).start()",
     "import threading\nassert threading.active_count() == 1", nullptr},
    {"exit hook", "import atexit\natexit.register(print, 'hook ran')",
     "import atexit\nassert atexit._ncallbacks() == 0", nullptr},
    {"closed stream", "import sys\nsys.stdout.close()",
     "import sys\nassert not sys.stdout.closed", nullptr},
    {"descriptor left open", "import os\nglobal_fd = os.open('/dev/null', os.O_RDONLY)\nos.dup2(global_fd, 60)",
     "import os\ntry:\n    os.fstat(60)\nexcept OSError:\n    pass\nelse:\n    raise AssertionError('fd 60 open')",
     [] { return fcntl(60, F_GETFD) == -1; }},
    {"collector", "import gc\ngc.disable()", "import gc\nassert gc.isenabled()", nullptr},
    // The worker's own start-up setting is not the script's environment.
    {"worker's variables", "pass", "import os\nassert 'LD_BIND_NOW' not in os.environ and 'GLIBC_TUNABLES' not in os.environ", nullptr},
};

TEST_F(Isolated, NothingAScriptChangesReachesTheHostOrTheNextCall) {
    for (const SealCase& c : SEAL_CASES) {
        SCOPED_TRACE(c.name);
        StderrCapture err;
        EXPECT_TRUE(run_command(c.change));
        EXPECT_TRUE(run_command(c.check));
        if (c.host_unchanged) EXPECT_TRUE(c.host_unchanged());
        // The return values alone could miss trouble that does not fail the call, such as an
        // exception reported while the interpreter shuts down, so the printed text is searched for
        // error names as well.
        const std::string printed = err.text();
        EXPECT_EQ(printed.find("Error"), std::string::npos) << printed;
    }
}

// ---- the host's own process: fork, unload, exit ------------------------------------------

/// How long a forked host may take before it counts as hung.
constexpr std::chrono::seconds CHILD_LIMIT{20};

/// Running processes (not zombies) that were started with `variable`
/// (NAME=VALUE) in their environment: the worker starts with its host's.
std::vector<pid_t> processes_started_with(const std::string& variable) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream environment(entry.path() / "environ", std::ios::binary);
        std::string entry_text;
        while (std::getline(environment, entry_text, '\0')) {
            if (entry_text != variable) continue;
            const pid_t pid = std::stoi(name);
            if (pid != getpid() && process_exists(pid)) found.push_back(pid);
            break;
        }
    }
    return found;
}

TEST_F(Isolated, ForkedHostCallsThroughAWorkerOfItsOwn) {
    ASSERT_EQ(LYR_PYTHON_MGR::query_opn_enum(8), "opn-8");
    const pid_t parent_worker = worker_process_id();
    const int status = run_in_forked_child(CHILD_LIMIT, [&] {
        if (worker_process_id() != 0) return 10;  // the inherited one is forgotten
        if (LYR_PYTHON_MGR::query_opn_enum(9) != "opn-9") return 11;
        if (worker_process_id() == parent_worker) return 12;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(LYR_PYTHON_MGR::query_opn_enum(8), "opn-8");
    EXPECT_EQ(worker_process_id(), parent_worker);
}

// A worker and a library of different builds (two installs mixed up) refuse
// each other with a text that says so, before any interpreter starts.
TEST(IsolatedBuilds, AWorkerRefusesALibraryOfAnotherBuild) {
    namespace iso = lyr_python::isolated;
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    iso::UNIQUE_FD host_end(ends[0]), worker_end(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, worker_end.get(), iso::WORKER_CONTROL_FD);
    const std::string path = LYR_TEST_BUILD_DIR "/libexec/lyr_python/lyr-python-worker";
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t first = 0;
    ASSERT_EQ(posix_spawn(&first, path.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    worker_end.reset();
    int status = 0;
    waitpid(first, &status, 0);
    iso::WIRE_WRITER start;
    start.u8(iso::START);
    start.text("0.0.0-another");
    start.texts({});
    ASSERT_TRUE(iso::send_frame(host_end.get(), start));
    iso::WIRE_READER greeting;
    ASSERT_EQ(iso::receive_frame(host_end.get(), greeting, 20000), iso::RECEIVE::FRAME);
    EXPECT_EQ(greeting.u8(), iso::WORKER_FAILED);
    EXPECT_EQ(greeting.text(), "Python worker process could not start: the library is of build "
                               "0.0.0-another and the worker of build " LYR_PYTHON_BUILD_ID);
    iso::WIRE_READER end;
    EXPECT_EQ(iso::receive_frame(host_end.get(), end, 20000), iso::RECEIVE::END) << "the worker stays";
}

// A host that loads the library itself and unloads it, or just exits,
// leaves no worker and no child behind.
TEST_F(Isolated, UnloadedLibraryLeavesNoProcessBehind) {
    const std::string mark = "LYR_TEST_HOST_MARK=" + std::to_string(getpid()) + "-unload";
    const int status = run_in_forked_child(CHILD_LIMIT, [&] {
        putenv(const_cast<char*>(mark.c_str()));
        void* library = dlopen(LYR_TEST_BUILD_DIR "/liblyr_python.so", RTLD_NOW | RTLD_LOCAL);
        if (!library) return 10;
        using RUN = bool (*)(int, char const**);
        auto run = reinterpret_cast<RUN>(dlsym(library, "_ZN14LYR_PYTHON_MGR15run_python_fileEiPPKc"));
        if (!run) return 11;
        const char* argv[] = {"-c", "pass"};
        if (!run(2, argv)) return 12;
        if (processes_started_with(mark).empty()) return 13;  // the worker runs
        dlclose(library);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!processes_started_with(mark).empty() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return processes_started_with(mark).empty() ? 0 : 14;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Isolated, ExitingHostLeavesNoProcessBehind) {
    std::atomic<pid_t> worker{0};
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const int status = run_in_forked_child(CHILD_LIMIT, [&] {
        if (LYR_PYTHON_MGR::query_opn_enum(8) != "opn-8") return 10;
        const pid_t pid = worker_process_id();
        if (write(pipe_ends[1], &pid, sizeof(pid)) != sizeof(pid)) return 11;
        std::exit(0);
    });
    EXPECT_EQ(status, 0);
    close(pipe_ends[1]);  // a child that wrote nothing ends the read
    pid_t pid = 0;
    ASSERT_EQ(read(pipe_ends[0], &pid, sizeof(pid)), static_cast<ssize_t>(sizeof(pid)));
    close(pipe_ends[0]);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (process_exists(pid) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(process_exists(pid));
    (void)worker;
}

}  // namespace
