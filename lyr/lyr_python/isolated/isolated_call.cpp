// The isolated lifetime: every call runs in a process of its own.
//
// Why: in the host's own process a script can change anything the next call
// or the host relies on (signals, environment, builtins, modules, threads),
// an extension that cannot be initialized twice breaks a fresh start, and a
// crash or a hang ends or blocks the tool. A process per call seals all of
// it; forking it from an interpreter that is already up keeps it fast.
//
// Design:
//  - The worker, lyr-python-worker (installed in PREFIX/libexec/lyr_python,
//    found from this library's real path), is started with posix_spawn at
//    the first isolated call (never a fork of a host that may run threads).
//    Its first process forks the worker proper and ends at once, so the
//    worker is no child of the host's for long. Its first frame brings the
//    library's build (the two must be of one build) and the host's
//    environment, whatever its size. It starts the interpreter once,
//    through the host layer's own start-up in the resident lifetime (same
//    configuration, same sys.executable), warms the imports every call
//    needs, lets go of the host's directory and standard streams, and keeps
//    two spare children forked ahead of time (PyOS_BeforeFork / AfterFork
//    around fork, GIL held; the worker runs one thread). A waiting spare
//    runs a call's own steps without a script, so it has copied the pages
//    every call writes before a call needs it. The worker never runs a
//    script. Calls of several host threads at once use up to four workers,
//    each started when that many calls first run at once.
//  - A call reads the host's process state on the calling thread
//    (process_state.h). A worker whose credentials are not the host's of
//    the moment, or that was started with another LYR_PYTHON_HOME, is
//    retired and a new one started from the host as it is now; so is one
//    whose control socket the host closed or reused (its descriptor is then
//    the host's, and is left alone). A retired worker serves the calls it
//    has running and then ends.
//  - A call asks the worker for a child (under a lock held only for that
//    exchange), and gets a spare child's call socket, its pidfd and a
//    status socket on which the worker, the child's parent, later writes
//    how it ended; the worker then forks another spare. The host talks to
//    its child directly, so calls of several host threads run at the same
//    time.
//  - The host sends its process state, its descriptors 0-2, its current
//    directory, its environment as it is now, and the operation with its
//    arguments (operation_codec.cpp). The child takes on the state (or says
//    it cannot, and the call goes to a new worker), then runs the same
//    public member in its own process, resident, with a report that relays
//    each posted message and waits for the host to post it to its active
//    report on the calling thread, so messages and what the child writes on
//    descriptor 2 keep their order. An internal error crosses as its texts
//    and is thrown here again. After the member the child runs the call's
//    exit functions and waits for its non-daemon threads, as a shut-down
//    would, then answers.
//  - A child that ends without answering (crash, os._exit, abort, the
//    kernel's kill) gives one line and the neutral value; Python's own
//    report of a crash comes before it. A call that overruns
//    LYR_PYTHON_CALL_TIMEOUT has its threads' tracebacks printed, then it
//    and everything it started are killed from here, whatever the script
//    did to its worker. A worker that does not hand out a child within
//    REPLY_LIMIT is killed and replaced. A forked host forgets the worker
//    it inherited; exit or unload closes the control socket.
//  - During an isolated call a host that leaves SIGINT at its default does
//    not die of a Ctrl-C: the child, in the host's process group, gets it
//    and the script raises KeyboardInterrupt, as it would in the host.
//  - Every failure of this machinery reaches the caller as an internal
//    error, never as another exception.
//  - Byte blocks above a few kilobytes cross in sealed memory files; a root
//    key crosses only in socket frames, whose buffers are wiped.
#include "host/ozk_fd.h"
#include "isolated/isolated_call.h"

#include "reporting/internal_error.h"
#include "host/lyr_common.h"
#include "host/ozk_msg.h"
#include "host/ozk_py.h"
#include "isolated/process_state.h"
#include "isolated/process_tree.h"
#include "isolated/protocol.h"

#include <cerrno>
#include <chrono>
#include <atomic>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#ifndef LYR_PYTHON_LIBEXEC_FROM_LIBDIR
#  define LYR_PYTHON_LIBEXEC_FROM_LIBDIR "../libexec"
#endif

namespace lyr_python::isolated {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* WORKER_NAME = "lyr-python-worker";
constexpr int START_LIMIT_MS = 60000;
/// A worker that does not hand out a child within this time is taken for hung.
constexpr int REPLY_LIMIT_MS = 5000;
constexpr int STATUS_LIMIT_MS = 10000;
constexpr int EXIT_LIMIT_MS = 2000;
/// How long a child stopped at its time limit has to print its tracebacks.
constexpr int TRACEBACK_GRACE_MS = 200;
/// The longest single wait; a longer time limit is waited for in turns.
constexpr long long LONGEST_WAIT_MS = 60 * 60 * 1000;
constexpr std::size_t WORKER_VARIABLE_LIMIT = 32 * 1024;

[[noreturn]] void could_not_start(const std::string& why) {
    const std::string text = "Python worker process could not start: " + why;
    raise_internal_error(text.c_str(), __LINE__);
}

[[noreturn]] void call_machinery_failed(const std::string& why) {
    const std::string text = "Python call process failed: " + why;
    raise_internal_error(text.c_str(), __LINE__);
}

std::string signal_description(int number) {
    std::string text = "signal " + std::to_string(number);
    const char* abbreviation = sigabbrev_np(number);
    const char* description = strsignal(number);
    if (abbreviation) {
        text += std::string(" (SIG") + abbreviation;
        if (description) text += std::string(", ") + description;
        text += ")";
    }
    return text;
}

// "was ended by signal 11 (SIGSEGV, Segmentation fault)", "exited with status 3".
std::string how_it_ended(int wait_status) {
    if (WIFSIGNALED(wait_status))
        return "was ended by " + signal_description(WTERMSIG(wait_status));
    if (WIFEXITED(wait_status))
        return "exited with status " + std::to_string(WEXITSTATUS(wait_status));
    return "ended (wait status " + std::to_string(wait_status) + ")";
}

// Waits up to `limit_ms` for `pid` to end, then kills it; reaps it either
// way. A host that ignores SIGCHLD has it reaped already (ECHILD).
int reap(pid_t pid, int limit_ms) {
    int status = 0;
    const auto deadline = steady_clock::now() + milliseconds(limit_ms);
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return 0;
        if (steady_clock::now() >= deadline) break;
        usleep(1000);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The file this code was loaded from, absolute: the mapping that holds this
// function. dladdr names the main program as it was started (a relative
// path that a changed current directory breaks), the maps never do.
std::string own_file() {
    const auto address = reinterpret_cast<std::uintptr_t>(&own_file);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long start = 0, end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) != 2) continue;
        if (address < start || address >= end) continue;
        const std::size_t slash = line.find('/');
        if (slash != std::string::npos) return line.substr(slash);
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&own_file), &info) != 0 && info.dli_fname) {
        char resolved[PATH_MAX];
        if (realpath(info.dli_fname, resolved)) return resolved;
    }
    return "./lyr_python";
}

std::string worker_path() {
    std::string directory = own_file();
    directory.erase(directory.rfind('/'));
    // Installed: the library in LIBDIR, the worker in LIBEXECDIR. Build tree:
    // the worker in libexec/lyr_python below the library's directory.
    const std::string installed =
        directory + "/" LYR_PYTHON_LIBEXEC_FROM_LIBDIR "/lyr_python/" + WORKER_NAME;
    const std::string build_tree = directory + "/libexec/lyr_python/" + WORKER_NAME;
    if (access(installed.c_str(), X_OK) != 0 && access(build_tree.c_str(), X_OK) == 0)
        return build_tree;
    return installed;
}

std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

std::vector<std::string> environment_now() {
    std::vector<std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry) variables.emplace_back(*entry);
    return variables;
}

struct CHILD_LEASE {
    pid_t pid = 0;
    UNIQUE_FD call;
    UNIQUE_FD status;
    UNIQUE_FD pidfd;
    pid_t worker = 0;
    // What the status socket said: how the child ended, or that the worker
    // went away (the child may live on and answer all the same).
    std::optional<int> wait_status;
    bool worker_gone = false;
};

class SPAWN_SETTINGS {
public:
    SPAWN_SETTINGS() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
    }
    ~SPAWN_SETTINGS() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SPAWN_SETTINGS(const SPAWN_SETTINGS&) = delete;
    SPAWN_SETTINGS& operator=(const SPAWN_SETTINGS&) = delete;
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// What the worker's program starts with: the host's environment where it
// fits, with symbols bound at start-up (once in the worker, instead of on
// first use in every child) and large blocks in huge pages where the system
// offers them on request. The worker takes the host's environment whole from
// its first frame, so no script sees either variable. `small` keeps only
// what a program's start reads, for an environment too large to start with.
class WORKER_ENVIRONMENT {
public:
    explicit WORKER_ENVIRONMENT(bool small) {
        for (char** entry = environ; entry && *entry; ++entry) {
            if (std::strncmp(*entry, "LD_BIND_NOW=", 12) == 0 ||
                std::strlen(*entry) >= WORKER_VARIABLE_LIMIT)
                continue;
            if (std::strncmp(*entry, "GLIBC_TUNABLES=", 15) == 0) {
                tunables_ = std::string(*entry) + ":glibc.malloc.hugetlb=1";
                continue;
            }
            if (small && !read_at_start(*entry)) continue;
            entries_.push_back(*entry);
        }
        entries_.push_back(bind_now_);
        entries_.push_back(tunables_.data());
        entries_.push_back(nullptr);
    }
    char** get() { return entries_.data(); }

private:
    // The dynamic loader's and the sanitizers' variables.
    static bool read_at_start(const char* entry) {
        const char* equals = std::strchr(entry, '=');
        const std::string name(entry, equals ? equals : entry + std::strlen(entry));
        const auto ends_with = [&](const char* tail) {
            const std::size_t length = std::strlen(tail);
            return name.size() >= length && name.compare(name.size() - length, length, tail) == 0;
        };
        return name.rfind("LD_", 0) == 0 || name.rfind("MALLOC_", 0) == 0 || ends_with("SAN_OPTIONS");
    }

    std::vector<char*> entries_;
    std::string tunables_ = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1";
    char bind_now_[14] = "LD_BIND_NOW=1";
};

// One worker of this process, and the lock that its control socket's
// request and reply take.
class WORKER_SLOT {
public:
    ~WORKER_SLOT() {
        std::lock_guard<std::mutex> lock(mutex_);
        retire();
    }

    /// A child of a worker that runs as the host does now; `replace` first
    /// retires the worker of `refused_by` (its child could not take on the
    /// host's state).
    CHILD_LEASE lease_child(const CREDENTIALS& credentials, pid_t refused_by = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pid_ && !control_is_ours()) forget();
        // The interpreter's home is read at start-up only: a changed
        // LYR_PYTHON_HOME needs a new worker, as changed credentials do.
        if (pid_ && (credentials != credentials_ || environment_value("LYR_PYTHON_HOME") != home_ ||
                     pid_ == refused_by))
            retire();
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!pid_) start(credentials);
            std::optional<CHILD_LEASE> lease = request_child();
            if (lease) return std::move(*lease);
            retire();
        }
        could_not_start("the worker ended twice without handing out a process for the call");
    }

    int pid() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pid_;
    }

    void lock_for_fork() { mutex_.lock(); }
    void unlock_after_fork() { mutex_.unlock(); }
    // The child of a forking host is not the worker's client: it closes its
    // copy of the connection and starts a worker of its own when it calls.
    void forget_in_forked_child() {
        control_.reset();
        pid_ = 0;
        mutex_.unlock();
    }

private:
    // A host may close descriptors it did not open and reuse the numbers:
    // the control socket is still ours only while it is the same socket.
    bool control_is_ours() const {
        struct stat now {};
        return fstat(control_.get(), &now) == 0 && now.st_dev == control_device_ &&
               now.st_ino == control_inode_;
    }

    // The descriptor is the host's now; the worker saw its socket close.
    void forget() {
        control_.release();
        pid_ = 0;
    }

    std::optional<CHILD_LEASE> request_child() {
        WIRE_WRITER request;
        request.u8(REQUEST_CHILD);
        if (!send_frame(control_.get(), request)) return std::nullopt;
        WIRE_READER reply;
        const RECEIVE received = receive_frame(control_.get(), reply, REPLY_LIMIT_MS);
        if (received == RECEIVE::TIMEOUT) kill(pid_, SIGKILL);
        if (received != RECEIVE::FRAME) return std::nullopt;
        const std::uint8_t kind = reply.u8();
        if (kind == NO_CHILD) {
            const std::string why = reply.text();
            call_machinery_failed("the worker could not start a process for the call: " + why);
        }
        if (kind != CHILD) return std::nullopt;
        CHILD_LEASE lease;
        lease.pid = static_cast<pid_t>(reply.u32());
        lease.call = reply.descriptor();
        lease.status = reply.descriptor();
        lease.pidfd = reply.descriptor();
        lease.worker = pid_;
        return lease;
    }

    static pid_t spawn_worker(const std::string& path, int worker_end) {
        SPAWN_SETTINGS settings;
        posix_spawn_file_actions_adddup2(&settings.actions_, worker_end, WORKER_CONTROL_FD);
        posix_spawn_file_actions_addopen(&settings.actions_, 0, "/dev/null", O_RDONLY, 0);
        sigset_t signals;
        sigemptyset(&signals);
        posix_spawnattr_setsigmask(&settings.attributes_, &signals);
        sigfillset(&signals);
        posix_spawnattr_setsigdefault(&settings.attributes_, &signals);
        posix_spawnattr_setflags(&settings.attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
        pid_t pid = 0;
        int error = E2BIG;
        for (bool small : {false, true}) {
            WORKER_ENVIRONMENT environment(small);
            error = posix_spawn(&pid, path.c_str(), &settings.actions_, &settings.attributes_, argv,
                                environment.get());
            if (error != E2BIG) break;
        }
        if (error != 0) could_not_start(path + ": " + std::strerror(error));
        return pid;
    }

    void start(const CREDENTIALS& credentials) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            could_not_start(std::string("socketpair: ") + std::strerror(errno));
        UNIQUE_FD host_end(ozk_fd::off_standard_streams(ends[0]));
        UNIQUE_FD worker_end(ozk_fd::off_standard_streams(ends[1]));
        // dup2 onto itself would leave close-on-exec set.
        if (worker_end.get() == WORKER_CONTROL_FD)
            worker_end = UNIQUE_FD(fcntl(worker_end.get(), F_DUPFD_CLOEXEC, WORKER_CONTROL_FD + 1));
        if (!host_end || !worker_end) could_not_start(std::string("socketpair: ") + std::strerror(errno));

        const std::string path = worker_path();
        const pid_t first = spawn_worker(path, worker_end.get());
        worker_end.reset();
        // The program's first process ends as soon as it has forked the worker.
        const int first_status = reap(first, START_LIMIT_MS);
        if (WIFEXITED(first_status) && WEXITSTATUS(first_status) != 0)
            could_not_start(path + " " + how_it_ended(first_status));

        WIRE_WRITER start;
        start.u8(START);
        start.text(LYR_PYTHON_BUILD_ID);
        start.texts(environment_now());
        if (!send_frame(host_end.get(), start)) could_not_start(path + " ended before it started");

        WIRE_READER ready;
        const RECEIVE received = receive_frame(host_end.get(), ready, START_LIMIT_MS);
        if (received == RECEIVE::TIMEOUT)
            could_not_start("it was not ready within " + std::to_string(START_LIMIT_MS / 1000) +
                            " seconds");
        if (received == RECEIVE::END) could_not_start(path + " ended before it was ready");
        const std::uint8_t kind = ready.u8();
        if (kind == WORKER_FAILED) {
            // The interpreter's own start-up failure, with its usual text.
            const std::string text = ready.text();
            raise_internal_error(text.c_str(), __LINE__);
        }
        if (kind != WORKER_READY) could_not_start("it sent an unknown greeting");
        const std::string build = ready.text();
        if (build != LYR_PYTHON_BUILD_ID)
            could_not_start(path + " is of build " + build + " and the library of build " +
                            LYR_PYTHON_BUILD_ID);
        pid_ = static_cast<pid_t>(ready.u32());
        control_ = std::move(host_end);
        struct stat own {};
        fstat(control_.get(), &own);
        control_device_ = own.st_dev;
        control_inode_ = own.st_ino;
        credentials_ = credentials;
        home_ = environment_value("LYR_PYTHON_HOME");
    }

    // Closing the control socket retires the worker: it finishes the calls
    // it has running, then ends.
    void retire() {
        if (!pid_) return;
        control_.reset();
        pid_ = 0;
    }

    std::mutex mutex_;
    pid_t pid_ = 0;
    UNIQUE_FD control_;
    dev_t control_device_ = 0;
    ino_t control_inode_ = 0;
    CREDENTIALS credentials_;
    std::optional<std::string> home_;
};

// A worker forks its children one after the other; calls of several host
// threads at once spread over a few workers. Each call takes the worker with
// the fewest calls running (the first among equals), so a host that calls
// from one thread uses one worker, and eight threads spread evenly. (Choosing
// by how many calls ran when a call started sent nearly every call of a busy
// host to the same worker: with eight threads calling, seven others run
// whenever one starts.)
class WORKERS {
public:
    static constexpr std::size_t COUNT = 4;

    static WORKERS& instance() {
        static WORKERS workers;
        return workers;
    }

    /// Counts a call as running on its worker from construction to
    /// destruction.
    class RUNNING_CALL {
    public:
        RUNNING_CALL() : index_(instance().take_least_busy()) {}
        ~RUNNING_CALL() { --instance().running_[index_]; }
        RUNNING_CALL(const RUNNING_CALL&) = delete;
        RUNNING_CALL& operator=(const RUNNING_CALL&) = delete;
        CHILD_LEASE lease_child(const CREDENTIALS& credentials, pid_t refused_by = 0) {
            return instance().slots_[index_].lease_child(credentials, refused_by);
        }

    private:
        std::size_t index_;
    };

    int first_pid() { return slots_[0].pid(); }

private:
    WORKERS() {
        pthread_atfork(
            [] {
                for (WORKER_SLOT& slot : instance().slots_) slot.lock_for_fork();
            },
            [] {
                for (WORKER_SLOT& slot : instance().slots_) slot.unlock_after_fork();
            },
            [] {
                for (WORKER_SLOT& slot : instance().slots_) slot.forget_in_forked_child();
                for (auto& running : instance().running_) running = 0;
            });
    }

    std::size_t take_least_busy() {
        std::lock_guard<std::mutex> lock(choosing_);
        std::size_t best = 0;
        for (std::size_t i = 1; i < COUNT; ++i)
            if (running_[i] < running_[best]) best = i;
        ++running_[best];
        return best;
    }

    std::mutex choosing_;
    std::atomic<std::size_t> running_[COUNT] = {};
    WORKER_SLOT slots_[COUNT];
};

// LYR_PYTHON_CALL_TIMEOUT: digits, then maybe a point and more digits;
// nothing else (no sign, exponent, hexadecimal or space), above 0 and at
// most MAXIMUM_TIMEOUT_S.
constexpr double MAXIMUM_TIMEOUT_S = 4294967295.0;

bool plain_decimal(const char* text) {
    const char* at = text;
    while (*at >= '0' && *at <= '9') ++at;
    if (at == text) return false;
    if (*at == '.') {
        const char* fraction = ++at;
        while (*at >= '0' && *at <= '9') ++at;
        if (at == fraction) return false;
    }
    return *at == '\0';
}

std::optional<double> call_timeout(std::string& text) {
    const char* value = std::getenv("LYR_PYTHON_CALL_TIMEOUT");
    if (!value || !*value) return std::nullopt;
    const double seconds = plain_decimal(value) ? std::strtod(value, nullptr) : 0;
    if (!(seconds > 0) || seconds > MAXIMUM_TIMEOUT_S)
        raise_internal_error("LYR_PYTHON_CALL_TIMEOUT is %s: it must be a positive number of seconds",
                             value, __LINE__);
    text = value;
    return seconds;
}

// "Python function F in file S", "Python file S", "Python statement".
std::string subject(const CALL_NAMES& names) {
    if (!names.function.empty())
        return "Python function " + names.function + " in file " + names.script;
    if (!names.script.empty()) return "Python file " + names.script;
    return "Python statement";
}

void write_call(WIRE_WRITER& frame, const HOST_CALL& call, const PROCESS_STATE& state, bool time_limited) {
    frame.u8(CALL);
    frame.u32(static_cast<std::uint32_t>(call.operation));
    write_process_state(frame, state);
    frame.boolean(time_limited);
    std::uint8_t present = 0;
    const std::uint8_t flags[] = {HAS_STDIN, HAS_STDOUT, HAS_STDERR};
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) != -1) present |= flags[fd];
    UNIQUE_FD directory(ozk_fd::off_standard_streams(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)));
    if (!directory && (errno == EMFILE || errno == ENFILE))
        call_machinery_failed(std::string("open: ") + std::strerror(errno));
    if (directory) present |= HAS_CWD;
    frame.u8(present);
    for (int fd = 0; fd < 3; ++fd)
        if (present & flags[fd]) frame.lend_descriptor(fd);
    if (directory) frame.give_descriptor(std::move(directory));
    frame.texts(environment_now());
    frame.text(LYR_COMMON::lyr_get_bin_directory());
    call.write_arguments(frame);
}

void post_relayed_message(WIRE_READER& in) {
    const bool has_id = in.boolean();
    const std::uint32_t id = in.u32();
    const std::string message_template = in.text();
    const std::vector<std::string> args = in.texts();
    MSG_E message(nullptr);
    message.fill_args(message_template.c_str(), args);
    if (has_id) message.set_id(id);
    message.post();
}

// A host that leaves SIGINT at its default would die of a Ctrl-C during an
// isolated call, where in its own process the script would have raised
// KeyboardInterrupt. While calls run, such a host has a handler that does
// nothing: the child, in the host's process group, gets the signal itself.
// A handler the host installs meanwhile stays.
class SIGINT_SHIELD {
public:
    SIGINT_SHIELD() {
        std::lock_guard<std::mutex> lock(mutex());
        if (shielding()++ > 0) return;
        struct sigaction host {};
        if (sigaction(SIGINT, nullptr, &host) != 0) return;
        if ((host.sa_flags & SA_SIGINFO) || host.sa_handler != SIG_DFL) return;
        struct sigaction shield {};
        shield.sa_handler = &ignore;
        shield.sa_flags = SA_RESTART;
        sigemptyset(&shield.sa_mask);
        installed() = sigaction(SIGINT, &shield, nullptr) == 0;
    }
    ~SIGINT_SHIELD() {
        std::lock_guard<std::mutex> lock(mutex());
        if (--shielding() > 0 || !installed()) return;
        installed() = false;
        struct sigaction now {};
        if (sigaction(SIGINT, nullptr, &now) != 0) return;
        if ((now.sa_flags & SA_SIGINFO) || now.sa_handler != &ignore) return;
        struct sigaction host {};
        host.sa_handler = SIG_DFL;
        sigemptyset(&host.sa_mask);
        sigaction(SIGINT, &host, nullptr);
    }
    SIGINT_SHIELD(const SIGINT_SHIELD&) = delete;
    SIGINT_SHIELD& operator=(const SIGINT_SHIELD&) = delete;

private:
    static void ignore(int) {}
    static std::mutex& mutex() {
        static std::mutex shared;
        return shared;
    }
    static int& shielding() {
        static int count = 0;
        return count;
    }
    static bool& installed() {
        static bool shield = false;
        return shield;
    }
};

// The child's next frame, or its end. The end is the worker's word on the
// status socket, or the child's pidfd, which tells its end even when its
// worker is gone or stopped: not the call socket's close, since a process the
// script forked may hold the child's end of that socket for as long as it
// lives. A worker that went away takes nothing with it: its child may still
// answer. What the child sent before it ended is read first.
RECEIVE receive_from_child(CHILD_LEASE& lease, WIRE_READER& in, int wait_ms) {
    bool call_hung_up = false;
    for (;;) {
        pollfd waiting[3] = {{call_hung_up ? -1 : lease.call.get(), POLLIN, 0},
                             {lease.worker_gone ? -1 : lease.status.get(), POLLIN, 0},
                             {lease.pidfd.get(), POLLIN, 0}};
        const int ready = poll(waiting, 3, wait_ms);
        if (ready == 0) return RECEIVE::TIMEOUT;
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw WIRE_ERROR(std::string("poll: ") + std::strerror(errno));
        }
        if (waiting[0].revents & POLLIN) return receive_frame(lease.call.get(), in, 0);
        if (waiting[1].revents) {
            WIRE_READER ended;
            if (receive_frame(lease.status.get(), ended, 0) == RECEIVE::FRAME && ended.u8() == CHILD_ENDED) {
                lease.wait_status = ended.i32();
                return RECEIVE::END;
            }
            lease.worker_gone = true;
        }
        if (waiting[2].revents) return RECEIVE::END;
        // The call socket hung up while the child lives on (its copy died
        // with the worker): wait for the child's end.
        if (waiting[0].revents) call_hung_up = true;
    }
}

// The child ended without answering: one line that says how.
void report_unanswered(CHILD_LEASE& lease, const CALL_NAMES& names) {
    if (!lease.wait_status && !lease.worker_gone) {
        WIRE_READER ended;
        if (receive_frame(lease.status.get(), ended, STATUS_LIMIT_MS) == RECEIVE::FRAME) {
            try {
                if (ended.u8() == CHILD_ENDED) lease.wait_status = ended.i32();
            } catch (const WIRE_ERROR&) {
            }
        }
    }
    const std::string how = lease.wait_status
                                ? how_it_ended(*lease.wait_status)
                                : "ended (its worker process ended first, so how is not known)";
    LYR_COMMON_MSG::print_msg(LYR_MSG_ERROR, 0, "%s %s before it returned; the call failed",
                              subject(names).c_str(), how.c_str());
}

// The call overran its time limit: its threads' tracebacks, then it and
// everything it started are killed from here, whatever became of its worker.
void stop_at_time_limit(CHILD_LEASE& lease, const CALL_NAMES& names, const std::string& timeout_text) {
    if (signal_process(lease.pidfd.get(), traceback_signal()))
        wait_for_end(lease.pidfd.get(), TRACEBACK_GRACE_MS);
    kill_process_tree(lease.pidfd.get(), lease.pid);
    wait_for_end(lease.pidfd.get(), STATUS_LIMIT_MS);
    LYR_COMMON_MSG::print_msg(
        LYR_MSG_ERROR, 0,
        "%s did not finish within the time limit of %s seconds (LYR_PYTHON_CALL_TIMEOUT) "
        "and was stopped",
        subject(names).c_str(), timeout_text.c_str());
}

[[noreturn]] void rethrow_internal_error(WIRE_READER& in) {
    const std::string text = in.text();
    const std::string module = in.text();
    const std::string file = in.text();
    const int line = in.i32();
    throw MSG_INTERNAL_ERROR_EXCEPTION(text, module, file, line);
}

struct CALL_LENDER {
    explicit CALL_LENDER(CHILD_LEASE& lease) {
        lender.pid = lease.pid;
        lender.as_file = [&lease](std::uint32_t index) {
            WIRE_WRITER request;
            request.u8(LENT_FILE);
            request.u32(index);
            WIRE_READER reply;
            if (!send_frame(lease.call.get(), request) ||
                receive_frame(lease.call.get(), reply, STATUS_LIMIT_MS) != RECEIVE::FRAME ||
                reply.u8() != LENT_FILE)
                throw WIRE_ERROR("a call's child did not hand over its result");
            return reply.descriptor();
        };
        lender.copied = [&lease](std::uint32_t index, std::uint64_t bytes) {
            WIRE_WRITER release;
            release.u8(LENT_RELEASE);
            release.u32(index);
            release.u64(bytes);
            send_frame(lease.call.get(), release);  // a child gone shows at the next read
        };
    }
    LENDER lender;
};

enum class CALL_END { DONE, STATE_REFUSED };

// One call's conversation with its child, from the CALL frame to the end.
CALL_END converse(const HOST_CALL& call, CHILD_LEASE& lease, WIRE_WRITER& frame,
                  const std::optional<double>& timeout, const std::string& timeout_text,
                  std::string& refusal) {
    if (!send_frame(lease.call.get(), frame)) {
        report_unanswered(lease, call.names);
        return CALL_END::DONE;
    }
    frame.clear();
    CALL_LENDER lender(lease);
    const auto deadline =
        timeout ? steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(
                                            std::chrono::duration<double>(*timeout))
                : steady_clock::time_point::max();
    for (;;) {
        int wait_ms = -1;
        if (timeout) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
            wait_ms = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, LONGEST_WAIT_MS));
        }
        WIRE_READER in;
        const RECEIVE received = receive_from_child(lease, in, wait_ms);
        if (received == RECEIVE::TIMEOUT) {
            if (steady_clock::now() < deadline) continue;
            stop_at_time_limit(lease, call.names, timeout_text);
            return CALL_END::DONE;
        }
        if (received == RECEIVE::END) {
            report_unanswered(lease, call.names);
            return CALL_END::DONE;
        }
        switch (in.u8()) {
        case MESSAGE: {
            post_relayed_message(in);
            WIRE_WRITER ack;
            ack.u8(ACK);
            send_frame(lease.call.get(), ack);  // a child gone shows as the end next
            break;
        }
        case STATE_REFUSED:
            refusal = in.text();
            return CALL_END::STATE_REFUSED;
        case RESULT:
            in.lend_from(&lender.lender);
            if (call.read_result) call.read_result(in);
            if (call.read_outputs) call.read_outputs(in);
            // A child that lent a large block holds it until it has ended:
            // the call waits for that, so the next call does not meet it.
            if (in.borrowed()) {
                lease.call.reset();
                wait_for_end(lease.pidfd.get(), STATUS_LIMIT_MS);
            }
            return CALL_END::DONE;
        case INTERNAL_ERROR:
            if (call.read_outputs) call.read_outputs(in);
            rethrow_internal_error(in);
        case FAILURE:
            call_machinery_failed(in.text());
        default:
            throw WIRE_ERROR("unknown frame from a call's child process");
        }
    }
}

}  // namespace

bool isolation_wanted() { return py_lifetime() == PY_LIFETIME::ISOLATED; }

int worker_process_id() { return WORKERS::instance().first_pid(); }

void run_isolated(const HOST_CALL& call) {
    std::string timeout_text;
    const std::optional<double> timeout = call_timeout(timeout_text);
    SIGINT_SHIELD shield;
    WORKERS::RUNNING_CALL running;
    try {
        const PROCESS_STATE state = current_process_state();
        pid_t refused_by = 0;
        std::string refusal;
        // A worker whose child cannot take on the host's state is replaced
        // by one started from it, which can.
        for (int attempt = 0; attempt < 2; ++attempt) {
            CHILD_LEASE lease = running.lease_child(state.credentials, refused_by);
            WIRE_WRITER frame;
            write_call(frame, call, state, timeout.has_value());
            if (converse(call, lease, frame, timeout, timeout_text, refusal) == CALL_END::DONE) return;
            refused_by = lease.worker;
        }
        call_machinery_failed("it could not take on the host's process state: " + refusal);
    } catch (const WIRE_ERROR& error) {
        call_machinery_failed(error.what());
    }
}

}  // namespace lyr_python::isolated
