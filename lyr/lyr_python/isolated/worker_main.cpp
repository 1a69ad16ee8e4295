// lyr-python-worker: the process that the isolated lifetime forks each
// call's child from (see isolated_call.cpp). It runs one thread: the
// interpreter, started once, is forked with the GIL held and nothing else
// running, so each child starts from a consistent interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/interpreter_setup.h"
#include "host/lyr_common.h"
#include "host/ozk_msg.h"
#include "host/ozk_py.h"
#include "host/py_ref.h"
#include "isolated/operation_codec.h"
#include "isolated/protocol.h"
#include "isolated/wire.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace lyr_python::isolated;


namespace {

// What every call needs before its script runs, imported once here instead
// of in every child. Then the collector is told to leave these objects
// alone, so that a child's collections do not touch (and copy) their pages.
constexpr const char* WARM_UP =
    "import runpy, signal, socket, threading, traceback, atexit, importlib.util, encodings.idna\n"
    "import gc\n"
    "gc.freeze()\n";

constexpr const char* IMPORT_WARM_UP =
    "import sys, colorsys\n"
    "del sys.modules['colorsys'], colorsys\n";

constexpr int WARM_UP_ROUNDS = 16;
/// Children forked ahead: two, so that the one a call gets has had a whole
/// call's time to copy its pages (see child_main) while the other was used.
constexpr std::size_t SPARE_CHILDREN = 2;

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// ---- the child ------------------------------------------------------------------

// Posts of the child go to the host, which posts them to its own active
// report on the calling thread; the child waits for that before it goes on,
// so a message stays in its place among what the child writes on fd 2.
class RELAY_REPORT final : public MSG_REPORT {
public:
    explicit RELAY_REPORT(int socket) : socket_(socket), owner_(getpid()) {}

    bool report(const MSG_POST& message) override {
        if (getpid() != owner_) {
            // A script's own fork child: it has no host to report to.
            std::string line = std::string(message.get_type_string()) + " (" +
                               std::to_string(message.get_id()) + "): " + message.get_msg_text() + "\n";
            lyr_write_stderr_line(line);
            return true;
        }
        WIRE_WRITER frame;
        frame.u8(MESSAGE);
        frame.boolean(message.has_id());
        frame.u32(message.get_id());
        frame.text(message.get_msg_template());
        frame.texts(message.get_msg_args());
        WIRE_READER ack;
        if (!send_frame(socket_, frame) || receive_frame(socket_, ack) != RECEIVE::FRAME)
            _exit(EXIT_FAILURE);  // the host gave up on this call
        return true;
    }

private:
    int socket_;
    pid_t owner_;
};

void call_python(const char* module_name, const char* function) {
    PY_REF module = PY_REF::steal(PyImport_ImportModule(module_name));
    PY_REF result =
        PY_REF::steal(module ? PyObject_CallMethod(module.get(), function, nullptr) : nullptr);
    if (!result && PyErr_Occurred()) PyErr_Print();
}

void flush_stream(const char* name) {
    PY_REF stream = PY_REF::borrow(PySys_GetObject(name));
    if (!stream || stream.get() == Py_None) return;
    PY_REF result = PY_REF::steal(PyObject_CallMethod(stream.get(), "flush", nullptr));
    if (!result) PyErr_Clear();
}

// Python's SIGINT handler, as python3 has it, taken once in the worker and
// installed by each call's child for the call only: a spare ignores SIGINT
// while it waits, so a Ctrl-C between calls cannot reach the next one.
struct sigaction python_sigint {};

void learn_python_sigint() {
    PY_REF signal_module = PY_REF::steal(PyImport_ImportModule("signal"));
    PY_REF handler = PY_REF::steal(
        signal_module ? PyObject_GetAttrString(signal_module.get(), "default_int_handler") : nullptr);
    PY_REF result = PY_REF::steal(handler ? PyObject_CallMethod(signal_module.get(), "signal", "iO",
                                                                SIGINT, handler.get())
                                          : nullptr);
    if (!result) PyErr_Clear();
    sigaction(SIGINT, nullptr, &python_sigint);
}

void take_sigint_as_python_does() { sigaction(SIGINT, &python_sigint, nullptr); }

// A call's own steps without a script: the search path, the environment,
// an import through the file finders and loaders (of a small standard module,
// dropped again), the reset.
void warm_a_call() {
    py_initialize();
    lyr_python::setup_system_path();
    py_eval(IMPORT_WARM_UP);
    py_finalize();
}


// What a shut-down does after the main module: wait for the threads the
// call left running (not daemons), run the exit functions, flush.
void finish_as_a_shutdown_would() {
    PyGILState_STATE gil = PyGILState_Ensure();
    {
        PY_REF name = PY_REF::steal(PyUnicode_FromString("threading"));
        PY_REF threading = PY_REF::steal(name ? PyImport_GetModule(name.get()) : nullptr);
        PY_REF result = PY_REF::steal(
            threading ? PyObject_CallMethod(threading.get(), "_shutdown", nullptr) : nullptr);
        if (!result) PyErr_Clear();
    }
    call_python("atexit", "_run_exitfuncs");
    flush_stream("stdout");
    flush_stream("stderr");
    PyGILState_Release(gil);
    std::fflush(nullptr);
}

void take_descriptors(WIRE_READER& call) {
    const std::uint8_t present = call.u8();
    const std::uint8_t flags[] = {HAS_STDIN, HAS_STDOUT, HAS_STDERR};
    for (int fd = 0; fd < 3; ++fd) {
        if (present & flags[fd]) {
            UNIQUE_FD given = call.descriptor();
            dup2(given.get(), fd);
        } else {
            close(fd);
        }
    }
    if (present & HAS_CWD) {
        UNIQUE_FD directory = call.descriptor();
        if (fchdir(directory.get()) != 0) {
            // The host's directory is gone for this process too; stay put.
        }
    }
}

// Only what differs from the worker's environment is changed: usually
// nothing but the variable the worker was started with.
void take_environment(WIRE_READER& call) {
    const std::vector<std::string> variables = call.texts();
    std::map<std::string, std::string> wanted;
    for (const std::string& variable : variables) {
        const std::size_t equals = variable.find('=', 1);
        if (equals != std::string::npos)
            wanted.emplace(variable.substr(0, equals), variable.substr(equals + 1));
    }
    std::vector<std::string> gone;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* equals = std::strchr(*entry + 1, '=');
        if (!equals) continue;
        std::string name(static_cast<const char*>(*entry), equals);
        auto it = wanted.find(name);
        if (it == wanted.end()) {
            gone.push_back(std::move(name));
        } else {
            if (it->second == equals + 1) wanted.erase(it);
        }
    }
    for (const std::string& name : gone) unsetenv(name.c_str());
    for (const auto& variable : wanted) setenv(variable.first.c_str(), variable.second.c_str(), 1);
    lyr_set_executable_directory(call.text());
}

// The host copies lent blocks out of this process's memory, or asks for one
// as a memory file where it may not, and says how much it has copied, which
// is freed here; the call is over when it lets go.
void serve_lent_blocks(int socket, const WIRE_WRITER& frame) {
    if (frame.lent().empty()) return;
    std::vector<std::uint64_t> released(frame.lent().size(), 0);
    for (;;) {
        WIRE_READER request;
        if (receive_frame(socket, request) != RECEIVE::FRAME) return;
        const std::uint8_t kind = request.u8();
        const std::uint32_t index = request.u32();
        if (index >= frame.lent().size()) return;
        const auto& block = frame.lent()[index];
        if (kind == LENT_RELEASE) {
            const std::uint64_t copied = std::min<std::uint64_t>(request.u64(), block.second);
            if (copied > released[index])
                release_pages(block.first + released[index], copied - released[index]);
            released[index] = std::max(released[index], copied);
            continue;
        }
        if (kind != LENT_FILE) return;
        WIRE_WRITER reply;
        reply.u8(LENT_FILE);
        UNIQUE_FD file = memory_file_of(block.first, block.second);
        reply.descriptor(file.get());
        if (!send_frame(socket, reply)) return;
    }
}

// Out of the way of the low numbers a script may dup2 onto or close.
constexpr int CHILD_SOCKET_FLOOR = 100;

[[noreturn]] void child_main(UNIQUE_FD given_socket) {
    UNIQUE_FD socket(fcntl(given_socket.get(), F_DUPFD_CLOEXEC, CHILD_SOCKET_FLOOR));
    given_socket.reset();
    // While it waits, the spare copies the pages that every call writes to
    // (a fork shares them all): a call's first steps then run at the speed
    // of a resident call instead of paying for the copies.
    try {
        warm_a_call();
    } catch (const std::exception&) {
        _exit(EXIT_FAILURE);
    }
    WIRE_READER call;
    if (receive_frame(socket.get(), call) != RECEIVE::FRAME) _exit(0);  // host or worker left
    WIRE_WRITER frame;
    const pid_t me = getpid();
    try {
        if (call.u8() != CALL) _exit(EXIT_FAILURE);
        const OPERATION_CODE operation = call.u32();
        take_descriptors(call);
        take_environment(call);
        take_sigint_as_python_does();
        RELAY_REPORT relay(socket.get());
        msg_set_active_report(&relay);

        WIRE_WRITER outputs;
        frame.u8(RESULT);
        try {
            run_operation_in_child(operation, call, frame, outputs);
            frame.append_bytes(outputs);
        } catch (const MSG_INTERNAL_ERROR_EXCEPTION& error) {
            frame.clear();
            frame.u8(INTERNAL_ERROR);
            frame.append_bytes(outputs);
            frame.text(error.what());
            frame.text(error.module());
            frame.text(error.file());
            frame.i32(error.line());
        }
        if (getpid() != me) _exit(0);  // a script's fork child came back through the member
        msg_set_active_report(nullptr);
        finish_as_a_shutdown_would();
    } catch (const std::exception& error) {
        if (getpid() != me) _exit(0);
        frame.clear();
        frame.u8(FAILURE);
        frame.text(error.what());
    }
    try {
        send_frame(socket.get(), frame);
        serve_lent_blocks(socket.get(), frame);
    } catch (const WIRE_ERROR&) {
        _exit(EXIT_FAILURE);  // the script closed or replaced the socket
    }
    frame.clear();
    _exit(0);
}

// ---- the worker -----------------------------------------------------------------

struct CHILD_PROCESS {
    pid_t pid = 0;
    UNIQUE_FD pidfd;
    UNIQUE_FD status;  // the worker's end; empty once the host let go
};

class WORKER {
public:
    explicit WORKER(UNIQUE_FD control) : control_(std::move(control)) {}

    int run() {
        fork_spares();
        for (;;) {
            std::vector<pollfd> waiting;
            waiting.push_back({control_.get(), POLLIN, 0});
            for (const SPARE& spare : spares_) waiting.push_back({spare.process.pidfd.get(), POLLIN, 0});
            for (const CHILD_PROCESS& child : children_) {
                waiting.push_back({child.pidfd.get(), POLLIN, 0});
                waiting.push_back({child.status ? child.status.get() : -1, POLLIN, 0});
            }
            if (poll(waiting.data(), waiting.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return end(EXIT_FAILURE);
            }
            // The host is served last: what it changes (a new child, a new
            // spare) is not in this round's poll.
            std::size_t at = 1;
            const std::size_t spare_count = spares_.size();
            for (std::size_t i = 0, kept = 0; i < spare_count; ++i, ++at) {
                if (waiting[at].revents) {
                    // A spare died before its call (killed from outside).
                    waitpid(spares_[kept].process.pid, nullptr, 0);
                    spares_.erase(spares_.begin() + static_cast<long>(kept));
                } else {
                    ++kept;
                }
            }
            fork_spares();
            watch_children(waiting, at);
            if (waiting[0].revents && !serve_host()) return end(EXIT_SUCCESS);
        }
    }

private:
    struct SPARE {
        CHILD_PROCESS process;
        UNIQUE_FD call;  // the host's end of the child's call socket
    };

    bool serve_host() {
        WIRE_READER request;
        if (receive_frame(control_.get(), request, 0) != RECEIVE::FRAME) return false;
        if (request.u8() != REQUEST_CHILD) return false;
        fork_spares();
        if (spares_.empty()) return false;
        SPARE& spare = spares_.front();
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
        UNIQUE_FD mine(ends[0]);
        {
            // Every copy of the host's ends is closed before the next fork:
            // a spare that kept one would hide the host letting go.
            UNIQUE_FD theirs(ends[1]);
            WIRE_WRITER reply;
            reply.u8(CHILD);
            reply.u32(static_cast<std::uint32_t>(spare.process.pid));
            reply.descriptor(spare.call.get());
            reply.descriptor(theirs.get());
            if (!send_frame(control_.get(), reply)) return false;
        }
        spare.process.status = std::move(mine);
        children_.push_back(std::move(spare.process));
        spares_.erase(spares_.begin());
        fork_spares();
        return true;
    }

    // Reaps the children that ended and tells their hosts how; kills those
    // whose host asked for it or let go of them.
    void watch_children(const std::vector<pollfd>& waiting, std::size_t at) {
        for (std::size_t i = 0; i < children_.size() && at + 1 < waiting.size(); ++i, at += 2) {
            CHILD_PROCESS& child = children_[i];
            if (waiting[at + 1].revents && child.status) {
                WIRE_READER request;
                if (receive_frame(child.status.get(), request, 0) != RECEIVE::FRAME)
                    child.status.reset();  // the host let go: the call is over
                kill(child.pid, SIGKILL);
            }
        }
        for (auto it = children_.begin(); it != children_.end();) {
            int status = 0;
            if (waitpid(it->pid, &status, WNOHANG) == it->pid) {
                if (it->status) {
                    WIRE_WRITER ended;
                    ended.u8(CHILD_ENDED);
                    ended.i32(status);
                    send_frame(it->status.get(), ended);
                }
                it = children_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void fork_spare() {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
        UNIQUE_FD host_end(ends[0]), child_end(ends[1]);
        const pid_t worker = getpid();
        std::fflush(nullptr);
        PyGILState_STATE gil = PyGILState_Ensure();
        PyOS_BeforeFork();
        const pid_t pid = fork();
        if (pid == 0) {
            PyOS_AfterFork_Child();
            PyGILState_Release(gil);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != worker) _exit(0);
            close_worker_descriptors();
            host_end.reset();
            child_main(std::move(child_end));
        }
        PyOS_AfterFork_Parent();
        PyGILState_Release(gil);
        if (pid < 0) return;
        SPARE spare;
        spare.process.pid = pid;
        spare.process.pidfd = UNIQUE_FD(pidfd_open(pid));
        spare.call = std::move(host_end);
        spares_.push_back(std::move(spare));
    }

    void fork_spares() {
        while (spares_.size() < SPARE_CHILDREN) {
            const std::size_t before = spares_.size();
            fork_spare();
            if (spares_.size() == before) return;  // fork failed: the next call asks again
        }
    }

    void close_worker_descriptors() {
        control_.reset();
        for (SPARE& spare : spares_) {
            spare.process.pidfd.reset();
            spare.call.reset();
        }
        spares_.clear();
        for (CHILD_PROCESS& child : children_) {
            child.pidfd.reset();
            child.status.reset();
        }
        children_.clear();
    }

    int end(int status) {
        for (SPARE& spare : spares_) children_.push_back(std::move(spare.process));
        for (const CHILD_PROCESS& child : children_) kill(child.pid, SIGKILL);
        for (const CHILD_PROCESS& child : children_) waitpid(child.pid, nullptr, 0);
        _exit(status);
    }

    UNIQUE_FD control_;
    std::vector<SPARE> spares_;
    std::vector<CHILD_PROCESS> children_;
};

bool start_interpreter(int control) {
    std::string failure;
    try {
        // The interpreter specializes code that runs often by writing into
        // it; a call's own steps (search path, environment, the reset) are
        // run here until they are, so children do not copy those pages.
        for (int round = 0; round < WARM_UP_ROUNDS; ++round) warm_a_call();
        py_initialize();
        if (!py_eval(WARM_UP)) failure = "Python worker process could not start: warming up failed";
        learn_python_sigint();  // the call's end puts SIG_IGN back
        py_finalize();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    WIRE_WRITER greeting;
    greeting.u8(failure.empty() ? WORKER_READY : WORKER_FAILED);
    if (!failure.empty()) greeting.text(failure);
    send_frame(control, greeting);
    return failure.empty();
}

}  // namespace

int main() {
    // Ctrl-C at the terminal is for the call's child (and the host), not for
    // the worker that serves every call.
    signal(SIGINT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    if (fcntl(WORKER_CONTROL_FD, F_SETFD, FD_CLOEXEC) != 0) return EXIT_FAILURE;
    UNIQUE_FD control(WORKER_CONTROL_FD);
    // Whatever else the host left open without close-on-exec is not the
    // worker's, and must not reach the calls' children.
    close_range(WORKER_CONTROL_FD + 1, ~0U, 0);
    py_force_lifetime(PY_LIFETIME::RESIDENT);
    use_bytearray_moves();
    if (!start_interpreter(control.get())) return EXIT_FAILURE;
    WORKER worker(std::move(control));
    return worker.run();
}
