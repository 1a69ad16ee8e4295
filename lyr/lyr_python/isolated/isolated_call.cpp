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
//    the first isolated call (never a fork of a host that may run threads),
//    its control socket at descriptor 3. It starts the interpreter once,
//    through the host layer's own start-up in the resident lifetime (same
//    configuration, same sys.executable), warms the imports every call needs,
//    and keeps two spare children forked ahead of time (PyOS_BeforeFork /
//    AfterFork around fork, GIL held; the worker runs one thread). A waiting
//    spare runs a call's own steps without a script, so it has copied the
//    pages every call writes before a call needs it. The worker never runs
//    a script. Calls of several host threads at once use up to four workers,
//    each started when that many calls first run at once.
//  - A call asks the worker for a child (under a lock held only for that
//    exchange), and gets a spare child's call socket plus a status socket
//    on which the worker, the child's parent, later writes how it ended; the
//    worker then forks another spare. The host talks to its child directly,
//    so calls of several host threads run at the same time.
//  - The host sends its descriptors 0-2, its current directory, its
//    environment as it is now, and the operation with its arguments
//    (operation_codec.cpp). The child runs the same public member in its own
//    process, resident, with a report that relays each posted message and
//    waits for the host to post it to its active report on the calling
//    thread, so messages and what the child writes on descriptor 2 keep
//    their order. An internal error crosses as its texts and is thrown here
//    again. After the member the child runs the call's exit functions and
//    waits for its non-daemon threads, as a shut-down would, then answers.
//  - A child that ends without answering (crash, os._exit, abort, the
//    kernel's kill) or overruns LYR_PYTHON_CALL_TIMEOUT gives one line and
//    the neutral value. A worker that went away is noticed at the next call
//    and replaced; one that does not answer within REPLY_LIMIT is killed and
//    replaced. A forked host forgets the worker it inherited; exit or unload
//    closes the control socket, and the worker then kills its children and
//    exits. Children die with the worker (PR_SET_PDEATHSIG).
//  - Byte blocks above a few kilobytes cross in sealed memory files; a root
//    key crosses only in socket frames, whose buffers are wiped.
#include "host/ozk_fd.h"
#include "isolated/isolated_call.h"

#include "reporting/internal_error.h"
#include "host/lyr_common.h"
#include "host/ozk_msg.h"
#include "host/ozk_py.h"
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
constexpr std::size_t WORKER_VARIABLE_LIMIT = 32 * 1024;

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

struct CHILD_LEASE {
    pid_t pid = 0;
    UNIQUE_FD call;
    UNIQUE_FD status;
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

// One worker of this process, and the lock that its control socket's
// request and reply take.
class WORKER_SLOT {
public:
    ~WORKER_SLOT() {
        std::lock_guard<std::mutex> lock(mutex_);
        stop();
    }

    CHILD_LEASE lease_child() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int attempt = 0; attempt < 2; ++attempt) {
            // The interpreter's home is read at start-up only: a changed
            // LYR_PYTHON_HOME needs a new worker.
            if (pid_ && environment_value("LYR_PYTHON_HOME") != home_) stop();
            if (!pid_) start();
            std::optional<CHILD_LEASE> lease = request_child();
            if (lease) return std::move(*lease);
            stop();
        }
        could_not_start("the worker ended twice without handing out a child process");
    }

    int pid() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pid_;
    }

    void lock_for_fork() { mutex_.lock(); }
    void unlock_after_fork() { mutex_.unlock(); }
    // The child of a forking host is not the worker's parent: it closes its
    // copy of the connection and starts a worker of its own when it calls.
    void forget_in_forked_child() {
        control_.reset();
        pid_ = 0;
        mutex_.unlock();
    }

private:
    std::optional<CHILD_LEASE> request_child() {
        WIRE_WRITER request;
        request.u8(REQUEST_CHILD);
        if (!send_frame(control_.get(), request)) return std::nullopt;
        WIRE_READER reply;
        const RECEIVE received = receive_frame(control_.get(), reply, REPLY_LIMIT_MS);
        if (received == RECEIVE::TIMEOUT) kill(pid_, SIGKILL);
        if (received != RECEIVE::FRAME) return std::nullopt;
        try {
            if (reply.u8() != CHILD) return std::nullopt;
            CHILD_LEASE lease;
            lease.pid = static_cast<pid_t>(reply.u32());
            lease.call = reply.descriptor();
            lease.status = reply.descriptor();
            return lease;
        } catch (const WIRE_ERROR&) {
            return std::nullopt;
        }
    }

    void start() {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            could_not_start(std::string("socketpair: ") + std::strerror(errno));
        UNIQUE_FD host_end(ozk_fd::off_standard_streams(ends[0]));
        UNIQUE_FD worker_end(ozk_fd::off_standard_streams(ends[1]));
        // dup2 onto itself would leave close-on-exec set.
        if (worker_end.get() == WORKER_CONTROL_FD)
            worker_end = UNIQUE_FD(fcntl(worker_end.get(), F_DUPFD_CLOEXEC, WORKER_CONTROL_FD + 1));

        SPAWN_SETTINGS settings;
        posix_spawn_file_actions_adddup2(&settings.actions_, worker_end.get(), WORKER_CONTROL_FD);
        posix_spawn_file_actions_addopen(&settings.actions_, 0, "/dev/null", O_RDONLY, 0);
        sigset_t signals;
        sigemptyset(&signals);
        posix_spawnattr_setsigmask(&settings.attributes_, &signals);
        sigfillset(&signals);
        posix_spawnattr_setsigdefault(&settings.attributes_, &signals);
        posix_spawnattr_setflags(&settings.attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        const std::string path = worker_path();
        char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
        // Symbols bound at start-up in the worker, once, instead of on first
        // use in every child. A call's child takes the host's environment
        // whole, so no script sees the variable, and a variable too long for
        // a program's start (128 kB) may stay behind here.
        // Large blocks are allocated in huge pages where the system offers
        // them on request, so that copying one costs few page faults.
        std::vector<char*> environment;
        std::string tunables = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1";
        for (char** entry = environ; entry && *entry; ++entry) {
            if (std::strncmp(*entry, "LD_BIND_NOW=", 12) == 0 ||
                std::strlen(*entry) >= WORKER_VARIABLE_LIMIT)
                continue;
            if (std::strncmp(*entry, "GLIBC_TUNABLES=", 15) == 0) {
                tunables = std::string(*entry) + ":glibc.malloc.hugetlb=1";
                continue;
            }
            environment.push_back(*entry);
        }
        char bind_now[] = "LD_BIND_NOW=1";
        environment.push_back(bind_now);
        environment.push_back(tunables.data());
        environment.push_back(nullptr);
        pid_t pid = 0;
        const int error = posix_spawn(&pid, path.c_str(), &settings.actions_, &settings.attributes_,
                                      argv, environment.data());
        if (error != 0) could_not_start(path + ": " + std::strerror(error));
        worker_end.reset();
        home_ = environment_value("LYR_PYTHON_HOME");

        WIRE_READER ready;
        const RECEIVE received = receive_frame(host_end.get(), ready, START_LIMIT_MS);
        if (received == RECEIVE::TIMEOUT) {
            kill(pid, SIGKILL);
            reap(pid, 0);
            could_not_start("it was not ready within " + std::to_string(START_LIMIT_MS / 1000) +
                            " seconds");
        }
        if (received == RECEIVE::END)
            could_not_start(path + " " + how_it_ended(reap(pid, EXIT_LIMIT_MS)));
        const std::uint8_t kind = ready.u8();
        if (kind == WORKER_FAILED) {
            // The interpreter's own start-up failure, with its usual text.
            const std::string text = ready.text();
            reap(pid, EXIT_LIMIT_MS);
            raise_internal_error(text.c_str(), __LINE__);
        }
        if (kind != WORKER_READY) {
            kill(pid, SIGKILL);
            reap(pid, 0);
            could_not_start("it sent an unknown greeting");
        }
        pid_ = pid;
        control_ = std::move(host_end);
    }

    // Closing the control socket tells the worker to end its children and
    // itself; one that does not is killed.
    void stop() {
        if (!pid_) return;
        control_.reset();
        reap(pid_, EXIT_LIMIT_MS);
        pid_ = 0;
    }

    std::mutex mutex_;
    pid_t pid_ = 0;
    UNIQUE_FD control_;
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
        CHILD_LEASE lease_child() { return instance().slots_[index_].lease_child(); }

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

std::optional<double> call_timeout(std::string& text) {
    const char* value = std::getenv("LYR_PYTHON_CALL_TIMEOUT");
    if (!value || !*value) return std::nullopt;
    char* end = nullptr;
    const double seconds = std::strtod(value, &end);
    if (end == value || *end != '\0' || !(seconds > 0) || !std::isfinite(seconds))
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

void write_call(WIRE_WRITER& frame, const HOST_CALL& call) {
    frame.u8(CALL);
    frame.u32(static_cast<std::uint32_t>(call.operation));
    std::uint8_t present = 0;
    const std::uint8_t flags[] = {HAS_STDIN, HAS_STDOUT, HAS_STDERR};
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) != -1) present |= flags[fd];
    UNIQUE_FD directory(ozk_fd::off_standard_streams(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)));
    if (directory) present |= HAS_CWD;
    frame.u8(present);
    for (int fd = 0; fd < 3; ++fd)
        if (present & flags[fd]) frame.descriptor(fd);
    if (directory) frame.descriptor(directory.get());
    std::vector<std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry) variables.emplace_back(*entry);
    frame.texts(variables);
    frame.text(LYR_COMMON::lyr_get_bin_directory());
    call.write_arguments(frame);
}

void post_relayed_message(WIRE_READER& in) {
    const bool has_id = in.boolean();
    const std::uint32_t id = in.u32();
    const std::string message_template = in.text();
    const std::vector<std::string> args = in.texts();
    MSG_E message(nullptr);
    const char* a[4] = {"", "", "", ""};
    for (std::size_t i = 0; i < args.size() && i < 4; ++i) a[i] = args[i].c_str();
    const char* t = message_template.c_str();
    switch (args.size()) {
    case 0: message.fill_args(t, std::initializer_list<const char*>{}); break;
    case 1: message.fill_args(t, {a[0]}); break;
    case 2: message.fill_args(t, {a[0], a[1]}); break;
    case 3: message.fill_args(t, {a[0], a[1], a[2]}); break;
    default: message.fill_args(t, {a[0], a[1], a[2], a[3]}); break;
    }
    if (has_id) message.set_id(id);
    message.post();
}

// The child's next frame, or its end. The end is the worker's word on the
// status socket (the child ended, or the worker did and took the child with
// it), not the call socket's close: a process the script forked may hold
// the child's end of that socket for as long as it lives. What the child
// sent before it ended is read first.
RECEIVE receive_from_child(const CHILD_LEASE& lease, WIRE_READER& in, int wait_ms) {
    pollfd waiting[2] = {{lease.call.get(), POLLIN, 0}, {lease.status.get(), POLLIN, 0}};
    for (;;) {
        const int ready = poll(waiting, 2, wait_ms);
        if (ready > 0) break;
        if (ready == 0) return RECEIVE::TIMEOUT;
        if (errno != EINTR) throw WIRE_ERROR(std::string("poll: ") + std::strerror(errno));
    }
    if (waiting[0].revents) return receive_frame(lease.call.get(), in, 0);
    return RECEIVE::END;
}

// The child ended without answering: one line that says how.
void report_unanswered(CHILD_LEASE& lease, const CALL_NAMES& names,
                       const std::optional<std::string>& timeout_text) {
    int wait_status = 0;
    bool known = false;
    WIRE_READER ended;
    if (receive_frame(lease.status.get(), ended, STATUS_LIMIT_MS) == RECEIVE::FRAME) {
        try {
            known = ended.u8() == CHILD_ENDED;
            wait_status = ended.i32();
        } catch (const WIRE_ERROR&) {
            known = false;
        }
    }
    if (timeout_text) {
        LYR_COMMON_MSG::print_msg(
            LYR_MSG_ERROR, 0,
            "%s did not finish within the time limit of %s seconds (LYR_PYTHON_CALL_TIMEOUT) "
            "and was stopped",
            subject(names).c_str(), timeout_text->c_str());
        return;
    }
    const std::string how = known ? how_it_ended(wait_status) : "ended for a reason unknown";
    LYR_COMMON_MSG::print_msg(LYR_MSG_ERROR, 0, "%s %s before it returned; the call failed",
                              subject(names).c_str(), how.c_str());
}

[[noreturn]] void rethrow_internal_error(WIRE_READER& in) {
    const std::string text = in.text();
    const std::string module = in.text();
    const std::string file = in.text();
    const int line = in.i32();
    throw MSG_INTERNAL_ERROR_EXCEPTION(text, module, file, line);
}

}  // namespace

bool isolation_wanted() { return py_lifetime() == PY_LIFETIME::ISOLATED; }

int worker_process_id() { return WORKERS::instance().first_pid(); }

void run_isolated(const HOST_CALL& call) {
    std::string timeout_text;
    const std::optional<double> timeout = call_timeout(timeout_text);
    WORKERS::RUNNING_CALL running;
    CHILD_LEASE lease = running.lease_child();

    WIRE_WRITER frame;
    write_call(frame, call);
    std::optional<std::string> timed_out;
    if (!send_frame(lease.call.get(), frame)) {
        report_unanswered(lease, call.names, timed_out);
        return;
    }
    frame.clear();

    LENDER lender;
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
    const auto deadline =
        timeout ? steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(
                                            std::chrono::duration<double>(*timeout))
                : steady_clock::time_point::max();
    for (;;) {
        int wait_ms = -1;
        if (timeout && !timed_out) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
            wait_ms = static_cast<int>(std::max<long long>(0, left.count() + 1));
        }
        WIRE_READER in;
        const RECEIVE received = receive_from_child(lease, in, wait_ms);
        if (received == RECEIVE::TIMEOUT) {
            timed_out = timeout_text;
            WIRE_WRITER kill_request;
            kill_request.u8(KILL_CHILD);
            send_frame(lease.status.get(), kill_request);
            continue;
        }
        if (received == RECEIVE::END) {
            report_unanswered(lease, call.names, timed_out);
            return;
        }
        switch (in.u8()) {
        case MESSAGE: {
            post_relayed_message(in);
            WIRE_WRITER ack;
            ack.u8(ACK);
            send_frame(lease.call.get(), ack);  // a child gone shows as the end next
            break;
        }
        case RESULT:
            in.lend_from(&lender);
            if (call.read_result) call.read_result(in);
            if (call.read_outputs) call.read_outputs(in);
            // A child that lent a large block holds it until it has ended:
            // the call waits for that, so the next call does not meet it.
            if (in.borrowed()) {
                lease.call.reset();
                WIRE_READER ended;
                receive_frame(lease.status.get(), ended, STATUS_LIMIT_MS);
            }
            return;
        case INTERNAL_ERROR:
            if (call.read_outputs) call.read_outputs(in);
            rethrow_internal_error(in);
        case FAILURE:
            throw std::runtime_error(in.text());
        default:
            throw WIRE_ERROR("unknown frame from a call's child process");
        }
    }
}

}  // namespace lyr_python::isolated
