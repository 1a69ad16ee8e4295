// The failure-reason channel: a failing script's reasons arrive behind the
// execution-failure message, one message per piece, byte for byte up to the
// receive limit; a successful call posts nothing; no listener outlives its
// call, whatever the peer does and even when the port is taken.
#include "host/ozk_py.h"
#include "host/ozk_thr.h"
#include "host/ozk_turn.h"
#include "reporting/failure_reason.h"
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fstream>

#include <algorithm>
#include <chrono>

using namespace lyr_test;

namespace {

using clock_type = std::chrono::steady_clock;

const std::string SEP = " !@#$^&*() ";

std::vector<std::string> reason_lines(const std::vector<std::string>& reasons) {
    std::vector<std::string> lines;
    for (const std::string& reason : reasons) lines.push_back("Error (20353): " + reason);
    return lines;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct BITSTREAM_RESULT {
    bool returned_data = false;
    std::string text;  // everything written to standard error
    double milliseconds = 0;
};

class Reasons : public ::testing::Test {
protected:
    ProgrammerTree tree;
    int scripts_ = 0;

    // Writes a fresh module (its own name, so that nothing cached of an
    // earlier one is reused) and returns its name.
    std::string module(const std::string& body) {
        const std::string name = "reason_tool_" + std::to_string(scripts_++);
        tree.script("work/" + name + ".py", std::string(REASONS_PY) + body);
        return name;
    }

    BITSTREAM_RESULT bitstream(const std::string& name, const char* function = "f") {
        const unsigned char data[] = {0x5a, 0x00, 0xa5};
        std::uint32_t size = 0;
        BITSTREAM_RESULT result;
        StderrCapture err;
        const auto start = clock_type::now();
        unsigned char* out =
            LYR_PYTHON_MGR::modify_bitstream(data, 3, size, name + ".py", function, {});
        result.milliseconds =
            std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
        result.returned_data = out != nullptr;
        delete[] out;
        result.text = err.text();
        return result;
    }

    static std::string failure_line(const std::string& name, const char* function = "f") {
        return std::string("Error (20351): Fail to execute function ") + function + " in file " +
               name;
    }
};

TEST_F(Reasons, FailingScriptPostsTheFailureThenEachPieceInOrder) {
    const struct {
        const char* label;
        std::string arguments;  // of send_reasons, as Python source
        std::vector<std::string> reasons;
    } cases[] = {
        {"two reasons", "'first reason', 'second reason'", {"first reason", "second reason"}},
        {"one reason", "'only'", {"only"}},
        {"zero byte cuts that reason only", "b'ab\\x00cd', b'next'", {"ab", "next"}},
        {"templates stay text", "'%1!s!', '%s %d', '{} {0}', '%2!s!/NAME'",
         {"%1!s!", "%s %d", "{} {0}", "%2!s!/NAME"}},
        {"leading separator", "'', 'a'", {"", "a"}},
        {"trailing separator", "'a', ''", {"a", ""}},
        {"doubled separator", "'a', '', 'b'", {"a", "", "b"}},
        {"only a separator", "'', ''", {"", ""}},
        {"blanks are kept", "'  padded  ', '\\tb'", {"  padded  ", "\tb"}},
        {"parts of the separator", "'a ! b ( c ) !@#$^&*()d !@#$%^&*() e'",
         {"a ! b ( c ) !@#$^&*()d !@#$%^&*() e"}},
        {"bytes that are not UTF-8", "b'\\xff\\xfe', b'\\xc3\\xa9'", {"\xff\xfe", "\xc3\xa9"}},
    };
    for (const auto& c : cases) {
        const std::string name = module("def f(data):\n"
                                        "    send_reasons(" + c.arguments + ")\n"
                                        "    raise RuntimeError('failed')\n");
        const BITSTREAM_RESULT result = bitstream(name);
        EXPECT_FALSE(result.returned_data) << c.label;
        EXPECT_EQ(error_lines(result.text),
                  concat({failure_line(name)}, reason_lines(c.reasons)))
            << c.label;
    }
}

TEST_F(Reasons, SuccessAfterSendingReasonsPostsNothing) {
    const std::string name = module("def f(data):\n"
                                    "    send_reasons('never shown', 'nor this')\n"
                                    "    return bytearray(data)\n");
    const BITSTREAM_RESULT result = bitstream(name);
    EXPECT_TRUE(result.returned_data);
    EXPECT_EQ(result.text, "");
}

TEST_F(Reasons, TheReceiveLimitIs2048Bytes) {
    const struct {
        const char* label;
        std::string arguments;
        std::vector<std::string> reasons;
    } cases[] = {
        {"exactly 2048", "'A' * 2048", {std::string(2048, 'A')}},
        {"more is cut", "'B' * 3000", {std::string(2048, 'B')}},
        // 2000 + 11 + 37 = 2048: the second reason is cut where the text is.
        {"second reason cut", "'x' * 2000, 'y' * 100", {std::string(2000, 'x'), std::string(37, 'y')}},
        {"separator at the limit", "'z' * 2037, 'lost'", {std::string(2037, 'z'), ""}},
    };
    for (const auto& c : cases) {
        const std::string name = module("def f(data):\n"
                                        "    send_reasons(" + c.arguments + ")\n"
                                        "    raise RuntimeError('failed')\n");
        const BITSTREAM_RESULT result = bitstream(name);
        EXPECT_EQ(error_lines(result.text),
                  concat({failure_line(name)}, reason_lines(c.reasons)))
            << c.label;
    }
}

TEST_F(Reasons, AScriptThatConnectsRightAwayIsHeard) {
    // modify_bitstream listens from before the script is even imported.
    const std::string at_import = module("send_reasons('sent while importing')\n"
                                         "def f(data):\n"
                                         "    raise RuntimeError('failed')\n");
    EXPECT_EQ(error_lines(bitstream(at_import).text),
              concat({failure_line(at_import)}, reason_lines({"sent while importing"})));

    // verify_compact_cert_keychain listens from just before the function runs.
    tree.script("unshipped/python/ccert_signer.pyc",
                std::string(REASONS_PY) +
                    "def external_verify_function(hex_text):\n"
                    "    send_reasons('first statement', hex_text)\n"
                    "    raise ValueError('bad chain')\n");
    unsigned char content[8] = {0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3};
    StderrCapture err;
    EXPECT_FALSE(LYR_PYTHON_MGR::verify_compact_cert_keychain(content, 8));
    EXPECT_EQ(error_lines(err.text()),
              concat({"Error (20351): Fail to execute function external_verify_function in file "
                      "ccert_signer"},
                     reason_lines({"first statement", "DEADBEEF00010203"})));
}

// A call that waited for reasons would take the listener's half second more
// than a call with no listener at all (a common function's). Measured against
// that call (the least of three of each, in turn), not against a fixed time:
// a fresh interpreter under the sanitizers takes about as long to start.
TEST_F(Reasons, AFailureWithoutReasonsDoesNotWait) {
    tree.common_function("def query_opn_name(name):\n    return len(name)\n");
    const auto listening_nowhere = [] {
        const auto start = clock_type::now();
        EXPECT_EQ(LYR_PYTHON_MGR::query_opn_name("opn"), 3u);
        return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    };
    const std::string failing = module("def f(data):\n    raise RuntimeError('failed')\n");
    const std::string succeeding = module("def f(data):\n    return bytearray(data)\n");
    bitstream(failing);  // the first call may start the interpreter
    listening_nowhere();
    double fastest_failure = 1e9, fastest_success = 1e9, fastest_unheard = 1e9;
    for (int i = 0; i < 3; ++i) {
        const BITSTREAM_RESULT failed = bitstream(failing);
        EXPECT_EQ(error_lines(failed.text), std::vector<std::string>{failure_line(failing)});
        fastest_failure = std::min(fastest_failure, failed.milliseconds);
        const BITSTREAM_RESULT succeeded = bitstream(succeeding);
        EXPECT_TRUE(succeeded.returned_data);
        fastest_success = std::min(fastest_success, succeeded.milliseconds);
        fastest_unheard = std::min(fastest_unheard, listening_nowhere());
    }
    const std::string figures = "failure " + std::to_string(fastest_failure) + " ms, success " +
                                std::to_string(fastest_success) + " ms, no listener " +
                                std::to_string(fastest_unheard) + " ms";
    EXPECT_LT(fastest_failure - fastest_unheard, 300.0) << figures;
    EXPECT_LT(fastest_success - fastest_unheard, 300.0) << figures;
}

TEST_F(Reasons, APeerThatSendsNothingGivesOnlyTheFailure) {
    const struct {
        const char* label;
        std::string body;
    } cases[] = {
        {"connects and closes",
         "def f(data):\n"
         "    _lyr_socket.create_connection(('127.0.0.1', 57343), timeout=2).close()\n"
         "    raise RuntimeError('failed')\n"},
        {"connects and stays connected",
         "KEEP = []\n"
         "def f(data):\n"
         "    KEEP.append(_lyr_socket.create_connection(('127.0.0.1', 57343), timeout=2))\n"
         "    raise RuntimeError('failed')\n"},
        {"sends an empty text",
         "def f(data):\n"
         "    send_reasons('')\n"
         "    raise RuntimeError('failed')\n"},
    };
    for (const auto& c : cases) {
        const std::string name = module(c.body);
        const BITSTREAM_RESULT result = bitstream(name);
        EXPECT_FALSE(result.returned_data) << c.label;
        EXPECT_EQ(error_lines(result.text), std::vector<std::string>{failure_line(name)})
            << c.label;
        // At most the half second of a receive under way, with a wide margin.
        EXPECT_LT(result.milliseconds, 3000.0) << c.label;
        EXPECT_EQ(thr_thread_count(), 0u) << c.label;
    }
}

TEST_F(Reasons, AnIdlePeerDoesNotStandInForTheScript) {
    // Another peer connected first and holds its connection without a word;
    // the script's own connection is still heard, and the call does not wait
    // for the idle one.
    const std::string name = module("KEEP = []\n"
                                    "def f(data):\n"
                                    "    KEEP.append(_lyr_socket.create_connection(('127.0.0.1', 57343), timeout=2))\n"
                                    "    send_reasons('heard all the same')\n"
                                    "    raise RuntimeError('failed')\n");
    const BITSTREAM_RESULT result = bitstream(name);
    EXPECT_EQ(error_lines(result.text),
              concat({failure_line(name)}, reason_lines({"heard all the same"})));
    EXPECT_LT(result.milliseconds, 3000.0);
}

// A listening TCP socket of the test's own. On 127.0.0.1:57343 it stands for
// another program; it takes the machine's turn for the port first, so that
// no other process's call is disturbed while it holds the port.
// Isolated calls run in processes of their own, which would wait for a turn
// this test process held: there the listener stands for the foreign program
// without taking the turn (tools/test runs in a private network namespace
// wherever it can, so nobody else's call sees the port taken).
bool calls_run_in_other_processes() {
    const char* lifetime = std::getenv("LYR_PYTHON_INTERPRETER");
    return !lifetime || !*lifetime || std::string(lifetime) == "isolated";
}

class Listener {
public:
    explicit Listener(const char* address) {
        if (std::string(address) == lyr_python::REASON_ADDRESS && !calls_run_in_other_processes())
            turn_ = ozk_turn::MACHINE_TURN::take(lyr_python::REASON_TURN_NAME,
                                                 std::chrono::seconds(60),
                                                 std::chrono::seconds(60), nullptr);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(57343);
        inet_pton(AF_INET, address, &where.sin_addr);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0 &&
              listen(fd_, 16) == 0;
    }
    ~Listener() { close(fd_); }
    bool ok() const { return ok_; }

private:
    ozk_turn::MACHINE_TURN turn_;
    int fd_ = -1;
    bool ok_ = false;
};

TEST_F(Reasons, APortTakenByAnotherProgramChangesNoResultAndSaysWhy) {
    Listener taken("127.0.0.1");
    ASSERT_TRUE(taken.ok());
    const std::string fails = module("def f(data):\n"
                                     "    send_reasons('goes to the other socket')\n"
                                     "    raise RuntimeError('failed')\n");
    const std::string works = module("def f(data):\n    return bytearray(b'ok')\n");
    const BITSTREAM_RESULT failed = bitstream(fails);
    EXPECT_FALSE(failed.returned_data);
    EXPECT_EQ(failed.text, failure_line(fails) +
                               "\nWarning: the failure reasons of this call could not be "
                               "received because 127.0.0.1:57343 is in use by another program\n");
    EXPECT_LT(failed.milliseconds, 3000.0);
    const BITSTREAM_RESULT succeeded = bitstream(works);
    EXPECT_TRUE(succeeded.returned_data);
    EXPECT_EQ(succeeded.text, "");
    EXPECT_LT(succeeded.milliseconds, 3000.0);
    EXPECT_EQ(thr_thread_count(), 0u);
}

TEST_F(Reasons, TheListenerBindsTheLoopbackAddressOnly) {
    // Another local address on the same port does not stand in the way.
    Listener other("127.0.0.2");
    if (!other.ok()) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
    const std::string name = module("def f(data):\n"
                                    "    send_reasons('heard')\n"
                                    "    raise RuntimeError('failed')\n");
    EXPECT_EQ(error_lines(bitstream(name).text),
              concat({failure_line(name)}, reason_lines({"heard"})));
}

TEST_F(Reasons, ManyListeningCallsLeaveNoDescriptorOrThread) {
    ScopedEnv resident("LYR_PYTHON_INTERPRETER", "resident");
    const std::string works = module("def f(data):\n    return bytearray(data)\n");
    const std::string fails = module("def f(data):\n    raise RuntimeError('failed')\n");
    const std::string tells = module("def f(data):\n"
                                     "    send_reasons('a', 'b')\n"
                                     "    raise RuntimeError('failed')\n");
    const unsigned char data[] = {1, 2, 3};
    std::uint32_t size = 0;
    auto call = [&](const std::string& name) {
        delete[] LYR_PYTHON_MGR::modify_bitstream(data, 3, size, name + ".py", "f", {});
    };
    // Objects that scripts left in reference cycles (an earlier test's open
    // socket, say) go with a collection, not with the call.
    auto collect = [] {
        const char* line[] = {"-c", "import gc; gc.collect()"};
        ASSERT_TRUE(LYR_PYTHON_MGR::run_python_file(2, line));
    };
    // The first calls load what later calls reuse.
    {
        StderrCapture err;
        for (const std::string* name : {&works, &fails, &tells}) call(*name);
    }
    collect();
    const int descriptors = open_descriptor_count();
    const int threads = thread_count();
    std::string text;
    {
        StderrCapture err;
        for (int i = 0; i < 1000; ++i) call(i % 3 == 0 ? works : i % 3 == 1 ? fails : tells);
        text = err.text();
    }
    collect();
    EXPECT_EQ(open_descriptor_count(), descriptors);
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(thr_thread_count(), 0u);
    // Every failing call was reported, each with its own reasons.
    EXPECT_EQ(error_lines(text).size(), 333u + 333u * 3u);
}

// ---- windows that cannot open ------------------------------------------------

// What keeps a window from opening: the module's own code, which runs as the
// call imports it, just before the window opens, takes the process's last
// descriptors or its room for a thread's stack; its function gives them
// back and fails.
const char* const FEW_DESCRIPTORS =
    "import os, resource\n"
    "limits = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
    "lowest = os.open('/dev/null', os.O_RDONLY)\n"
    "os.close(lowest)\n"
    "resource.setrlimit(resource.RLIMIT_NOFILE, (lowest + FREE, limits[1]))\n"
    "def sync_p4file(folder, p4source):\n"
    "    resource.setrlimit(resource.RLIMIT_NOFILE, limits)\n"
    "    raise RuntimeError('failed')\n";

const char* const NO_ROOM_FOR_A_THREAD =
    "import resource\n"
    "limits = resource.getrlimit(resource.RLIMIT_AS)\n"
    "with open('/proc/self/statm') as statm:\n"
    "    size = int(statm.read().split()[0]) * resource.getpagesize()\n"
    "resource.setrlimit(resource.RLIMIT_AS, (size + 2 * 2**20, limits[1]))\n"
    "def sync_p4file(folder, p4source):\n"
    "    resource.setrlimit(resource.RLIMIT_AS, limits)\n"
    "    raise RuntimeError('failed')\n";

std::string with_free_descriptors(int count) {
    std::string source = FEW_DESCRIPTORS;
    source.replace(source.find("FREE"), 4, std::to_string(count));
    return source;
}

struct UNHEARD_CASE {
    const char* name;
    /// Whether a listening call has made the listener first (its thread,
    /// its poll set), and the process has then given the turn back.
    bool listener_made;
    std::string module;
    const char* warning;
};

const UNHEARD_CASE UNHEARD_CASES[] = {
    {"no descriptor for the listener's poll set", false, with_free_descriptors(0),
     "no listener could be opened on 127.0.0.1:57343: Too many open files"},
    {"no room for the listener's thread", false, NO_ROOM_FOR_A_THREAD,
     "no listener could be opened on 127.0.0.1:57343: Resource temporarily unavailable"},
    {"no descriptor for the machine-wide turn", true, with_free_descriptors(0),
     "the machine-wide turn for 127.0.0.1:57343 could not be taken: Too many open files"},
    {"a turn but no descriptor for the port's socket", true, with_free_descriptors(1),
     "no listener could be opened on 127.0.0.1:57343: Too many open files"},
};

class UnheardReasons : public ::testing::TestWithParam<const char*> {
protected:
    ScopedEnv lifetime{"LYR_PYTHON_INTERPRETER", GetParam()};
    ProgrammerTree tree;

    void internal(const std::string& source) const {
        tree.script(tree.unshipped() / "python/lyr_python_common_internal_function.pyc", source);
    }

    // sync_p4file's call: what it printed, or "returned TEXT" after it.
    static std::string sync() {
        StderrCapture err;
        const std::string text = LYR_PYTHON_MGR::sync_p4file("dir", "//depot/a");
        return err.text() + (text.empty() ? "" : "returned " + text + "\n");
    }

    // In a forked child, whose listener is made anew at its first window:
    // the case's failing call, then one whose script sends a reason.
    int calls_in_child(const UNHEARD_CASE& c, const fs::path& report) const {
        std::string printed;
        if (c.listener_made) {
            internal("def sync_p4file(folder, p4source):\n    return 'made'\n");
            printed += sync();
            // Asked for, the process's kept turn goes back at once.
            ozk_turn::MACHINE_TURN::take(lyr_python::REASON_TURN_NAME, std::chrono::seconds(20),
                                         std::chrono::seconds(20), nullptr);
        }
        internal(c.module);
        printed += sync();
        internal(std::string(REASONS_PY) +
                 "def sync_p4file(folder, p4source):\n"
                 "    send_reasons('heard')\n"
                 "    raise RuntimeError('failed')\n");
        printed += sync();
        std::ofstream(report) << printed;
        return 0;
    }
};

INSTANTIATE_TEST_SUITE_P(Both, UnheardReasons, ::testing::Values("resident", "fresh"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

TEST_P(UnheardReasons, AWindowThatCannotOpenSaysSoOnceAfterTheFailure) {
    const std::string failure =
        "Error (20351): Fail to execute function sync_p4file in file "
        "lyr_python_common_internal_function\n";
    for (const UNHEARD_CASE& c : UNHEARD_CASES) {
        SCOPED_TRACE(c.name);
        const fs::path report = tree.work() / "report";
        fs::remove(report);
        EXPECT_EQ(run_in_forked_child(std::chrono::seconds(60),
                                      [&] { return calls_in_child(c, report); }),
                  0);
        // Once the shortage is over, the next failing call hears its script.
        EXPECT_EQ(read_text(report),
                  std::string(c.listener_made ? "returned made\n" : "") + failure +
                      "Warning: the failure reasons of this call could not be received because " +
                      c.warning + "\n" + failure + "Error (20353): heard\n");
    }
}

}  // namespace
