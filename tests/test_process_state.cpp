// The host process's state around a call: the signal dispositions, the
// environment and the locale are the host's again when a call returns, what
// other host threads change meanwhile is left alone, and the host may fork
// while a call runs, or a script may fork and return into the host.
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

#include <clocale>
#include <csignal>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

using namespace lyr_test;

namespace {

const char* const LIFETIMES[] = {"resident", "fresh"};

std::string lifetime_name(const ::testing::TestParamInfo<const char*>& info) {
    return info.param;
}

class ProcessState : public ::testing::TestWithParam<const char*> {
protected:
    ScopedEnv lifetime{"LYR_PYTHON_INTERPRETER", GetParam()};
    ProgrammerTree tree;
};

INSTANTIATE_TEST_SUITE_P(Both, ProcessState, ::testing::ValuesIn(LIFETIMES), lifetime_name);

// ---- signal dispositions ---------------------------------------------------

std::atomic<int> host_handler_runs{0};
void host_handler(int) { ++host_handler_runs; }

using HANDLER = void (*)(int);

/// Gives one signal a disposition for the object's lifetime.
class HostDisposition {
public:
    HostDisposition(int signal_number, HANDLER handler, int flags = 0) : signal_(signal_number) {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = flags;
        sigemptyset(&action.sa_mask);
        sigaction(signal_, &action, &saved_);
    }
    ~HostDisposition() { sigaction(signal_, &saved_, nullptr); }
    HostDisposition(const HostDisposition&) = delete;
    HostDisposition& operator=(const HostDisposition&) = delete;

private:
    int signal_;
    struct sigaction saved_ {};
};

struct DISPOSITION {
    HANDLER handler;
    int flags;
    bool operator==(const DISPOSITION& other) const {
        return handler == other.handler && flags == other.flags;
    }
};

DISPOSITION disposition_of(int signal_number) {
    struct sigaction now {};
    sigaction(signal_number, nullptr, &now);
    return {now.sa_handler, now.sa_flags & (SA_RESTART | SA_SIGINFO)};
}

std::string describe(const DISPOSITION& d) {
    const std::string handler = d.handler == SIG_DFL   ? "SIG_DFL"
                                : d.handler == SIG_IGN ? "SIG_IGN"
                                : d.handler == &host_handler ? "host handler"
                                                             : "another handler";
    return handler + (d.flags & SA_RESTART ? " restart" : "") + (d.flags & SA_SIGINFO ? " info" : "");
}

struct SIGNAL_CASE {
    const char* name;
    int signal_number;
    HANDLER host;
    int host_flags;
    const char* statement;
};

const SIGNAL_CASE SIGNAL_CASES[] = {
    {"a handler for SIGTERM", SIGTERM, SIG_DFL, 0,
     "import signal\nsignal.signal(signal.SIGTERM, lambda *a: None)"},
    {"a handler over the host's", SIGUSR1, host_handler, SA_RESTART,
     "import signal\nsignal.signal(signal.SIGUSR1, lambda *a: None)"},
    {"SIGCHLD ignored", SIGCHLD, SIG_DFL, 0,
     "import signal\nsignal.signal(signal.SIGCHLD, signal.SIG_IGN)"},
    {"an ignored signal set to its default", SIGHUP, SIG_IGN, 0,
     "import signal\nsignal.signal(signal.SIGHUP, signal.SIG_DFL)"},
    {"through _signal", SIGUSR2, host_handler, 0,
     "import _signal\n_signal.signal(12, _signal.SIG_IGN)"},
    {"system calls interrupted", SIGUSR2, host_handler, SA_RESTART,
     "import signal\nsignal.siginterrupt(signal.SIGUSR2, True)"},
    {"importing signal with SIGINT at its default", SIGINT, SIG_DFL, 0, "import signal"},
    {"SIGINT's default handler", SIGINT, host_handler, 0,
     "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)"},
    {"SIGPIPE back to its default", SIGPIPE, SIG_IGN, 0,
     "import signal\nsignal.signal(signal.SIGPIPE, signal.SIG_DFL)"},
    {"SIGPIPE, which the call ignores meanwhile", SIGPIPE, SIG_DFL, 0,
     "import signal\nsignal.signal(signal.SIGPIPE, lambda *a: None)"},
    {"a number that is another signal when asked again", SIGTERM, SIG_DFL, 0,
     "import signal\n"
     "class Number:\n"
     "    asked = 0\n"
     "    def __index__(self):\n"
     "        Number.asked += 1\n"
     "        return signal.SIGUSR1 if Number.asked == 1 else signal.SIGTERM\n"
     "import _signal\n"
     "_signal.signal(Number(), _signal.SIG_IGN)"},
};

TEST_P(ProcessState, EverySignalDispositionAScriptChangesIsTheHostsAgain) {
    for (const SIGNAL_CASE& c : SIGNAL_CASES) {
        SCOPED_TRACE(c.name);
        HostDisposition host(c.signal_number, c.host, c.host_flags);
        const DISPOSITION expected{c.host, c.host_flags};
        // Twice: the resident interpreter has seen the change once already.
        for (int round = 0; round < 2; ++round) {
            EXPECT_TRUE(run_command(c.statement));
            EXPECT_EQ(describe(disposition_of(c.signal_number)), describe(expected));
        }
    }
}

TEST_P(ProcessState, TheHostsHandlersRunAfterAScriptHandledTheirSignals) {
    HostDisposition usr1(SIGUSR1, host_handler);
    HostDisposition term(SIGTERM, host_handler);
    ASSERT_TRUE(run_command("import signal\n"
                            "for s in (signal.SIGUSR1, signal.SIGTERM):\n"
                            "    signal.signal(s, lambda *a: print('the script handled', a))"));
    // A resident interpreter's shut-down resets the signals it had handlers
    // for; the host's handlers must survive that too.
    for (bool shut_down : {false, true}) {
        SCOPED_TRACE(shut_down ? "after the resident interpreter's shut-down" : "after the call");
        if (shut_down) end_resident_interpreter();
        host_handler_runs = 0;
        raise(SIGUSR1);
        raise(SIGTERM);
        EXPECT_EQ(host_handler_runs.load(), 2);
    }
}

TEST_P(ProcessState, AChildOfTheHostCanBeWaitedForAfterAScriptIgnoredSigchld) {
    ASSERT_TRUE(run_command("import signal\nsignal.signal(signal.SIGCHLD, signal.SIG_IGN)"));
    const pid_t child = fork();
    if (child == 0) _exit(7);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child) << std::strerror(errno);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
}

// ---- what another host thread changes during a call --------------------------

std::string repr(const fs::path& path) { return "'" + path.string() + "'"; }

/// A statement that tells `started` it runs, then waits (at most 20 s) until
/// `go_on` exists.
std::string statement_waiting_for(const fs::path& started, const fs::path& go_on,
                                  const std::string& before) {
    return "import os, time\n" + before + "open(" + repr(started) + ", 'w').close()\n" +
           "deadline = time.monotonic() + 20\n"
           "while not os.path.exists(" + repr(go_on) + ") and time.monotonic() < deadline:\n"
           "    time.sleep(0.005)\n";
}

/// Runs `statement` (made by statement_waiting_for) while another thread
/// waits for `started`, runs `meanwhile`, and creates `go_on`.
bool run_while_another_thread_acts(const std::string& statement, const fs::path& started,
                                   const fs::path& go_on, const std::function<void()>& meanwhile) {
    std::thread other([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        meanwhile();
        std::ofstream(go_on).close();
    });
    const bool ok = run_command(statement.c_str());
    other.join();
    return ok;
}

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "<unset>";
}

TEST_P(ProcessState, WhatAnotherHostThreadChangesDuringACallStays) {
    ScopedEnv gone("LYR_TEST_GONE", "host value");
    ScopedEnv changed("LYR_TEST_CHANGED", "host value");
    ScopedEnv set_by_other("LYR_TEST_OTHER", nullptr);
    ScopedEnv set_by_call("LYR_TEST_CALL", nullptr);
    ScopedEnv bin_dir("LYR_PYTHON_BIN_DIR", nullptr);
    HostDisposition usr2(SIGUSR2, SIG_DFL);
    {
        // A resident interpreter whose script handled SIGUSR2: the fresh call
        // below shuts it down first, which resets SIGUSR2, and must still
        // leave the other thread's handler alone.
        ScopedEnv resident("LYR_PYTHON_INTERPRETER", "resident");
        ASSERT_TRUE(run_command("import signal\nsignal.signal(signal.SIGUSR2, lambda *a: None)"));
    }
    const fs::path started = tree.work() / "started", go_on = tree.work() / "go_on";
    const std::string statement = statement_waiting_for(
        started, go_on,
        "os.environ['LYR_TEST_CALL'] = 'the call'\n"
        "import signal\nsignal.signal(signal.SIGUSR1, signal.SIG_IGN)\n");
    HostDisposition usr1(SIGUSR1, SIG_DFL);
    ASSERT_TRUE(run_while_another_thread_acts(statement, started, go_on, [] {
        setenv("LYR_TEST_OTHER", "other thread", 1);
        setenv("LYR_TEST_CHANGED", "other thread", 1);
        unsetenv("LYR_TEST_GONE");
        struct sigaction action {};
        action.sa_handler = host_handler;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR2, &action, nullptr);
    }));
    EXPECT_EQ(variable("LYR_TEST_OTHER"), "other thread");
    EXPECT_EQ(variable("LYR_TEST_CHANGED"), "other thread");
    EXPECT_EQ(variable("LYR_TEST_GONE"), "<unset>");
    EXPECT_EQ(describe(disposition_of(SIGUSR2)), describe({host_handler, 0}));
    // What the call itself changed is undone, the library's own variable too.
    EXPECT_EQ(variable("LYR_TEST_CALL"), "<unset>");
    EXPECT_EQ(variable("LYR_PYTHON_BIN_DIR"), "<unset>");
    EXPECT_EQ(describe(disposition_of(SIGUSR1)), describe({SIG_DFL, 0}));
    // The next call's os.environ is the process environment.
    EXPECT_TRUE(run_command("import os\n"
                            "seen = [os.environ.get(n) for n in ('LYR_TEST_OTHER',\n"
                            "        'LYR_TEST_CHANGED', 'LYR_TEST_GONE', 'LYR_TEST_CALL')]\n"
                            "assert seen == ['other thread', 'other thread', None, None], seen"));
}

TEST_P(ProcessState, EveryWayAScriptChangesTheEnvironmentIsUndone) {
    ScopedEnv kept("LYR_TEST_KEPT", "host value");
    ScopedEnv removed("LYR_TEST_REMOVED", "host value");
    ScopedEnv bin_dir("LYR_PYTHON_BIN_DIR", "host bin");
    const char* statements[] = {
        "import os\nos.environ['LYR_TEST_KEPT'] = 'x'\ndel os.environ['LYR_TEST_REMOVED']",
        "import os\nos.putenv('LYR_TEST_KEPT', 'x')\nos.unsetenv('LYR_TEST_REMOVED')",
        "import os\nos.putenv(b'LYR_TEST_KEPT', b'x')\nos.environ.clear()",
        "import posix\nposix.putenv('LYR_TEST_KEPT', 'x')\nposix.unsetenv('LYR_TEST_REMOVED')",
        "import os\nos.environ.update(LYR_TEST_KEPT='x', LYR_TEST_NEW='y')",
        "import os, pathlib\nos.putenv(pathlib.PurePath('LYR_TEST_KEPT'), 'x')\n"
        "os.unsetenv(pathlib.PurePath('LYR_TEST_REMOVED'))",
    };
    for (const char* statement : statements) {
        SCOPED_TRACE(statement);
        EXPECT_TRUE(run_command(statement));
        EXPECT_EQ(variable("LYR_TEST_KEPT"), "host value");
        EXPECT_EQ(variable("LYR_TEST_REMOVED"), "host value");
        EXPECT_EQ(variable("LYR_TEST_NEW"), "<unset>");
        EXPECT_EQ(variable("LYR_PYTHON_BIN_DIR"), "host bin");
        EXPECT_TRUE(run_command("import os\n"
                                "assert os.environ['LYR_TEST_KEPT'] == 'host value'\n"
                                "assert os.environ['LYR_TEST_REMOVED'] == 'host value'\n"
                                "assert 'LYR_TEST_NEW' not in os.environ"));
    }
}

// ---- the locale ------------------------------------------------------------

/// Sets the process locale for the object's lifetime.
class HostLocale {
public:
    HostLocale(const char* all, const char* numeric) : saved_(std::setlocale(LC_ALL, nullptr)) {
        std::setlocale(LC_ALL, all);
        if (numeric) std::setlocale(LC_NUMERIC, numeric);
    }
    ~HostLocale() { std::setlocale(LC_ALL, saved_.c_str()); }

private:
    std::string saved_;
};

TEST_P(ProcessState, TheHostsLocaleIsTheSameAfterEveryCall) {
    const struct {
        const char* all;
        const char* numeric;
    } hosts[] = {{"C", nullptr}, {"C", "C.UTF-8"}, {"C.UTF-8", "C"}};
    const char* statements[] = {
        "pass",
        "import locale\nlocale.setlocale(locale.LC_ALL, 'C.UTF-8')",
        "import locale\nlocale.setlocale(locale.LC_ALL, 'C')",
        "import locale\nlocale.setlocale(locale.LC_NUMERIC, 'C.UTF-8')",
        "import locale\n"
        "for c in (locale.LC_COLLATE, locale.LC_TIME, locale.LC_MONETARY, locale.LC_MESSAGES):\n"
        "    locale.setlocale(c, 'C.UTF-8')",
    };
    for (const auto& host_locale : hosts) {
        HostLocale host(host_locale.all, host_locale.numeric);
        const std::string before = std::setlocale(LC_ALL, nullptr);
        for (const char* statement : statements) {
            SCOPED_TRACE(before + " / " + statement);
            EXPECT_TRUE(run_command(statement));
            EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);
        }
    }
}

// Python chose its character type at start-up; every call runs with it,
// whatever the host's locale is between calls. In a C locale Python also
// sets LC_CTYPE in the environment, for its child processes: every call
// sees it there, in os.environ and in the process's own, as the first did,
// and the host never keeps it.
TEST_P(ProcessState, EveryCallRunsWithThePythonCharacterType) {
    // With no locale in the environment, Python takes UTF-8 characters.
    ScopedEnv all("LC_ALL", nullptr), ctype("LC_CTYPE", nullptr), lang("LANG", nullptr);
    end_resident_interpreter();
    HostLocale host("C", nullptr);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(run_command("import ctypes, locale, os\n"
                                "ctype = locale.setlocale(locale.LC_CTYPE)\n"
                                "assert ctype == 'C.UTF-8', ctype\n"
                                "assert os.environ.get('LC_CTYPE') == 'C.UTF-8', os.environ\n"
                                "getenv = ctypes.CDLL(None).getenv\n"
                                "getenv.restype = ctypes.c_char_p\n"
                                "assert getenv(b'LC_CTYPE') == b'C.UTF-8'"));
        EXPECT_EQ(std::getenv("LC_CTYPE"), nullptr);
    }
}

// ---- fork ------------------------------------------------------------------

/// How long a forked child may take before it counts as hung.
constexpr std::chrono::seconds CHILD_LIMIT{30};

/// What a process does with the library after a fork: a statement, then a
/// listening script that fails and posts its reason. 0 when both answered
/// as they should.
int calls_after_fork(const fs::path& failing_script) {
    const char* argv[] = {failing_script.c_str()};
    const bool statement = run_command("import json\nassert json.loads('[1]') == [1]");
    const bool script = LYR_PYTHON_MGR::run_python_file(1, argv);
    return statement && !script ? 0 : 1;
}

fs::path failing_script(const ProgrammerTree& tree) {
    return tree.script("work/fails.py", std::string(REASONS_PY) + "send_reasons('why')\n"
                                                                  "raise RuntimeError('failed')\n");
}

TEST_P(ProcessState, AHostThatForksWhileAnotherThreadIsInACallCanCallInTheChild) {
    const fs::path script = failing_script(tree);
    const fs::path started = tree.work() / "started";
    // The other thread's call is a whole script, which listens for reasons:
    // its end needs the listener's lock, so a fork must not hold that lock
    // while it waits for the call.
    const fs::path sleeping = tree.script(
        "work/sleeps.py",
        "import time\nopen(" + repr(started) + ", 'w').close()\ntime.sleep(0.2)\n");
    const char* sleeping_argv[] = {sleeping.c_str()};
    {
        StderrCapture quiet;  // the interpreter and the listener are up
        const char* failing_argv[] = {script.c_str()};
        EXPECT_FALSE(LYR_PYTHON_MGR::run_python_file(1, failing_argv));
    }
    std::thread caller([&] { EXPECT_TRUE(LYR_PYTHON_MGR::run_python_file(1, sleeping_argv)); });
    while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        StderrCapture quiet;
        _exit(calls_after_fork(script));
    }
    caller.join();
    ASSERT_GT(child, 0);
    EXPECT_EQ(wait_for_child(child, CHILD_LIMIT), 0);
    StderrCapture quiet;
    EXPECT_EQ(calls_after_fork(script), 0);
}

TEST_P(ProcessState, AScriptsForkedChildReturnsIntoTheHostAndBothGoOn) {
    const fs::path script = failing_script(tree);
    const fs::path child_pid = tree.work() / "child_pid";
    const std::string forking =
        "import os\n"
        "pid = os.fork()\n"
        "if pid:\n"
        "    with open(" + repr(child_pid) + ", 'w') as f:\n"
        "        f.write(str(pid))\n";
    const fs::path forking_script = tree.script("work/forks.py", forking);
    for (const bool as_file : {false, true}) {
        SCOPED_TRACE(as_file ? "a script file" : "a statement");
        fs::remove(child_pid);
        const pid_t parent = getpid();
        std::fflush(nullptr);
        const char* argv[] = {forking_script.c_str()};
        const bool ran = as_file ? LYR_PYTHON_MGR::run_python_file(1, argv)
                                 : run_command(forking.c_str());
        if (getpid() != parent) {
            StderrCapture quiet;
            _exit(ran ? calls_after_fork(script) : 2);
        }
        EXPECT_TRUE(ran);
        const pid_t child = static_cast<pid_t>(std::stol(read_text(child_pid)));
        {
            StderrCapture quiet;
            EXPECT_EQ(calls_after_fork(script), 0);
        }
        EXPECT_EQ(wait_for_child(child, CHILD_LIMIT), 0);
    }
}

// ---- Ctrl-C during a call ----------------------------------------------------

/// Python that tells `started` it runs, then sleeps for up to 30 s in short
/// steps, each line indented by `indent`.
std::string sleeps_after(const fs::path& started, const std::string& indent) {
    return indent + "import time\n" + indent + "open(" + repr(started) + ", 'w').close()\n" +
           indent + "for _ in range(3000):\n" + indent + "    time.sleep(0.01)\n";
}

struct INTERRUPTED_CALL {
    const char* name;
    /// Makes a call whose script sleeps after telling `started`; true when
    /// the call succeeded.
    std::function<bool(const ProgrammerTree&, const fs::path& started)> call;
    std::vector<std::string> printed;  // what the failed call prints, among other lines
};

const INTERRUPTED_CALL INTERRUPTED_CALLS[] = {
    {"a whole script",
     [](const ProgrammerTree& tree, const fs::path& started) {
         const fs::path script = tree.script("work/sleeps.py", sleeps_after(started, ""));
         const char* argv[] = {script.c_str()};
         return LYR_PYTHON_MGR::run_python_file(1, argv);
     },
     {"KeyboardInterrupt", "Error (20354): Fail to execute file "}},
    {"a statement",
     [](const ProgrammerTree&, const fs::path& started) {
         const std::string statement = sleeps_after(started, "");
         const char* argv[] = {"-c", statement.c_str()};
         return LYR_PYTHON_MGR::run_python_file(2, argv);
     },
     {"KeyboardInterrupt"}},
    {"an operation's function",
     [](const ProgrammerTree& tree, const fs::path& started) {
         tree.script("work/sleeps_in_f.py", "def f(data):\n" + sleeps_after(started, "    "));
         const unsigned char data[] = {1};
         std::uint32_t size = 0;
         unsigned char* out =
             LYR_PYTHON_MGR::modify_bitstream(data, 1, size, "sleeps_in_f.py", "f", {});
         delete[] out;
         return out != nullptr;
     },
     {"Error (20351): Fail to execute function f in file sleeps_in_f"}},
};

/// In a forked child: a first call, so that the interrupted one is a later
/// call of the process (a resident interpreter is up), then `c` interrupted
/// by a SIGINT to the process, then one more call. What each returned and
/// what the interrupted one printed go to `report`.
int interrupt_a_later_call(const INTERRUPTED_CALL& c, const ProgrammerTree& tree,
                           const fs::path& report) {
    {
        StderrCapture quiet;
        if (!run_command("pass")) return 10;
    }
    const fs::path started = tree.work() / "started";
    fs::remove(started);
    std::thread interrupter([&] {
        // Never this thread's to take: the signal goes to the calling one.
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        kill(getpid(), SIGINT);
    });
    bool succeeded = true;
    std::string printed;
    {
        StderrCapture err;
        succeeded = c.call(tree, started);
        printed = err.text();
    }
    interrupter.join();
    StderrCapture quiet;
    const bool next = run_command("pass");
    std::ofstream(report) << "call: " << (succeeded ? "true" : "false")
                          << "\nnext call: " << (next ? "true" : "false") << "\n"
                          << printed;
    return 0;
}

TEST_P(ProcessState, ASigintDuringALaterCallFailsItAndTheHostGoesOn) {
    HostDisposition host(SIGINT, SIG_DFL);
    for (const INTERRUPTED_CALL& c : INTERRUPTED_CALLS) {
        SCOPED_TRACE(c.name);
        const fs::path report = tree.work() / "report";
        fs::remove(report);
        // 130 is the host ended by SIGINT.
        EXPECT_EQ(run_in_forked_child(CHILD_LIMIT,
                                      [&] { return interrupt_a_later_call(c, tree, report); }),
                  0);
        const std::string text = read_text(report);
        EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
                  "call: false\nnext call: true\n")
            << text;
        for (const std::string& line : c.printed)
            EXPECT_NE(text.find(line), std::string::npos) << line << " in:\n" << text;
    }
}

TEST_P(ProcessState, ASigintHandlerAnotherThreadInstallsDuringACallStays) {
    HostDisposition host(SIGINT, SIG_DFL);
    end_resident_interpreter();
    // A resident interpreter's first call takes SIGINT as Python starts, and
    // every later one again; a fresh one's shut-down resets it.
    for (const std::string round : {"first", "later"}) {
        SCOPED_TRACE(round + " call");
        HostDisposition at_default(SIGINT, SIG_DFL);
        const fs::path started = tree.work() / (round + ".started");
        const fs::path go_on = tree.work() / (round + ".go_on");
        ASSERT_TRUE(run_while_another_thread_acts(statement_waiting_for(started, go_on, ""),
                                                  started, go_on, [] {
                                                      struct sigaction action {};
                                                      action.sa_handler = host_handler;
                                                      sigemptyset(&action.sa_mask);
                                                      sigaction(SIGINT, &action, nullptr);
                                                  }));
        EXPECT_EQ(describe(disposition_of(SIGINT)), describe({host_handler, 0}));
    }
}

// ---- a host that loads the library with dlopen() ----------------------------

/// Runs `command`; its standard output comes back, its standard error goes
/// to the test's.
PROCESS_RESULT run_shell(const std::string& command) {
    PROCESS_RESULT result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    char chunk[512];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) result.out.append(chunk, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Loaded with RTLD_LOCAL, libpython's symbols are not there for the
// extension modules Python loads, unless the library makes them global.
// Unloaded and loaded again, the library works again.
TEST_P(ProcessState, AHostThatLoadsTheLibraryWithDlopenImportsExtensionModules) {
    const fs::path script = tree.script(
        "work/extensions.py",
        "import sys, importlib\n"
        "for name in sys.argv[1:]:\n"
        "    importlib.import_module(name)\n"
        "import ctypes\n"
        "assert ctypes.c_int(7).value == 7\n");
    const bool fresh = std::strcmp(GetParam(), "fresh") == 0;
    const struct {
        const char* modules;
        bool once_per_process;  // cannot start in a second interpreter
    } cases[] = {{"_ctypes _json _decimal _ssl _hashlib _socket", false},
                 {"cryptography.hazmat.bindings._rust", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modules);
        // Under the address sanitizer, LeakSanitizer's scan at exit cannot
        // walk a process that unloaded an instrumented library; the host's
        // leaks are not what this test is about.
        const PROCESS_RESULT result = run_shell("ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" " +
                                                std::string(LYR_TEST_DLOPEN_HOST) + " " +
                                                LYR_TEST_LIBRARY + " " + script.string() + " " +
                                                c.modules);
        if (fresh && c.once_per_process) {
            EXPECT_EQ(result.out.rfind("round 1: true\n", 0), 0u) << result.out;
            continue;
        }
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(result.out, "round 1: true\nround 2: true\n");
    }
}

}  // namespace
