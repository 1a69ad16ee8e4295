// The two interpreter lifetimes: what one call leaves behind never reaches the
// next, the host's process state (environment, signal dispositions) survives
// every call, and start-up ignores the user's Python configuration. The
// resident interpreter lives for the process, so a test may switch lifetimes;
// switching to fresh shuts the resident one down.
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

using namespace lyr_test;

namespace {

const char* const LIFETIMES[] = {"resident", "fresh", "isolated"};

std::string lifetime_name(const ::testing::TestParamInfo<const char*>& info) {
    return info.param;
}

/// modify_bitstream on `script`, the result as text; nullopt for a null buffer.
std::optional<std::string> modify(const fs::path& script, const std::string& function,
                                  const std::string& input = "input",
                                  const std::vector<std::string>& options = {}) {
    std::uint32_t size = 0;
    unsigned char* out = LYR_PYTHON_MGR::modify_bitstream(
        reinterpret_cast<const unsigned char*>(input.data()),
        static_cast<std::uint32_t>(input.size()), size, script.string(), function, options);
    if (!out) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(out), size);
    delete[] out;
    return text;
}


/// Whether a native module whose path contains `name` is mapped into this
/// process: CPython never unloads an extension module, so one that an earlier
/// interpreter of the process imported is still here.
bool native_module_loaded(const char* name) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(name) != std::string::npos) return true;
    return false;
}

std::string indented(const std::string& body) {
    std::istringstream in(body);
    std::string out;
    for (std::string line; std::getline(in, line);) out += "    " + line + "\n";
    return out;
}

class Lifetime : public ::testing::TestWithParam<const char*> {
protected:
    ScopedEnv lifetime{"LYR_PYTHON_INTERPRETER", GetParam()};
    ProgrammerTree tree;
};

INSTANTIATE_TEST_SUITE_P(Each, Lifetime, ::testing::ValuesIn(LIFETIMES), lifetime_name);

// ---- isolation between calls -----------------------------------------------

struct IsolationCase {
    const char* name;
    /// Body of first(data), run by call 1.
    const char* first;
    /// Body of _check(), run by call 2: a true value names what survived.
    const char* check;
    /// Runs between the calls: host-side checks of call 1, changes on disk.
    std::function<void(const fs::path& dir)> between;
};

const IsolationCase ISOLATION_CASES[] = {
    {"module global", "global LEFT_BEHIND\nLEFT_BEHIND = 'call 1'",
     "return globals().get('LEFT_BEHIND')", nullptr},
    {"sys.path entry", "sys.path.append('/lyr-test-left-behind')",
     "return [p for p in sys.path if 'lyr-test-left-behind' in p]", nullptr},
    {"sys.argv", "sys.argv.append('--left-behind')\nsys.argv[0] = 'renamed'",
     "return sys.argv if sys.argv != [os.path.join(HERE, 'case.py')] else None", nullptr},
    {"os.environ entry set", "os.environ['LYR_TEST_LEFT_BEHIND'] = 'call 1'",
     "return os.environ.get('LYR_TEST_LEFT_BEHIND')",
     [](const fs::path&) { EXPECT_EQ(std::getenv("LYR_TEST_LEFT_BEHIND"), nullptr); }},
    {"os.environ entry removed", "del os.environ['LYR_TEST_HOST_SET']",
     "return os.environ.get('LYR_TEST_HOST_SET') != 'host' and 'host variable gone'",
     [](const fs::path&) {
         const char* value = std::getenv("LYR_TEST_HOST_SET");
         EXPECT_STREQ(value ? value : "(unset)", "host");
     }},
    {"helper module edited on disk", "import iso_helper\nassert iso_helper.VERSION == 1",
     "import iso_helper\nreturn iso_helper.VERSION != 'second' and iso_helper.VERSION",
     [](const fs::path& dir) {
         std::ofstream(dir / "iso_helper.py") << "VERSION = 'second'\n";
     }},
    {"module from a directory the script added",
     "extra = os.path.join(HERE, 'extra')\nos.makedirs(extra)\n"
     "with open(os.path.join(extra, 'iso_extra.py'), 'w') as f:\n    f.write('VALUE = 1\\n')\n"
     "sys.path.insert(0, extra)\nimport iso_extra",
     "return sys.modules.get('iso_extra')", nullptr},
    {"replaced sys.stdout", "sys.stdout = open(os.devnull, 'w')",
     "return sys.stdout is not sys.__stdout__ and repr(sys.stdout)", nullptr},
    {"atexit function",
     "def mark():\n    with open(os.path.join(HERE, 'atexit_marker'), 'w') as f:\n"
     "        f.write('ran')\natexit.register(mark)",
     "return atexit._ncallbacks() and 'registered: %d' % atexit._ncallbacks()",
     [](const fs::path& dir) {
         // It ran when its own call ended, not later.
         EXPECT_TRUE(fs::exists(dir / "atexit_marker"));
     }},
};

std::string isolation_script(const IsolationCase& c) {
    return std::string("import atexit, os, sys\n"
                       "HERE = os.path.dirname(os.path.abspath(__file__))\n"
                       "def first(data):\n") +
           indented(c.first) +
           "    return bytearray(b'first')\n"
           "def _check():\n" +
           indented(c.check) +
           "def second(data):\n"
           "    leak = _check()\n"
           "    return bytearray(b'clean' if not leak else ('left behind: %r' % (leak,)).encode())\n";
}

TEST_P(Lifetime, StateOfOneCallIsInvisibleToTheNext) {
    ScopedEnv host_set("LYR_TEST_HOST_SET", "host");
    ScopedEnv left_behind("LYR_TEST_LEFT_BEHIND", nullptr);
    int index = 0;
    for (const IsolationCase& c : ISOLATION_CASES) {
        SCOPED_TRACE(c.name);
        const fs::path dir = tree.root() / ("case" + std::to_string(index++));
        tree.write(dir / "iso_helper.py", "VERSION = 1\n");
        const fs::path script = tree.write(dir / "case.py", isolation_script(c));
        ASSERT_EQ(modify(script, "first"), "first");
        if (c.between) c.between(dir);
        EXPECT_EQ(modify(script, "second"), "clean");
    }
}

TEST_P(Lifetime, MainVariableOfCommandIsGoneInTheNextCommand) {
    ASSERT_TRUE(run_command("x = 1"));
    StderrCapture err;
    EXPECT_FALSE(run_command("print(x)"));
    EXPECT_EQ(err.text(),
              "Traceback (most recent call last):\n"
              "  File \"<string>\", line 1, in <module>\n"
              "NameError: name 'x' is not defined\n");
}

TEST_P(Lifetime, HostEnvironmentChangesReachTheNextCall) {
    const fs::path script = tree.script(
        tree.common() / "python/env_probe.py",
        "import os\n"
        "def probe(data):\n"
        "    return bytearray(repr(os.environ.get('LYR_TEST_HOST_VAR')).encode())\n");
    {
        ScopedEnv set("LYR_TEST_HOST_VAR", "one");
        EXPECT_EQ(modify(script, "probe"), "'one'");
    }
    {
        ScopedEnv set("LYR_TEST_HOST_VAR", "two");
        EXPECT_EQ(modify(script, "probe"), "'two'");
    }
    EXPECT_EQ(modify(script, "probe"), "None");
}

TEST_P(Lifetime, ScriptReplacedOnDiskRunsInItsNewForm) {
    for (const char* extension : {".py", ".pyc"}) {
        SCOPED_TRACE(extension);
        // A directory of its own: a replaced.py beside replaced.pyc would win.
        const fs::path script = tree.root() / (extension + 1) / (std::string("replaced") + extension);
        // The versions differ in size: Python itself reuses a cached
        // compilation of a source whose size and mtime second are unchanged.
        tree.script(script, "def work(data):\n    return bytearray(b'version 1')\n");
        EXPECT_EQ(modify(script, "work"), "version 1");
        tree.script(script, "def work(data):\n    return bytearray(b'the second version')\n");
        EXPECT_EQ(modify(script, "work"), "the second version");
    }
}

// The standard directories come from the host's texts, which may hold a
// trailing or doubled separator; their modules must be dropped all the same.
TEST_P(Lifetime, ModuleOfAStandardDirectoryEditedOnDiskIsReadAgain) {
    ScopedEnv common("LYR_PROGRAMMER_COMMON_DIR", (tree.common().string() + "/").c_str());
    const fs::path helper = tree.common() / "python/source/iso_standard.py";
    tree.write(helper, "VERSION = 'one'\n");
    const fs::path script = tree.script(tree.root() / "scripts/uses_standard.py",
                                        "import iso_standard\n"
                                        "def work(data):\n"
                                        "    return bytearray(iso_standard.VERSION.encode())\n");
    EXPECT_EQ(modify(script, "work"), "one");
    tree.write(helper, "VERSION = 'the second'\n");
    EXPECT_EQ(modify(script, "work"), "the second");
}

// ---- the host's signal dispositions --------------------------------------

void host_sigint_handler(int) {}

/// Installs the host's SIGINT handler and the given SIGPIPE disposition; puts
/// the dispositions the process had back at the end.
class HostSignals {
public:
    explicit HostSignals(void (*pipe_disposition)(int)) {
        struct sigaction action {};
        action.sa_handler = host_sigint_handler;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &saved_int_);
        action.sa_handler = pipe_disposition;
        sigaction(SIGPIPE, &action, &saved_pipe_);
    }
    ~HostSignals() {
        sigaction(SIGINT, &saved_int_, nullptr);
        sigaction(SIGPIPE, &saved_pipe_, nullptr);
    }

private:
    struct sigaction saved_int_ {};
    struct sigaction saved_pipe_ {};
};

void (*current_handler(int signal_number))(int) {
    struct sigaction now {};
    sigaction(signal_number, nullptr, &now);
    return now.sa_handler;
}

TEST_P(Lifetime, HostSignalDispositionsSurviveEveryCall) {
    const char* statements[] = {
        "import signal, subprocess",
        "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)",
        "import signal\nsignal.signal(signal.SIGPIPE, signal.SIG_DFL)",
        "import signal\nsignal.signal(signal.SIGPIPE, signal.SIG_IGN)",
    };
    // The library ignores SIGPIPE while a script runs; a host that keeps the
    // default must find it again afterwards.
    for (void (*pipe_disposition)(int) : {SIG_IGN, SIG_DFL}) {
        SCOPED_TRACE(pipe_disposition == SIG_IGN ? "host ignores SIGPIPE" : "SIGPIPE default");
        HostSignals host(pipe_disposition);
        for (const char* statement : statements) {
            SCOPED_TRACE(statement);
            EXPECT_TRUE(run_command(statement));
            EXPECT_EQ(current_handler(SIGINT), &host_sigint_handler);
            EXPECT_EQ(current_handler(SIGPIPE), pipe_disposition);
        }
    }
}

// ---- start-up --------------------------------------------------------------

TEST_P(Lifetime, StartUpIgnoresPythonVariablesAndNamesTheMatchingExecutable) {
    end_resident_interpreter();  // so that this call starts one
    ScopedEnv home("PYTHONHOME", "/nonexistent");
    ScopedEnv path("PYTHONPATH", "/nonexistent-dir");
    const fs::path script = tree.script(
        tree.common() / "python/startup_probe.py",
        "import sys\n"
        "def probe(data):\n"
        "    return bytearray(repr((sys.executable, '/nonexistent-dir' in sys.path)).encode())\n");
    EXPECT_EQ(modify(script, "probe"), "('" LYR_TEST_PYTHON_EXECUTABLE "', False)");
}

struct CHILD_OUTCOME {
    int status;
    std::string text;
};

constexpr int CHILD_CAUGHT = 42;
constexpr int CHILD_RETURNED = 43;

/// One call; prints what became of it.
int call_and_describe() {
    try {
        const bool ok = run_command("pass");
        std::printf("returned %s", ok ? "true" : "false");
        return CHILD_RETURNED;
    } catch (const std::exception& error) {
        std::printf("%s", error.what());
        return CHILD_CAUGHT;
    }
}

// A start-up failure needs a process in which no interpreter ever ran:
// CPython 3.13 keeps the paths it computed at its first start-up and starts
// again from them whatever the new home, where 3.11 fails. So each scenario
// runs in this test program started anew, chosen by LYR_TEST_STARTUP_SCENARIO
// before any test, and its outcome goes to standard output.
const char* const SCENARIO_VARIABLE = "LYR_TEST_STARTUP_SCENARIO";

int bad_home_call() {
    setenv("LYR_PYTHON_HOME", "/nonexistent", 1);
    return call_and_describe();
}

int bad_home_then_good_home_call() {
    if (bad_home_call() != CHILD_CAUGHT) return 1;
    unsetenv("LYR_PYTHON_HOME");
    std::printf("\n");
    return call_and_describe();
}

const std::map<std::string, int (*)()>& startup_scenarios() {
    static const std::map<std::string, int (*)()> scenarios{
        {"bad_home", bad_home_call},
        {"bad_home_then_good_home", bad_home_then_good_home_call},
    };
    return scenarios;
}

// Runs before main(), so before any test can start an interpreter.
const bool scenario_ran = [] {
    const char* name = std::getenv(SCENARIO_VARIABLE);
    if (!name) return false;
    const auto scenario = startup_scenarios().find(name);
    const int code = scenario == startup_scenarios().end() ? 1 : scenario->second();
    std::fflush(nullptr);
    _exit(code);
}();

/// Runs `scenario` in a new process of this program with standard error
/// discarded; its standard output comes back as text.
CHILD_OUTCOME run_in_new_process(const char* scenario) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {-1, "pipe failed"};
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        dup2(pipe_fds[1], 1);
        close(pipe_fds[1]);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        setenv(SCENARIO_VARIABLE, scenario, 1);
        char program[] = "lyr_python_tests";
        char* const argv[] = {program, nullptr};
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    close(pipe_fds[1]);
    std::string text;
    char chunk[512];
    for (ssize_t n; (n = read(pipe_fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, n);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return {status, text};
}

TEST_P(Lifetime, FailedStartUpIsAnInternalErrorThatTheHostSurvives) {
    const CHILD_OUTCOME outcome = run_in_new_process("bad_home");
    ASSERT_TRUE(WIFEXITED(outcome.status)) << "child status " << outcome.status;
    EXPECT_EQ(WEXITSTATUS(outcome.status), CHILD_CAUGHT) << outcome.text;
    EXPECT_EQ(outcome.text.rfind("Python interpreter failed to start", 0), 0u) << outcome.text;
}

// CPython cannot start again once a start-up failed half-way, so every later
// call reports the first failure rather than calling into the broken runtime,
// even with the cause gone.
TEST_P(Lifetime, LaterCallsReportTheFirstStartUpFailure) {
    if (std::string(GetParam()) == "isolated")
        GTEST_SKIP() << "a new worker starts a new interpreter: the corrected home works "
                        "(Isolated.StartUpFailureIsTheInterpretersOwnInternalErrorUntilFixed)";
    const CHILD_OUTCOME outcome = run_in_new_process("bad_home_then_good_home");
    ASSERT_TRUE(WIFEXITED(outcome.status)) << "child status " << outcome.status;
    EXPECT_EQ(WEXITSTATUS(outcome.status), CHILD_CAUGHT) << outcome.text;
    const std::size_t line_end = outcome.text.find('\n');
    ASSERT_NE(line_end, std::string::npos) << outcome.text;
    const std::string first = outcome.text.substr(0, line_end);
    EXPECT_EQ(first.rfind("Python interpreter failed to start", 0), 0u) << first;
    EXPECT_EQ(outcome.text.substr(line_end + 1), first);
}

// ---- native extension modules ------------------------------------------------

/// An ECDSA P-384 key, made once per process with the system interpreter.
const std::string& test_key_pem() {
    static const std::string pem = run_python3(
        "from cryptography.hazmat.primitives import serialization\n"
        "from cryptography.hazmat.primitives.asymmetric import ec\n"
        "key = ec.generate_private_key(ec.SECP384R1())\n"
        "print(key.private_bytes(serialization.Encoding.PEM,\n"
        "      serialization.PrivateFormat.PKCS8,\n"
        "      serialization.NoEncryption()).decode(), end='')\n");
    return pem;
}

const char* const RUST_BINDINGS = "cryptography/hazmat/bindings/_rust";

/// A signer for modify_bitstream and a verifier for
/// verify_compact_cert_keychain(script, ...), both on cryptography.
class Cryptography : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(test_key_pem().find("BEGIN PRIVATE KEY"), std::string::npos)
            << "no key from /usr/bin/python3: " << test_key_pem();
        key = tree.write(tree.common() / "python/lyr_test_key.pem", test_key_pem());
        signer = tree.script(
            tree.common() / "python/lyr_test_signer.py",
            "import sys\n"
            "from cryptography.hazmat.primitives import hashes, serialization\n"
            "from cryptography.hazmat.primitives.asymmetric import ec\n"
            "def _option(name):\n"
            "    for argument in sys.argv[1:]:\n"
            "        if argument.startswith(name + '='):\n"
            "            return argument[len(name) + 1:]\n"
            "    raise ValueError('no ' + name)\n"
            "def sign_bitstream(data):\n"
            "    with open(_option('--pem'), 'rb') as f:\n"
            "        key = serialization.load_pem_private_key(f.read(), password=None)\n"
            "    return bytearray(key.sign(bytes(data), ec.ECDSA(hashes.SHA384())))\n");
        tree.script(tree.common() / "python/lyr_test_verifier.py",
                    "import os\n"
                    "from cryptography.hazmat.primitives import hashes, serialization\n"
                    "from cryptography.hazmat.primitives.asymmetric import ec\n"
                    "HERE = os.path.dirname(os.path.abspath(__file__))\n"
                    "def external_verify_ccert_function(hex_text):\n"
                    "    with open(os.path.join(HERE, 'lyr_test_key.pem'), 'rb') as f:\n"
                    "        key = serialization.load_pem_private_key(f.read(), password=None)\n"
                    "    with open(os.path.join(HERE, 'lyr_test_signature.der'), 'rb') as f:\n"
                    "        signature = f.read()\n"
                    "    key.public_key().verify(signature, bytes.fromhex(hex_text),\n"
                    "                            ec.ECDSA(hashes.SHA384()))\n");
    }

    static std::string message(int round) {
        std::string text(64, '\0');
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + round);
        return text;
    }

    std::optional<std::string> sign(const std::string& data) {
        return modify(signer, "sign_bitstream", data, {"--pem=" + key.string()});
    }

    bool verify(std::string data, const std::string& signature) {
        tree.write(tree.common() / "python/lyr_test_signature.der", signature);
        return LYR_PYTHON_MGR::verify_compact_cert_keychain(
            "lyr_test_verifier.py", reinterpret_cast<unsigned char*>(data.data()),
            static_cast<std::uint32_t>(data.size()));
    }

    ProgrammerTree tree;
    fs::path key;
    fs::path signer;
};

// Defined before the fresh test: run in one process, the fresh test's
// interpreters leave cryptography unusable for any later interpreter.
TEST_F(Cryptography, ResidentSignsAndVerifiesCallAfterCall) {
    ScopedEnv lifetime("LYR_PYTHON_INTERPRETER", "resident");
    if (native_module_loaded(RUST_BINDINGS))
        GTEST_SKIP() << "an earlier interpreter of this process initialized cryptography; "
                        "run this test in a process of its own";
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const std::optional<std::string> signature = sign(message(round));
        ASSERT_TRUE(signature.has_value());
        EXPECT_TRUE(verify(message(round), *signature));
        if (round == 0) {
            StderrCapture err;
            EXPECT_FALSE(verify(message(round + 1), *signature));
            EXPECT_EQ(error_lines(err.text()),
                      std::vector<std::string>{
                          "Error (20351): Fail to execute function "
                          "external_verify_ccert_function in file lyr_test_verifier"});
        }
    }
}

// cryptography's native module can be initialized once per process only: the
// first interpreter that imports it works, and in every later one the import
// fails. The call fails like any script that cannot be imported.
TEST_F(Cryptography, FreshImportsItsNativeModuleOncePerProcess) {
    ScopedEnv lifetime("LYR_PYTHON_INTERPRETER", "fresh");
    const bool initialized_before = native_module_loaded(RUST_BINDINGS);
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        StderrCapture err;
        const std::optional<std::string> signature = sign(message(call));
        const std::string text = err.text();
        if (call == 0 && !initialized_before) {
            ASSERT_TRUE(signature.has_value()) << text;
            EXPECT_EQ(text, "");
            EXPECT_EQ(signature->substr(0, 1), "\x30");  // a DER sequence
            continue;
        }
        EXPECT_EQ(signature, std::nullopt);
        // PyO3's wording differs between its versions ("PyO3 modules compiled
        // for CPython 3.8 or older may only be ..."): the refusal is what counts.
        EXPECT_TRUE(std::regex_search(text, std::regex("(^|\n)ImportError: PyO3 modules [^\n]*"
                                                       "may only be initialized once per "
                                                       "interpreter process\n")))
            << text;
        EXPECT_EQ(error_lines(text),
                  (std::vector<std::string>{
                      "Error: Fail to load module lyr_test_signer",
                      "Error (20351): Fail to execute function sign_bitstream in file "
                      "lyr_test_signer"}));
    }
}

TEST(Numpy, ResidentImportsItCallAfterCall) {
    if (run_python3("import numpy\nprint('ok')\n") != "ok\n")
        GTEST_SKIP() << "numpy cannot be imported by /usr/bin/python3";
    if (native_module_loaded("numpy/core/_multiarray_umath"))
        GTEST_SKIP() << "an earlier interpreter of this process imported numpy; "
                        "run this test in a process of its own";
    ScopedEnv lifetime("LYR_PYTHON_INTERPRETER", "resident");
    ProgrammerTree tree;
    const fs::path script =
        tree.script(tree.common() / "python/numpy_user.py",
                    "import numpy\n"
                    "def make(data):\n"
                    "    values = numpy.arange(16, dtype=numpy.uint8) + numpy.uint8(len(data))\n"
                    "    return bytearray(values.tobytes())\n");
    for (int call = 0; call < 5; ++call) {
        SCOPED_TRACE(call);
        const std::string input(static_cast<std::size_t>(call), 'x');
        std::string expected(16, '\0');
        for (int i = 0; i < 16; ++i) expected[i] = static_cast<char>(i + call);
        EXPECT_EQ(modify(script, "make", input), expected);
    }
}

}  // namespace
