// The host's process state as a call sees it. A call runs with the host's
// process as it is at the moment of the call: its credentials, umask,
// limits, nice value, affinity, no_new_privs, process group, ignored and
// blocked signals, standard input; between calls the library holds none of
// the host's descriptors or directories, and no process of it stays the
// host's child. In the isolated lifetime that is the work of the library's
// machinery; in the resident and fresh lifetimes the script runs in the
// host's own process and most of it follows by itself.
//
// Most cases change process-wide state for good (privileges, limits,
// signals, descriptors), so each one's host is a forked child of the test:
// it does what the host does, calls the library (the fork gives it a worker of
// its own) and says what it saw through a pipe; the test compares.
#include "host/ozk_msg.h"
#include "host/ozk_py.h"
#include "lyr_python_mgr.h"
#include "proc_entries.h"
#include "programmer_tree.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace lyr_test;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

// ---- the forked host ----------------------------------------------------------

/// The host's end of its report pipe, high out of the way of the numbers
/// the library and the cases use.
int report_fd = -1;

std::string type_name(const std::exception& error) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
    std::string text = status == 0 && name ? name : typeid(error).name();
    std::free(name);
    return text;
}

std::string signal_name(int number) {
    const char* abbreviation = sigabbrev_np(number);
    return std::to_string(number) + (abbreviation ? std::string(" (SIG") + abbreviation + ")" : "");
}

/// In the host: writes `text` to the test at once, before what the host's
/// steps return.
void say_now(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = write(report_fd, text.data() + at, text.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
}

/// In the host: closes every descriptor above the standard streams but the
/// report pipe, the library's and whatever the test's own runner left open
/// alike, so that the host holds only what the case gives it.
void close_all_but_the_standard_streams() {
    close_range(3, static_cast<unsigned>(report_fd) - 1, 0);
    close_range(static_cast<unsigned>(report_fd) + 1, ~0U, 0);
}

struct HOST_OPTIONS {
    std::chrono::seconds limit = 60s;
    /// The host leads a process group of its own (for group signals); the
    /// group is killed once the host has ended, so nothing of it lingers.
    bool own_group = true;
};

/// Runs `body` as the host in a forked child and returns what it said, with
/// a last line in brackets when it did not exit with status 0 by itself
/// within the limit.
std::string run_host(const std::function<std::string()>& body, HOST_OPTIONS options = {}) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return "[no pipe]";
    std::fflush(nullptr);
    const pid_t host = fork();
    if (host < 0) return "[no fork]";
    if (host == 0) {
        if (options.own_group) setpgid(0, 0);
        close(ends[0]);
        report_fd = fcntl(ends[1], F_DUPFD_CLOEXEC, 900);
        if (report_fd >= 0)
            close(ends[1]);
        else
            report_fd = ends[1];
        std::string said;
        try {
            said = body();
        } catch (const std::exception& error) {
            said = "[the host threw " + type_name(error) + ": " + error.what() + "]";
        } catch (...) {
            said = "[the host threw something]";
        }
        say_now(said);
        std::fflush(nullptr);
        _exit(0);
    }
    close(ends[1]);
    if (options.own_group) setpgid(host, host);
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    std::string said;
    auto drain = [&] {
        char chunk[4096];
        for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;) said.append(chunk, n);
    };
    const auto deadline = clock_type::now() + options.limit;
    int status = 0;
    bool ended = false;
    while (clock_type::now() < deadline) {
        pollfd waiting{ends[0], POLLIN, 0};
        poll(&waiting, 1, 20);
        drain();
        if (waitpid(host, &status, WNOHANG) == host) {
            ended = true;
            break;
        }
    }
    if (!ended) {
        kill(host, SIGKILL);
        waitpid(host, &status, 0);
    }
    drain();
    close(ends[0]);
    if (options.own_group) killpg(host, SIGKILL);
    if (!ended)
        said += "\n[the host did not end within " + std::to_string(options.limit.count()) + " s]";
    else if (WIFSIGNALED(status))
        said += "\n[the host was ended by signal " + signal_name(WTERMSIG(status)) + "]";
    else if (WEXITSTATUS(status) != 0)
        said += "\n[the host exited with status " + std::to_string(WEXITSTATUS(status)) + "]";
    return said;
}

bool isolated() { return py_lifetime() == PY_LIFETIME::ISOLATED; }

/// The script's `result` after it ran `code` (get_username of the fixture's
/// common-function script), "(failure value)" for a failed call, or the
/// exception the member threw.
std::string call(const std::string& code) {
    try {
        const std::string result = LYR_PYTHON_MGR::get_username(code);
        return result.empty() ? "(failure value)" : result;
    } catch (const MSG_INTERNAL_ERROR_EXCEPTION& error) {
        return std::string("internal error: ") + error.what();
    } catch (const std::exception& error) {
        return "exception " + type_name(error) + ": " + error.what();
    }
}

/// `code` that first makes the file `path` (the sign that the script runs)
/// and then sleeps `seconds`.
std::string started_then_sleeps(const std::string& path, double seconds) {
    return "import time\nopen(" + std::string("'") + path + "', 'w').close()\ntime.sleep(" +
           std::to_string(seconds) + ")\n";
}

bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit) {
    const auto deadline = clock_type::now() + limit;
    while (!fs::exists(path)) {
        if (clock_type::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

/// Sends `signal_number` once `marker` exists, from a thread that blocks the
/// signal itself, so that the calling thread is the one that takes it: to the
/// host's process group, or to the one process whose number the marker holds
/// on a line of its own.
class SIGNAL_AT_MARKER {
public:
    enum class TO { GROUP, PROCESS_IN_MARKER };

    SIGNAL_AT_MARKER(fs::path marker, int signal_number, TO to = TO::GROUP)
        : thread_([this, marker, signal_number, to] {
              sigset_t own;
              sigemptyset(&own);
              sigaddset(&own, signal_number);
              pthread_sigmask(SIG_BLOCK, &own, nullptr);
              while (!done_) {
                  if (fs::exists(marker) && send(marker, signal_number, to)) return;
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    /// After the call: a script that never started is not waited for.
    ~SIGNAL_AT_MARKER() {
        done_ = true;
        thread_.join();
    }

private:
    static bool send(const fs::path& marker, int signal_number, TO to) {
        if (to == TO::GROUP) {
            killpg(getpgrp(), signal_number);
            return true;
        }
        std::ifstream in(marker);
        std::string line;
        // A line without its break may still be being written.
        if (!std::getline(in, line) || in.eof() || line.empty()) return false;
        kill(static_cast<pid_t>(std::stol(line)), signal_number);
        return true;
    }

    std::atomic<bool> done_{false};
    std::thread thread_;
};

std::string rlimit_text(int resource) {
    rlimit limit{};
    getrlimit(resource, &limit);
    auto one = [](rlim_t value) {
        return value == RLIM_INFINITY ? std::string("-1") : std::to_string(value);
    };
    return "(" + one(limit.rlim_cur) + ", " + one(limit.rlim_max) + ")";
}

std::string list_text(const std::vector<long>& items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + std::to_string(items[i]);
    return text + "]";
}

std::vector<long> processors_of_this_thread() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::vector<long> processors;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) processors.push_back(cpu);
    return processors;
}

std::string status_field(const char* path, const std::string& name) {
    std::ifstream status(path);
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0) {
            std::istringstream fields(line.substr(name.size() + 1));
            std::string value;
            fields >> value;
            return value;
        }
    return "<no " + name + ">";
}

// Standard error without the traceback that a call stopped at its time
// limit prints of its threads first (its own test reads it).
std::string without_tracebacks(const std::string& text) {
    std::string kept;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(at, end - at);
        const bool traceback = line.rfind("Current thread 0x", 0) == 0 || line.rfind("Thread 0x", 0) == 0 ||
                               line.rfind("  File \"", 0) == 0 || line == "\n";
        if (!traceback) kept += line;
        at = end;
    }
    return kept;
}

std::string joined(const std::vector<std::string>& lines, const char* separator = "\n") {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? separator : "") + lines[i];
    return text;
}

// A traceback's first line, its first frame's file, and its last two lines
// (the exception, then what the library said); the lines as they are when
// too few to be one.
std::string traceback_outline(const std::vector<std::string>& lines) {
    if (lines.size() < 4) return joined(lines);
    const std::string& frame = lines[1];
    const std::size_t file_end = frame.find("\", ");
    const std::size_t kept = file_end == std::string::npos ? frame.size() : file_end + 3;
    return lines[0] + "\n" + frame.substr(0, kept) + "...\n" + lines[lines.size() - 2] + "\n" +
           lines.back();
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

/// Whether `pid` is gone (or a zombie nobody reaps) within `limit`.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = clock_type::now() + limit;
    for (;;) {
        const char state = process_state(pid);
        if (state == 0 || state == 'Z') return true;
        if (clock_type::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// The common-function script: get_username(code) runs `code` and returns
// str() of the `result` it leaves.
const char* const COMMON_FUNCTION = R"PY(
def get_username(code):
    scope = {'__name__': 'lyr_probe'}
    exec(compile(code, 'probe', 'exec'), scope)
    return str(scope.get('result'))
)PY";

constexpr const char* TIME_LIMIT = "LYR_PYTHON_CALL_TIMEOUT";

std::string time_limit_line(const char* subject, const char* seconds) {
    return std::string("Error: ") + subject + " did not finish within the time limit of " + seconds +
           " seconds (LYR_PYTHON_CALL_TIMEOUT) and was stopped";
}

const char* const GET_USERNAME = "Python function get_username in file lyr_python_common_function";

#define SKIP_UNLESS_ISOLATED(why) \
    if (!isolated()) GTEST_SKIP() << why

class HostState : public ::testing::Test {
protected:
    HostState() { tree.common_function(COMMON_FUNCTION); }

    ProgrammerTree tree;
};

// ---- credentials --------------------------------------------------------------

// A root host that drops to another user between calls: the next call runs
// as that user, and what it makes is that user's.
// The first directory above `file` that a user other than its owner cannot
// search, or nothing.
fs::path first_directory_others_cannot_enter(const fs::path& file) {
    for (fs::path dir = file.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        struct stat status {};
        if (stat(dir.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) return dir;
        if (dir == dir.root_path()) break;
    }
    return {};
}

TEST_F(HostState, ACallRunsWithTheCredentialsTheHostDroppedTo) {
    if (geteuid() != 0) GTEST_SKIP() << "dropping privileges needs root";
    // The new user must reach the build's worker and library: a build below
    // /root (mode 0700, as in a fresh Debian root) cannot serve it.
    const fs::path closed = first_directory_others_cannot_enter(fs::read_symlink("/proc/self/exe"));
    if (!closed.empty()) GTEST_SKIP() << "another user cannot enter " << closed;
    // The new user reads the tree and writes in a directory of its own.
    for (const auto& entry : fs::recursive_directory_iterator(tree.root()))
        fs::permissions(entry.path(),
                        entry.is_directory() ? fs::perms(0755) : fs::perms(0644),
                        fs::perm_options::add);
    fs::permissions(tree.root(), fs::perms(0755), fs::perm_options::add);
    const fs::path made = tree.root() / "drop" / "made_by_call";
    fs::create_directories(made.parent_path());
    fs::permissions(made.parent_path(), fs::perms::all);

    const std::string said = run_host([&] {
        const std::string first = call("import os\nresult = os.geteuid()");
        const gid_t groups[] = {12346, 12347};
        if (setgroups(2, groups) != 0 || setresgid(12345, 12345, 12345) != 0 ||
            setresuid(12345, 12345, 12345) != 0)
            return std::string("could not drop privileges: ") + std::strerror(errno);
        const std::string second =
            call("import os\n"
                 "open('" + made.string() + "', 'w').close()\n"
                 "result = '%d %d %d %d %s' % (os.getuid(), os.geteuid(), os.getgid(), "
                 "os.getegid(), sorted(os.getgroups()))");
        struct stat file {};
        const std::string owner = stat(made.c_str(), &file) == 0
                                      ? std::to_string(file.st_uid) + ":" + std::to_string(file.st_gid)
                                      : "none";
        return "first call as " + first + "\nnext call as " + second + "\nfile owned by " + owner;
    });
    EXPECT_EQ(said,
              "first call as 0\n"
              "next call as 12345 12345 12345 12345 [12346, 12347]\n"
              "file owned by 12345:12345");
}

// ---- state the host changes after its first call ------------------------------

struct STATE_CASE {
    const char* name;
    /// The host's change: "" when made, else why it cannot be made here.
    std::function<std::string()> change;
    /// Python that leaves the script's view of the state in `result`.
    const char* probe;
    /// The host's own view, in the same form.
    std::function<std::string()> host_view;
    bool own_group = true;
};

std::string octal_mode(unsigned mode) {
    std::ostringstream text;
    text << "0o" << std::oct << mode;
    return text.str();
}

const STATE_CASE STATE_CASES[] = {
    {"umask",
     [] {
         umask(027);
         return std::string();
     },
     "import os\n"
     "fd = os.open('umask_probe', os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666)\n"
     "os.close(fd)\n"
     "result = oct(os.stat('umask_probe').st_mode & 0o777)\n"
     "os.unlink('umask_probe')",
     [] {
         const mode_t mask = umask(0);
         umask(mask);
         return octal_mode(0666 & ~mask);
     }},
    {"RLIMIT_NOFILE",
     [] {
         rlimit limit{200, 300};
         return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::string() : std::strerror(errno);
     },
     "import resource\nresult = resource.getrlimit(resource.RLIMIT_NOFILE)",
     [] { return rlimit_text(RLIMIT_NOFILE); }},
    {"RLIMIT_FSIZE",
     [] {
         rlimit limit{1 << 20, 2 << 20};
         return setrlimit(RLIMIT_FSIZE, &limit) == 0 ? std::string() : std::strerror(errno);
     },
     "import resource\nresult = resource.getrlimit(resource.RLIMIT_FSIZE)",
     [] { return rlimit_text(RLIMIT_FSIZE); }},
    {"nice value",
     [] {
         errno = 0;
         const int now = getpriority(PRIO_PROCESS, 0);
         if (now >= 19) return std::string("the nice value is at its highest already");
         return setpriority(PRIO_PROCESS, 0, std::min(19, now + 7)) == 0 ? std::string()
                                                                          : std::strerror(errno);
     },
     "import os\nresult = os.nice(0)",
     [] { return std::to_string(getpriority(PRIO_PROCESS, 0)); }},
    {"CPU affinity",
     [] {
         const std::vector<long> processors = processors_of_this_thread();
         if (processors.size() < 2) return std::string("one processor only: no other affinity");
         cpu_set_t set;
         CPU_ZERO(&set);
         CPU_SET(processors.back(), &set);
         return sched_setaffinity(0, sizeof set, &set) == 0 ? std::string() : std::strerror(errno);
     },
     "import os\nresult = sorted(os.sched_getaffinity(0))",
     [] { return list_text(processors_of_this_thread()); }},
    {"no_new_privs",
     [] {
         return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 ? std::string() : std::strerror(errno);
     },
     "result = [line.split()[1] for line in open('/proc/thread-self/status')\n"
     "          if line.startswith('NoNewPrivs:')][0]",
     [] { return status_field("/proc/thread-self/status", "NoNewPrivs"); }},
    {"process group",
     [] { return setpgid(0, 0) == 0 ? std::string() : std::strerror(errno); },
     "import os\nresult = os.getpgrp()",
     [] { return std::to_string(getpgrp()); },
     /*own_group=*/false},
};

TEST_F(HostState, ACallSeesTheStateTheHostChangedAfterItsFirstCall) {
    for (const STATE_CASE& c : STATE_CASES) {
        SCOPED_TRACE(c.name);
        HOST_OPTIONS options;
        options.own_group = c.own_group;
        const std::string said = run_host(
            [&] {
                const std::string first = call("result = 'first'");
                if (first != "first") return "the first call gave " + first;
                const std::string why = c.change();
                if (!why.empty()) return "cannot change it here: " + why;
                const std::string seen = call(c.probe);
                return "script " + seen + "\nhost " + c.host_view();
            },
            options);
        if (said.rfind("cannot change it here: ", 0) == 0) {
            std::printf("[ NOTE     ] %s: %s\n", c.name, said.c_str());
            continue;
        }
        const std::vector<std::string> lines = split_lines(said);
        ASSERT_EQ(lines.size(), 2u) << said;
        EXPECT_EQ(lines[0].substr(7), lines[1].substr(5)) << said;
    }
}

// ---- signals the host ignores or blocks ---------------------------------------

struct SIGNAL_CASE {
    const char* name;
    int signal_number;
    /// What the host does after its first call, on the calling thread.
    std::function<void()> host;
    /// A Python expression: the script's view of the signal.
    const char* view;
};

const SIGNAL_CASE SIGNAL_CASES[] = {
    {"SIGHUP ignored", SIGHUP, [] { signal(SIGHUP, SIG_IGN); },
     "signal.getsignal(signal.SIGHUP) == signal.SIG_IGN"},
    {"SIGTERM blocked", SIGTERM,
     [] {
         sigset_t set;
         sigemptyset(&set);
         sigaddset(&set, SIGTERM);
         pthread_sigmask(SIG_BLOCK, &set, nullptr);
     },
     "signal.SIGTERM in signal.pthread_sigmask(signal.SIG_BLOCK, [])"},
    {"SIGINT ignored", SIGINT, [] { signal(SIGINT, SIG_IGN); },
     "signal.getsignal(signal.SIGINT) == signal.SIG_IGN"},
};

// The script sees the signal as the host has it, and the signal sent to the
// host's whole process group while the script runs does to the call what it
// does to the host: nothing.
TEST_F(HostState, ASignalTheHostIgnoresOrBlocksIsIgnoredOrBlockedInTheCall) {
    for (const SIGNAL_CASE& c : SIGNAL_CASES) {
        SCOPED_TRACE(c.name);
        const fs::path marker = tree.work() / "signal_marker";
        fs::remove(marker);
        const std::string said = run_host([&] {
            const std::string first = call("result = 'first'");
            if (first != "first") return "the first call gave " + first;
            c.host();
            StderrCapture err;
            std::string seen;
            {
                SIGNAL_AT_MARKER sender(marker, c.signal_number);
                // A resident interpreter's signal.getsignal() keeps the view it
            // read at its start (documented); what the signal does is tested.
            const bool resident = std::getenv("LYR_PYTHON_INTERPRETER") &&
                                  std::string(std::getenv("LYR_PYTHON_INTERPRETER")) == "resident";
            const std::string view = resident && c.signal_number != SIGTERM ? "True" : c.view;
            seen = call(std::string("import signal\nview = ") + view + "\n" +
                            started_then_sleeps(marker.string(), 1) + "result = view");
            }
            return "script saw " + seen + "\nstderr: " + err.text();
        });
        EXPECT_EQ(said, "script saw True\nstderr: ");
    }
}

// Ctrl-C at a terminal: the group's SIGINT interrupts the script as under
// python3 (its traceback, then the failure), the call fails, and the host,
// which leaves SIGINT at its default, goes on calling.
TEST_F(HostState, CtrlCInterruptsTheScriptAndTheHostGoesOn) {
    const fs::path marker = tree.work() / "sigint_marker";
    tree.script(tree.work() / "interrupted.py", started_then_sleeps(marker.string(), 10));
    const std::string said = run_host([&] {
        const std::string first = call("result = 'first'");
        StderrCapture err;
        bool interrupted = true;
        {
            SIGNAL_AT_MARKER sender(marker, SIGINT);
            const char* argv[] = {"interrupted.py"};
            interrupted = !LYR_PYTHON_MGR::run_python_file(1, argv);
        }
        const std::vector<std::string> printed = err.lines();
        const std::string next = call("result = 'next'");
        return "first " + first + "\n" + (interrupted ? "failed" : "succeeded") + "\n" +
               traceback_outline(printed) + "\nnext " + next;
    });
    // Which line the interrupt lands on is the machine's timing (a slow one
    // may still be in the line that made the marker): what it prints is
    // Python's traceback of the script, then the library's line.
    EXPECT_EQ(said,
              "first first\n"
              "failed\n"
              "Traceback (most recent call last):\n"
              "  File \"interrupted.py\", ...\n"
              "KeyboardInterrupt\n"
              "Error (20354): Fail to execute file interrupted.py\n"
              "next next");
}

// A signal sent to a script's process while the script blocks it, as a
// program that takes its signals with sigwait does, waits for the script:
// the library's own thread in that process (the failure-reason listener, up
// while run_python_file runs) blocks every signal sent to the process, so
// the system has no thread to hand it to. Otherwise it would hand it to that
// thread: SIGUSR1's default action would end the process, and SIGINT would
// run Python's handler there, where Python only notes it, so that a Ctrl-C
// did not interrupt a script until its wait ended, or at all.
TEST_F(HostState, ASignalSentToTheScriptsProcessIsNeverTakenByTheLibrarysThread) {
    const fs::path marker = tree.work() / "waiting.pid";
    for (const int signal_number : {SIGUSR1, SIGINT}) {
        SCOPED_TRACE(signal_name(signal_number));
        fs::remove(marker);
        tree.script(tree.work() / "waits.py",
                    "import os, signal, time\n"
                    "wanted = signal.Signals(" + std::to_string(signal_number) + ")\n"
                    "signal.pthread_sigmask(signal.SIG_BLOCK, {wanted})\n"
                    "with open('" + marker.string() + "', 'w') as f:\n"
                    "    f.write('%d\\n' % os.getpid())\n"
                    "deadline = time.monotonic() + 10\n"
                    "while wanted not in signal.sigpending() and time.monotonic() < deadline:\n"
                    "    time.sleep(0.005)\n"
                    "if wanted not in signal.sigpending():\n"
                    "    raise RuntimeError('the signal never waited for the script')\n"
                    "signal.sigwait({wanted})\n");
        const std::string said = run_host([&] {
            StderrCapture err;
            bool succeeded = false;
            {
                SIGNAL_AT_MARKER sender(marker, signal_number, SIGNAL_AT_MARKER::TO::PROCESS_IN_MARKER);
                const char* argv[] = {"waits.py"};
                succeeded = LYR_PYTHON_MGR::run_python_file(1, argv);
            }
            return std::string(succeeded ? "succeeded" : "failed") + "\n" + err.text();
        });
        EXPECT_EQ(said, "succeeded\n");
    }
}

// ---- descriptors and directories ----------------------------------------------

// A host that closes what it did not open and opens descriptors of its own
// (a socket pair, then files) gets the numbers the library had: the library
// neither writes to them nor closes them, and its calls go on working.
TEST_F(HostState, DescriptorsTheHostClosedAndOpenedAgainAreNeverTheLibrarys) {
    for (const bool socket_first : {false, true}) {
        SCOPED_TRACE(socket_first ? "the socket pair first" : "the files first");
        const std::string said = run_host([&] {
            std::vector<std::string> seen{call("result = 'first'")};
            close_all_but_the_standard_streams();
            struct OWN {
                int fd;
                ino_t inode;
                std::string content;  // a file's; a socket's peer has nothing to read
                int peer;
            };
            std::vector<OWN> own;
            auto open_pair = [&own] {
                int pair[2];
                if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return false;
                for (int i = 0; i < 2; ++i) own.push_back({pair[i], 0, "", pair[1 - i]});
                return true;
            };
            if (socket_first && !open_pair()) return std::string("no socket pair");
            for (int i = 0; i < 4; ++i) {
                const std::string path = (tree.work() / ("own_" + std::to_string(i))).string();
                OWN file{open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600), 0,
                         "the host's own file " + std::to_string(i) + "\n", -1};
                if (file.fd < 0 || write(file.fd, file.content.data(), file.content.size()) !=
                                       static_cast<ssize_t>(file.content.size()))
                    return std::string("could not make the host's files");
                own.push_back(file);
            }
            if (!socket_first && !open_pair()) return std::string("no socket pair");
            for (OWN& mine : own) {
                struct stat st {};
                fstat(mine.fd, &st);
                mine.inode = st.st_ino;
            }
            for (const char* word : {"second", "third", "fourth"})
                seen.push_back(call(std::string("result = '") + word + "'"));
            std::string states;
            for (const OWN& mine : own) {
                struct stat st {};
                std::string state = "kept";
                char content[4096];
                if (fcntl(mine.fd, F_GETFD) == -1) {
                    state = "closed";
                } else if (fstat(mine.fd, &st) != 0 || st.st_ino != mine.inode) {
                    state = "another file";
                } else if (mine.peer >= 0) {
                    const ssize_t n = recv(mine.fd, content, sizeof content, MSG_DONTWAIT | MSG_PEEK);
                    if (n >= 0) state = "sent to (" + std::to_string(n) + " bytes)";
                } else {
                    const ssize_t n = pread(mine.fd, content, sizeof content, 0);
                    if (n < 0 || std::string(content, static_cast<std::size_t>(n)) != mine.content)
                        state = "written to (" + std::to_string(n) + " bytes)";
                }
                states += "\n" + std::string(mine.peer >= 0 ? "socket " : "file ") + state + " (fd " +
                          std::to_string(mine.fd) + ")";
            }
            return joined(seen, ", ") + states;
        });
        std::vector<std::string> lines;
        for (const std::string& line : split_lines(said)) lines.push_back(line.substr(0, line.find(" (fd ")));
        const char* const sockets = "socket kept\nsocket kept";
        const char* const files = "file kept\nfile kept\nfile kept\nfile kept";
        EXPECT_EQ(joined(lines), std::string("first, second, third, fourth\n") +
                                     (socket_first ? sockets : files) + "\n" +
                                     (socket_first ? files : sockets))
            << said;
    }
}

// Once the host has put its standard output and error elsewhere and closed
// its pipe, the pipe's reader sees its end: no process of the library holds
// a copy.
TEST_F(HostState, BetweenCallsNoProcessHoldsTheHostsStandardStreams) {
    const std::string said = run_host([&] {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return std::string("no pipe");
        const int saved_err = fcntl(2, F_DUPFD_CLOEXEC, 3);
        dup2(ends[1], 1);
        dup2(ends[1], 2);
        const std::string result = call("import sys\nprint('to stdout', flush=True)\n"
                                        "print('to stderr', file=sys.stderr, flush=True)\n"
                                        "result = 'printed'");
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
        close(ends[1]);
        std::string read_back;
        bool end_seen = false;
        const auto deadline = clock_type::now() + 5s;
        while (!end_seen && clock_type::now() < deadline) {
            pollfd waiting{ends[0], POLLIN, 0};
            if (poll(&waiting, 1, 50) <= 0) continue;
            char chunk[256];
            const ssize_t n = read(ends[0], chunk, sizeof chunk);
            if (n > 0) read_back.append(chunk, n);
            if (n == 0) end_seen = true;
        }
        dup2(saved_err, 2);
        return result + "\n" + read_back + (end_seen ? "end of the pipe" : "no end within 5 s");
    });
    EXPECT_EQ(said, "printed\nto stdout\nto stderr\nend of the pipe");
}

/// Processes other than this one whose current directory lies in `directory`.
std::vector<std::string> processes_in(const fs::path& directory) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (std::stoi(name) == getpid()) continue;
        std::error_code unreadable;
        const fs::path cwd = fs::read_symlink(entry.path() / "cwd", unreadable);
        if (unreadable) continue;
        const std::string text = cwd.string();
        if (text == directory.string() || text.rfind(directory.string() + "/", 0) == 0) {
            std::string comm = read_text(entry.path() / "comm");
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            found.push_back(name + " (" + comm + ")");
        }
    }
    return found;
}

TEST_F(HostState, BetweenCallsNoProcessHoldsTheHostsDirectory) {
    const std::string said = run_host([&] {
        std::string pattern = (fs::temp_directory_path() / "lyr_host_cwd_XXXXXX").string();
        if (!mkdtemp(pattern.data())) return std::string("no temporary directory");
        const fs::path directory = fs::canonical(pattern);
        fs::current_path(directory);
        const std::string result = call("import os\nresult = os.getcwd()");
        fs::current_path("/");
        std::vector<std::string> holders = processes_in(directory);
        const auto deadline = clock_type::now() + 3s;
        while (!holders.empty() && clock_type::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            holders = processes_in(directory);
        }
        std::error_code error;
        fs::remove(directory, error);
        return (result == directory.string() ? std::string("called from it") : "call saw " + result) +
               "\nin it: " + (holders.empty() ? "none" : joined(holders, ", "));
    });
    EXPECT_EQ(said, "called from it\nin it: none");
}

// ---- the host's children ----------------------------------------------------------

TEST_F(HostState, AHostThatWaitsForAllItsChildrenFinishes) {
    HOST_OPTIONS options;
    options.limit = 15s;
    const std::string said = run_host(
        [&] {
            const std::string result = call("result = 'called'");
            while (wait(nullptr) > 0) {
            }
            return result + ", every child waited for";
        },
        options);
    EXPECT_EQ(said, "called, every child waited for");
}

// ---- the time limit -----------------------------------------------------------------

// The limit holds whatever the call's parent does: here the script stops it.
TEST_F(HostState, ATimeLimitHoldsWhenTheCallsParentIsStopped) {
    SKIP_UNLESS_ISOLATED("only the isolated lifetime has a time limit");
    const fs::path parent_file = tree.work() / "stopped_parent";
    HOST_OPTIONS options;
    options.limit = 20s;
    const std::string said = run_host(
        [&] {
            setenv(TIME_LIMIT, "1", 1);
            StderrCapture err;
            const auto start = clock_type::now();
            const std::string result =
                call("import os, signal, time\n"
                     "parent = os.getppid()\n"
                     "if parent == " + std::to_string(getpid()) + ":\n"
                     "    result = 'the call is a child of the host'\n"
                     "else:\n"
                     "    open('" + parent_file.string() + "', 'w').write(str(parent))\n"
                     "    os.kill(parent, signal.SIGSTOP)\n"
                     "    time.sleep(1000)\n");
            const auto took = clock_type::now() - start;
            return result + "\n" + without_tracebacks(err.text()) + (took < 15s ? "within 15 s" : "after 15 s");
        },
        options);
    pid_t parent = 0;
    std::ifstream(parent_file) >> parent;
    if (parent > 0) kill(parent, SIGKILL);
    EXPECT_EQ(said, "(failure value)\n" + time_limit_line(GET_USERNAME, "1") + "\nwithin 15 s");
}

// 4294967.396 seconds are 4294967396 milliseconds, past what 32 bits hold.
TEST_F(HostState, ALimitPastFortyNineDaysIsNotCutShort) {
    SKIP_UNLESS_ISOLATED("only the isolated lifetime has a time limit");
    const std::string said = run_host([&] {
        setenv(TIME_LIMIT, "4294967.396", 1);
        StderrCapture err;
        const std::string result = call("import time\ntime.sleep(0.5)\nresult = 'slept'");
        return result + "\n" + err.text();
    });
    EXPECT_EQ(said, "slept\n");
}

struct LIMIT_TEXT_CASE {
    const char* value;
    bool accepted;
};

// Seconds are decimal digits with an optional fraction; anything else,
// however strtod would read it, names the value.
const LIMIT_TEXT_CASE LIMIT_TEXT_CASES[] = {
    {"2", true},      {"0.5", true},    {"10.0", true},   {"0x10", false}, {"inf", false},
    {"nan", false},   {"1e999", false}, {"1e1", false},   {" 5", false},   {"5 ", false},
    {"10.", false},   {".5", false},    {"+5", false},    {"-1", false},   {"0", false},
    {"0.0", false},   {"5s", false},
};

TEST_F(HostState, ATimeLimitIsDigitsWithAnOptionalFraction) {
    SKIP_UNLESS_ISOLATED("only the isolated lifetime reads the time limit");
    const std::string said = run_host([&] {
        std::vector<std::string> lines;
        for (const LIMIT_TEXT_CASE& c : LIMIT_TEXT_CASES) {
            setenv(TIME_LIMIT, c.value, 1);
            lines.push_back(std::string("'") + c.value + "' " + call("result = 'ran'"));
        }
        return joined(lines);
    });
    std::vector<std::string> expected;
    for (const LIMIT_TEXT_CASE& c : LIMIT_TEXT_CASES)
        expected.push_back(std::string("'") + c.value + "' " +
                           (c.accepted ? std::string("ran")
                                       : std::string("internal error: LYR_PYTHON_CALL_TIMEOUT is ") +
                                             c.value + ": it must be a positive number of seconds"));
    EXPECT_EQ(said, joined(expected));
}

// A call stopped at its limit stops what its script started too: a child
// it waits for and a daemon that left its session.
TEST_F(HostState, ACallStoppedAtItsTimeLimitStopsEverythingItStarted) {
    SKIP_UNLESS_ISOLATED("only the isolated lifetime has a time limit");
    const fs::path pids_file = tree.work() / "started_pids";
    const std::string said = run_host([&] {
        setenv(TIME_LIMIT, "1", 1);
        StderrCapture err;
        const std::string result = call(
            "import os, subprocess, time\n"
            "sleeper = subprocess.Popen(['sleep', '1000'])\n"
            "r, w = os.pipe()\n"
            "first = os.fork()\n"
            "if first == 0:\n"
            "    os.setsid()\n"
            "    if os.fork() == 0:\n"
            "        os.write(w, str(os.getpid()).encode())\n"
            "        time.sleep(1000)\n"
            "    os._exit(0)\n"
            "os.close(w)\n"
            "os.waitpid(first, 0)\n"
            "daemon = int(os.read(r, 32))\n"
            "open('" + pids_file.string() + "', 'w').write('%d %d' % (sleeper.pid, daemon))\n"
            "time.sleep(1000)\n");
        const std::string printed = without_tracebacks(err.text());
        pid_t sleeper = 0, daemon = 0;
        std::ifstream(pids_file) >> sleeper >> daemon;
        if (sleeper <= 0 || daemon <= 0) return result + "\n" + printed + "no pids written";
        const bool sleeper_ended = ends_within(sleeper, 5s);
        const bool daemon_ended = ends_within(daemon, 5s);
        kill(sleeper, SIGKILL);
        kill(daemon, SIGKILL);
        return result + "\n" + printed + "child " + (sleeper_ended ? "ended" : "still runs") +
               ", daemon " + (daemon_ended ? "ended" : "still runs");
    });
    EXPECT_EQ(said, "(failure value)\n" + time_limit_line(GET_USERNAME, "1") +
                        "\nchild ended, daemon ended");
}

// ---- one call's trouble, another call ---------------------------------------------

struct TROUBLE_CASE {
    const char* name;
    /// What the troublesome thread does while the others' calls run.
    std::function<std::string()> trouble;
};

const TROUBLE_CASE TROUBLE_CASES[] = {
    {"a script kills its call's parent",
     [] {
         return call("import os, signal\n"
                     "if os.getppid() != " + std::to_string(getpid()) + ":\n"
                     "    os.kill(os.getppid(), signal.SIGKILL)\n"
                     "result = 'killed its parent'");
     }},
    {"LYR_PYTHON_HOME spelled differently",
     [] {
         setenv("LYR_PYTHON_HOME", "/usr/", 1);
         return call("result = 'called with the new spelling'");
     }},
};

// Four calls run, each held until the troublesome thread is done: as many
// as a host's workers, so that its call shares a worker with one of them.
TEST_F(HostState, OneCallsTroubleEndsNoOtherCall) {
    SKIP_UNLESS_ISOLATED("resident and fresh calls take turns: no call starts while another runs");
    constexpr int RUNNING = 4;
    for (const TROUBLE_CASE& c : TROUBLE_CASES) {
        SCOPED_TRACE(c.name);
        const fs::path release = tree.work() / "release";
        fs::remove(release);
        for (int i = 0; i < RUNNING; ++i) fs::remove(tree.work() / ("running_" + std::to_string(i)));
        const std::string said = run_host([&] {
            setenv("LYR_PYTHON_HOME", "/usr", 1);
            const std::string first = call("result = 'first'");
            if (first != "first") return "the first call gave " + first;
            StderrCapture err;
            std::vector<std::string> results(RUNNING);
            std::vector<std::thread> threads;
            for (int i = 0; i < RUNNING; ++i)
                threads.emplace_back([&, i] {
                    const std::string marker = (tree.work() / ("running_" + std::to_string(i))).string();
                    results[i] = call("import os, time\n"
                                      "open('" + marker + "', 'w').close()\n"
                                      "for _ in range(2000):\n"
                                      "    if os.path.exists('" + release.string() + "'):\n"
                                      "        break\n"
                                      "    time.sleep(0.01)\n"
                                      "result = 'call " + std::to_string(i) + " returned'");
                });
            bool all_running = true;
            for (int i = 0; i < RUNNING; ++i)
                all_running = wait_for_file(tree.work() / ("running_" + std::to_string(i)), 30s) &&
                              all_running;
            const std::string troublesome = all_running ? c.trouble() : "not all calls ran";
            std::ofstream(release).close();
            for (std::thread& thread : threads) thread.join();
            return joined(results) + "\n--\ntroublesome call: " + troublesome + "\n" + err.text();
        });
        EXPECT_EQ(said.substr(0, said.find("\n--\n")),
                  "call 0 returned\ncall 1 returned\ncall 2 returned\ncall 3 returned")
            << said;
    }
}

// ---- descriptor limits ------------------------------------------------------------

TEST_F(HostState, CallsWorkUnderADescriptorLimitOfSixteen) {
    const std::string said = run_host([&] {
        // Sixteen for a host that holds its standard streams alone: a test
        // runner's stray descriptors would otherwise take the room.
        close_all_but_the_standard_streams();
        rlimit limit{16, 16};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit failed");
        StderrCapture err;
        const std::string one = call("result = 'one'");
        const std::string two = call("result = 'two'");
        return one + ", " + two + "\n" + err.text();
    });
    EXPECT_EQ(said, "one, two\n");
}

// A host whose first call finds standard error closed has calls that work
// all the same.
TEST_F(HostState, CallsWorkWhenTheFirstFindsStandardErrorClosed) {
    const std::string said = run_host([&] {
        close(2);
        const std::string one = call("result = 'one'");
        const std::string two = call("result = 'two'");
        return one + ", " + two + "\n";
    });
    EXPECT_EQ(said, "one, two\n");
}

// A standard stream whose descriptor the host lacks at a call is None in
// the script, as in an interpreter started then, and one the host has again
// is the script's to use, whenever it was closed. The resident interpreter
// keeps the streams it started with, whatever the host does after.
TEST_F(HostState, AStandardStreamIsNoneExactlyWhileTheHostLacksItsDescriptor) {
    if (py_lifetime() == PY_LIFETIME::RESIDENT) GTEST_SKIP() << "the streams are the interpreter's start ones";
    enum WHEN { CLOSED_BEFORE_THE_FIRST_CALL, CLOSED_BETWEEN_CALLS, OPENED_AGAIN_BETWEEN_CALLS };
    const char* const streams[] = {"stdin", "stdout", "stderr"};
    const std::string sees =
        "import sys\n"
        "stream, original = getattr(sys, NAME), getattr(sys, '__' + NAME + '__')\n"
        "result = 'None' if stream is None and original is None else 'a stream'\n"
        "if NAME == 'stdin':\n"
        "    try: result += ', read ' + input()\n"
        "    except (RuntimeError, OSError, EOFError) as error: result += ', ' + type(error).__name__\n"
        "elif stream is not None:\n"
        "    print('written', file=stream, flush=True)\n";
    for (const WHEN when : {CLOSED_BEFORE_THE_FIRST_CALL, CLOSED_BETWEEN_CALLS, OPENED_AGAIN_BETWEEN_CALLS}) {
        for (int fd = 0; fd < 3; ++fd) {
            const std::string name = streams[fd];
            SCOPED_TRACE(name + (when == CLOSED_BEFORE_THE_FIRST_CALL ? " closed before the first call"
                                 : when == CLOSED_BETWEEN_CALLS       ? " closed between calls"
                                                                      : " opened again between calls"));
            const std::string file = (tree.work() / ("stream_" + name)).string();
            const std::string code = "NAME = '" + name + "'\n" + sees;
            const std::string said = run_host([&] {
                if (when != CLOSED_BETWEEN_CALLS) close(fd);
                std::string first = call("result = 'first'");
                if (when == CLOSED_BETWEEN_CALLS) close(fd);
                if (when == OPENED_AGAIN_BETWEEN_CALLS) {
                    const int own = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
                    if (own < 0) return std::string("no file");
                    // Standard input has a line to read; the others get what is written.
                    if (fd == 0 && (write(own, "line\n", 5) != 5 || lseek(own, 0, SEEK_SET) != 0))
                        return std::string("no line");
                    if (own != fd && (dup2(own, fd) != fd || close(own) != 0)) return std::string("no dup2");
                }
                return first + ", " + call(code);
            });
            if (when == OPENED_AGAIN_BETWEEN_CALLS) {
                EXPECT_EQ(said, fd == 0 ? "first, a stream, read line" : "first, a stream");
                EXPECT_EQ(read_text(file), fd == 0 ? "line\n" : "written\n");
            } else {
                EXPECT_EQ(said, fd == 0 ? "first, None, RuntimeError" : "first, None");
            }
        }
    }
}

// Out of descriptors, a call may fail, but only with the library's internal
// error: never with an exception of its machinery.
TEST_F(HostState, RunningOutOfDescriptorsIsOnlyEverAnInternalError) {
    const std::string said = run_host([&] {
        rlimit limit{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit failed");
        constexpr int THREADS = 8, CALLS = 20;
        std::mutex mutex;
        std::map<std::string, int> outcomes;
        std::atomic<int> waiting{THREADS};
        StderrCapture err;
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&] {
                --waiting;
                while (waiting > 0) std::this_thread::yield();
                for (int i = 0; i < CALLS; ++i) {
                    std::string outcome;
                    try {
                        outcome = LYR_PYTHON_MGR::get_username("result = 'ok'");
                        if (outcome.empty()) outcome = "failure value";
                    } catch (const MSG_INTERNAL_ERROR_EXCEPTION&) {
                        outcome = "internal error";
                    } catch (const std::exception& error) {
                        outcome = "exception " + type_name(error) + ": " + error.what();
                    }
                    std::lock_guard<std::mutex> lock(mutex);
                    // Said at once, so that a host that hangs later still tells.
                    if (++outcomes[outcome] == 1 && outcome != "ok" && outcome != "internal error")
                        say_now("seen: " + outcome + "\n");
                }
            });
        for (std::thread& thread : threads) thread.join();
        err.text();
        std::string text;
        for (const auto& outcome : outcomes)
            if (outcome.first != "ok" && outcome.first != "internal error")
                text += outcome.first + " x" + std::to_string(outcome.second) + "\n";
        return text.empty() ? std::string("only successes and internal errors") : text;
    });
    EXPECT_EQ(said, "only successes and internal errors");
}

// ---- standard input -------------------------------------------------------------

// Standard input as a pipe, a socket or a file: each call reads only its
// line, whichever lifetime holds Python's buffer between calls.
TEST_F(HostState, SuccessiveCallsReadStandardInputInTurn) {
    enum class SOURCE { PIPE, SOCKET, FILE };
    const std::pair<SOURCE, const char*> sources[] = {
        {SOURCE::PIPE, "pipe"}, {SOURCE::SOCKET, "socket"}, {SOURCE::FILE, "file"}};
    const std::string lines = "alpha\nbeta\ngamma\n";
    for (const auto& [source, name] : sources) {
        const std::string said = run_host([&] {
            int ends[2] = {-1, -1};
            if (source == SOURCE::PIPE && pipe(ends) != 0) return std::string("no pipe");
            if (source == SOURCE::SOCKET && socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
                return std::string("no socket");
            if (source == SOURCE::FILE) {
                FILE* file = std::tmpfile();
                if (!file || std::fputs(lines.c_str(), file) < 0 || std::fflush(file) != 0)
                    return std::string("no file");
                ends[0] = dup(fileno(file));
                std::fclose(file);
                lseek(ends[0], 0, SEEK_SET);
            } else if (write(ends[1], lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) {
                return std::string("could not fill the ") + name;
            }
            if (ends[1] >= 0) close(ends[1]);
            dup2(ends[0], 0);
            close(ends[0]);
            StderrCapture err;
            std::vector<std::string> read;
            for (int i = 0; i < 3; ++i) read.push_back(call("result = input()"));
            const std::string printed = err.text();
            return joined(read, " ") +
                   (printed.find("EOFError") != std::string::npos ? "\nEOFError" : "");
        });
        EXPECT_EQ(said, "alpha beta gamma") << name;
    }
}

// ---- the environment --------------------------------------------------------------

TEST_F(HostState, CallsWorkWithThreeMegabytesOfEnvironment) {
    const std::string said = run_host([&] {
        for (int i = 0; i < 3000; ++i) {
            const std::string name = "LYR_TEST_BULK_" + std::to_string(i);
            setenv(name.c_str(), std::string(1024, static_cast<char>('a' + i % 26)).c_str(), 1);
        }
        std::vector<std::string> seen;
        for (int i = 0; i < 2; ++i)
            seen.push_back(call("import os\n"
                                "bulk = [n for n in os.environ if n.startswith('LYR_TEST_BULK_')]\n"
                                "result = '%d variables, LYR_TEST_BULK_1234 of %d' % "
                                "(len(bulk), len(os.environ['LYR_TEST_BULK_1234']))"));
        return joined(seen);
    });
    EXPECT_EQ(said, "3000 variables, LYR_TEST_BULK_1234 of 1024\n"
                    "3000 variables, LYR_TEST_BULK_1234 of 1024");
}

// ---- what a script does to its own process -------------------------------------------

TEST_F(HostState, AScriptThatClosesItsDescriptorsStillReturnsItsValue) {
    SKIP_UNLESS_ISOLATED("in the host's own process the script would close the host's descriptors");
    const std::string said = run_host([&] {
        StderrCapture err;
        const std::string closed = call("import os\nos.closerange(3, 4096)\nresult = 'closed'");
        const std::string next = call("result = 'next'");
        return closed + ", " + next + "\n" + err.text();
    });
    EXPECT_EQ(said, "closed, next\n");
}

// ---- where a crash or a hang was ------------------------------------------------------

/// Whether each of `pieces` is in `text`, one after the other.
std::string in_order(const std::string& text, const std::vector<std::string>& pieces) {
    std::size_t at = 0;
    for (const std::string& piece : pieces) {
        const std::size_t found = text.find(piece, at);
        if (found == std::string::npos) return "missing, in order: " + piece;
        at = found + piece.size();
    }
    return "all in order";
}

TEST_F(HostState, ACrashPrintsWhereTheScriptWasBeforeItsLine) {
    SKIP_UNLESS_ISOLATED("a crash in the host's own process ends the host");
    std::ofstream("crash.py") << "import ctypes\n\nctypes.string_at(0)\n";
    const std::string said = run_host([&] {
        StderrCapture err;
        const char* argv[] = {"crash.py"};
        const bool ok = LYR_PYTHON_MGR::run_python_file(1, argv);
        return std::string(ok ? "true" : "false") + "\n" + err.text();
    });
    const std::string line = "Error: Python file crash.py was ended by signal 11 (SIGSEGV, "
                             "Segmentation fault) before it returned; the call failed\n";
    EXPECT_EQ(in_order(said, {"false\n", "Fatal Python error: Segmentation fault",
                              "(most recent call first):", "crash.py\", line 3", line}),
              "all in order")
        << said;
    EXPECT_EQ(said.substr(said.size() - std::min(said.size(), line.size())), line) << said;
}

TEST_F(HostState, AHangStoppedAtItsTimeLimitPrintsWhereEachThreadWas) {
    SKIP_UNLESS_ISOLATED("only the isolated lifetime has a time limit");
    std::ofstream("hang.py") << "import threading, time\n"
                                "def wait_in_thread():\n"
                                "    time.sleep(60)\n"
                                "threading.Thread(target=wait_in_thread, daemon=True).start()\n"
                                "time.sleep(60)\n";
    const std::string said = run_host([&] {
        setenv(TIME_LIMIT, "1", 1);
        StderrCapture err;
        const char* argv[] = {"hang.py"};
        const bool ok = LYR_PYTHON_MGR::run_python_file(1, argv);
        return std::string(ok ? "true" : "false") + "\n" + err.text();
    });
    const std::string line = time_limit_line("Python file hang.py", "1") + "\n";
    EXPECT_EQ(in_order(said, {"false\n", "(most recent call first):"}), "all in order") << said;
    EXPECT_EQ(in_order(said, {"hang.py\", line 3 in wait_in_thread", line}), "all in order") << said;
    EXPECT_EQ(in_order(said, {"hang.py\", line 5 in <module>", line}), "all in order") << said;
    EXPECT_EQ(said.substr(said.size() - std::min(said.size(), line.size())), line) << said;
}

}  // namespace
