// The isolated lifetime's workers: the processes that a call's child is
// forked from, and the spare children they keep (isolated_call.cpp holds a
// call's conversation with its child).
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
//    three spare children forked ahead of time (PyOS_BeforeFork / AfterFork
//    around fork, GIL held; the worker runs one thread). A waiting spare
//    has the pages copied that calls write (written_pages.h), so that a
//    call does not wait for their copies. The worker never runs a script. Calls of several host threads at once use up to four workers,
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
//    how it ended; the worker then forks another spare. As it leaves with
//    its child, a call asks for the next call's, whose answer then waits in
//    the socket. The host talks to its child directly, so calls of several
//    host threads run at the same time.
//  - A worker that does not hand out a child within REPLY_LIMIT is killed
//    and replaced. A forked host forgets the worker it inherited; exit or
//    unload closes the control socket.
#include "isolated/worker_pool.h"

#include "host/lyr_common.h"
#include "host/ozk_fd.h"
#include "isolated/protocol.h"
#include "reporting/internal_error.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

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
constexpr std::size_t WORKER_VARIABLE_LIMIT = 32 * 1024;

// Whether `pid` is stopped or about to stop or end: its state, or a stop or
// kill signal sent and not yet acted on (a signal is pending as soon as
// kill() returns, the stop itself comes later). False where it cannot be
// read.
bool stopped_or_ending(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    UNIQUE_FD file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char text[4096];
    const ssize_t got = file ? read(file.get(), text, sizeof(text) - 1) : -1;
    if (got <= 0) return false;
    text[got] = '\0';
    const char* state = std::strstr(text, "\nState:\t");
    if (state && (state[8] == 'T' || state[8] == 't' || state[8] == 'Z' || state[8] == 'X')) return true;
    const std::uint64_t stopping = (std::uint64_t{1} << (SIGKILL - 1)) | (std::uint64_t{1} << (SIGSTOP - 1));
    for (const char* field : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
        const char* at = std::strstr(text, field);
        if (at && (std::strtoull(at + std::strlen(field), nullptr, 16) & stopping)) return true;
    }
    return false;
}

[[noreturn]] void could_not_start(const std::string& why) {
    const std::string text = "Python worker process could not start: " + why;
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

std::string worker_path() {
    // The file this code was loaded from: the library, or a program that
    // holds it.
    std::string directory = lyr_file_holding(reinterpret_cast<const void*>(&worker_path));
    if (directory.empty()) directory = "./lyr_python";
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
            if (lease) {
                ask_ahead();
                return std::move(*lease);
            }
            retire();
        }
        could_not_start("the worker ended twice without handing out a process for the call");
    }

    int pid() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pid_;
    }

    /// As a call ends: a worker that died meanwhile (its answer for the next
    /// call may already have been waiting) is retired, as a call that asked
    /// it would have found.
    void retire_if_gone() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pid_ || !control_is_ours()) return;
        pollfd control{control_.get(), 0, 0};
        if (poll(&control, 1, 0) > 0 && (control.revents & (POLLHUP | POLLERR))) retire();
    }

    void lock_for_fork() { mutex_.lock(); }
    void unlock_after_fork() { mutex_.unlock(); }
    // The child of a forking host is not the worker's client: it closes its
    // copy of the connection and starts a worker of its own when it calls.
    void forget_in_forked_child() {
        control_.reset();
        pid_ = 0;
        asked_ahead_ = false;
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
        asked_ahead_ = false;
    }

    // The next call's child is asked for as this call leaves with its own:
    // the worker's answer waits in the socket, where the next call finds it
    // without waiting for the worker to wake and to answer (nor for the
    // fork of a spare it may be busy with). The host holds no descriptor
    // of it until then, and a retired worker's answer goes with its socket.
    void ask_ahead() {
        WIRE_WRITER request;
        request.u8(REQUEST_CHILD);
        asked_ahead_ = send_frame(control_.get(), request);
    }

    // An answer asked for ahead came from the worker as it was then: one
    // that has died or been stopped since is replaced now, as it would have
    // been had this call asked it (a stopped one does not answer in time,
    // and is killed).
    bool worker_still_serves() {
        pollfd control{control_.get(), 0, 0};
        if (poll(&control, 1, 0) > 0 && (control.revents & (POLLHUP | POLLERR))) return false;
        if (!stopped_or_ending(pid_)) return true;
        kill(pid_, SIGKILL);
        return false;
    }

    std::optional<CHILD_LEASE> request_child() {
        const bool asked_ahead = asked_ahead_;
        asked_ahead_ = false;
        if (!asked_ahead) {
            WIRE_WRITER request;
            request.u8(REQUEST_CHILD);
            if (!send_frame(control_.get(), request)) return std::nullopt;
        }
        WIRE_READER reply;
        const RECEIVE received = receive_frame(control_.get(), reply, REPLY_LIMIT_MS);
        if (received == RECEIVE::TIMEOUT) kill(pid_, SIGKILL);
        if (received != RECEIVE::FRAME) return std::nullopt;
        if (asked_ahead && !worker_still_serves()) return std::nullopt;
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
        lease.worker_environment = environment_;
        return lease;
    }

    static pid_t spawn_worker(const std::string& path, int worker_end) {
        SPAWN_SETTINGS settings;
        posix_spawn_file_actions_adddup2(&settings.actions_, worker_end, WORKER_CONTROL_FD);
        posix_spawn_file_actions_addopen(&settings.actions_, 0, "/dev/null", O_RDONLY, 0);
        // The worker's Python makes its streams of what it finds; one it
        // lacked would be missing from every call, also once the host has
        // the descriptor again. A call's process drops those its host lacks.
        for (int fd = 1; fd <= 2; ++fd)
            if (fcntl(fd, F_GETFD) == -1)
                posix_spawn_file_actions_addopen(&settings.actions_, fd, "/dev/null", O_WRONLY, 0);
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

        auto environment = std::make_shared<const std::vector<std::string>>(environment_now());
        WIRE_WRITER start;
        start.u8(START);
        start.text(LYR_PYTHON_BUILD_ID);
        start.texts(*environment);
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
        environment_ = std::move(environment);
    }

    // Closing the control socket retires the worker: it finishes the calls
    // it has running, then ends.
    void retire() {
        if (!pid_) return;
        control_.reset();
        pid_ = 0;
        asked_ahead_ = false;
    }

    std::mutex mutex_;
    pid_t pid_ = 0;
    UNIQUE_FD control_;
    dev_t control_device_ = 0;
    ino_t control_inode_ = 0;
    CREDENTIALS credentials_;
    std::optional<std::string> home_;
    std::shared_ptr<const std::vector<std::string>> environment_;  // the worker's, from its start
    bool asked_ahead_ = false;  // the worker's answer to a request is on its way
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

    int first_pid() { return slots_[0].pid(); }

private:
    friend class ::lyr_python::isolated::RUNNING_CALL;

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

}  // namespace

[[noreturn]] void call_machinery_failed(const std::string& why) {
    const std::string text = "Python call process failed: " + why;
    raise_internal_error(text.c_str(), __LINE__);
}

// "was ended by signal 11 (SIGSEGV, Segmentation fault)", "exited with status 3".
std::string how_it_ended(int wait_status) {
    if (WIFSIGNALED(wait_status))
        return "was ended by " + signal_description(WTERMSIG(wait_status));
    if (WIFEXITED(wait_status))
        return "exited with status " + std::to_string(WEXITSTATUS(wait_status));
    return "ended (wait status " + std::to_string(wait_status) + ")";
}

std::vector<std::string> environment_now() {
    std::vector<std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry) variables.emplace_back(*entry);
    return variables;
}

RUNNING_CALL::RUNNING_CALL() : index_(WORKERS::instance().take_least_busy()) {}

RUNNING_CALL::~RUNNING_CALL() {
    WORKERS::instance().slots_[index_].retire_if_gone();
    --WORKERS::instance().running_[index_];
}

CHILD_LEASE RUNNING_CALL::lease_child(const CREDENTIALS& credentials, pid_t refused_by) {
    return WORKERS::instance().slots_[index_].lease_child(credentials, refused_by);
}

int worker_process_id() { return WORKERS::instance().first_pid(); }

}  // namespace lyr_python::isolated
