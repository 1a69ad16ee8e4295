// lyr-python-worker: the process that the isolated lifetime forks each
// call's child from (see isolated_call.cpp). It runs one thread: the
// interpreter, started once, is forked with the GIL held and nothing else
// running, so each child starts from a consistent interpreter.
//
// It is nobody's child for long: it forks once at start and its first
// process exits, so a host that waits for all its children does not wait
// for it. It runs in a process group of its own (a signal to the host's
// group is not for it), from "/" and with its standard streams on
// /dev/null once it is up, so it holds none of the host's descriptors or
// directories between calls. A call's child takes on the host's state of
// the moment (process_state.h), its group among it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/interpreter_setup.h"
#include "host/lyr_common.h"
#include "host/ozk_msg.h"
#include "host/ozk_py.h"
#include "host/py_ref.h"
#include "host/standard_input.h"
#include "isolated/operation_codec.h"
#include "isolated/process_state.h"
#include "isolated/protocol.h"
#include "isolated/wire.h"
#include "isolated/written_pages.h"

#include <algorithm>
#include <random>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace lyr_python::isolated;


namespace {

// What every call needs before its script runs, imported once here instead
// of in every child; no more, since each module is pages that every fork
// copies the tables of (a call that needs threading or socket imports it in
// its own process). Then the collector is told to leave these objects
// alone, so that a child's collections do not touch (and copy) their pages.
constexpr const char* WARM_UP =
    "import signal, atexit\n"
    "import faulthandler, io, os\n"
    "import gc\n"
    "gc.freeze()\n";

constexpr const char* IMPORT_WARM_UP =
    "import sys, colorsys\n"
    "del sys.modules['colorsys'], colorsys\n";

constexpr int WARM_UP_ROUNDS = 16;
/// Children forked ahead: three, so that the one a call gets has had the
/// time of two calls to copy the pages a call writes (written_pages.h)
/// while the others were used; two under a low descriptor limit (each
/// spare holds three of the worker's descriptors).
constexpr std::size_t SPARE_CHILDREN = 3;
constexpr rlim_t DESCRIPTORS_FOR_THREE_SPARES = 64;

std::size_t spare_children() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < DESCRIPTORS_FOR_THREE_SPARES)
        return SPARE_CHILDREN - 1;
    return SPARE_CHILDREN;
}
/// Out of the way of the low numbers a script may dup2 onto or close.
constexpr int CHILD_SOCKET_FLOOR = 100;

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// The worker's state as its children inherit it, read once it is up: a
// child changes only what the host has otherwise.
PROCESS_STATE worker_state;

// What the calls' processes write, shared by the worker's children; null
// where it could not be had.
WRITTEN_PAGES* written_pages = nullptr;

// The abstract socket where a child whose script closed its call socket
// asks for it again: unique to this worker, known to its children by
// inheritance.
sockaddr_un rescue_address{};
socklen_t rescue_address_length = 0;

void choose_rescue_address() {
    std::random_device random;
    const std::string name = "lyr-python-worker-" + std::to_string(getpid()) + "-" +
                             std::to_string(random()) + std::to_string(random());
    rescue_address.sun_family = AF_UNIX;
    rescue_address.sun_path[0] = '\0';
    std::memcpy(rescue_address.sun_path + 1, name.data(), name.size());
    rescue_address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

int socket_floor() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return CHILD_SOCKET_FLOOR;
    return static_cast<int>(std::min<rlim_t>(CHILD_SOCKET_FLOOR, files.rlim_cur > 4 ? files.rlim_cur - 1 : 3));
}

// ---- the child ------------------------------------------------------------------

// The child's end of its call socket. A script may close every descriptor
// above 2 (daemonizing code does) or put another file at its number; the
// socket is then asked for again from the worker, which keeps a copy.
class CALL_CHANNEL {
public:
    explicit CALL_CHANNEL(UNIQUE_FD given) { settle(std::move(given)); }

    int get() {
        struct stat now {};
        if (fstat(socket_.get(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_)
            return socket_.get();
        socket_.release();  // the number is the script's now, or nothing
        rescue();
        return socket_.get();
    }

private:
    void settle(UNIQUE_FD given) {
        const int moved = fcntl(given.get(), F_DUPFD_CLOEXEC, socket_floor());
        socket_ = moved >= 0 ? UNIQUE_FD(moved) : std::move(given);
        struct stat own {};
        fstat(socket_.get(), &own);
        device_ = own.st_dev;
        inode_ = own.st_ino;
    }

    void rescue() {
        UNIQUE_FD asking(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        WIRE_READER reply;
        if (!asking ||
            connect(asking.get(), reinterpret_cast<const sockaddr*>(&rescue_address),
                    rescue_address_length) != 0 ||
            receive_frame(asking.get(), reply, 10000) != RECEIVE::FRAME || reply.u8() != CHILD)
            throw WIRE_ERROR("the script closed the call's socket and the worker could not give it back");
        settle(reply.descriptor());
    }

    UNIQUE_FD socket_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Posts of the child go to the host, which posts them to its own active
// report on the calling thread; the child waits for that before it goes on,
// so a message stays in its place among what the child writes on fd 2.
class RELAY_REPORT final : public MSG_REPORT {
public:
    explicit RELAY_REPORT(CALL_CHANNEL& channel) : channel_(channel), owner_(getpid()) {}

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
        try {
            const int socket = channel_.get();
            if (!send_frame(socket, frame) || receive_frame(socket, ack) != RECEIVE::FRAME)
                _exit(EXIT_FAILURE);  // the host gave up on this call
        } catch (const WIRE_ERROR&) {
            _exit(EXIT_FAILURE);
        }
        return true;
    }

private:
    CALL_CHANNEL& channel_;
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

// A host that ignores SIGINT has its calls ignore it too; any other host
// has the script raise KeyboardInterrupt, as it would in the host.
void take_sigint_as_the_host_does(const PROCESS_STATE& host) {
    if ((host.ignored >> (SIGINT - 1)) & 1) return;  // the spare already ignores it
    sigaction(SIGINT, &python_sigint, nullptr);
}

// The signals whose disposition Python's table may be told: not those it
// keeps its own view of (SIGPIPE, SIGXFSZ), nor those none may change, nor
// the C library's own.
bool python_may_be_told(int number) {
    return number != SIGKILL && number != SIGSTOP && number != SIGPIPE && number != SIGXFSZ &&
           !(number > SIGSYS && number < SIGRTMIN);
}

// Python keeps its own table of the handlers it knows, read when the worker
// started it: signal.getsignal() would still give the worker's view of the
// signals the child now ignores or no longer ignores, and SIGINT's handler
// where the host ignores it.
void tell_python_the_signals(const PROCESS_STATE& host) {
    // SIGINT is Python's own handler unless the host ignores it (the spare
    // ignores it while it waits: that is no difference to tell).
    const std::uint64_t sigint = std::uint64_t{1} << (SIGINT - 1);
    const std::uint64_t changed = ((host.ignored ^ worker_state.ignored) & ~sigint) | (host.ignored & sigint);
    std::vector<int> to_tell;
    for (int number = 1; number <= 64; ++number)
        if (((changed >> (number - 1)) & 1) && python_may_be_told(number)) to_tell.push_back(number);
    // Most hosts differ from the worker only in what Python keeps its own
    // view of: the call then runs no Python here for nothing.
    if (to_tell.empty()) return;
    PyGILState_STATE gil = PyGILState_Ensure();
    PY_REF signal_module = PY_REF::steal(PyImport_ImportModule("signal"));
    PY_REF ignore = PY_REF::steal(signal_module ? PyObject_GetAttrString(signal_module.get(), "SIG_IGN") : nullptr);
    PY_REF default_action =
        PY_REF::steal(signal_module ? PyObject_GetAttrString(signal_module.get(), "SIG_DFL") : nullptr);
    for (const int number : to_tell) {
        if (!ignore || !default_action) break;
        const bool ignored = (host.ignored >> (number - 1)) & 1;
        PY_REF done = PY_REF::steal(PyObject_CallMethod(signal_module.get(), "signal", "iO", number,
                                                        ignored ? ignore.get() : default_action.get()));
        if (!done) PyErr_Clear();
    }
    if (!ignore || !default_action) PyErr_Clear();
    PyGILState_Release(gil);
}

// Python's own report of a crash (the traceback of every thread, as
// `python3 -X faulthandler` prints it), enabled once in the worker: a child
// inherits its handlers, and its descriptor 2 is the host's by then. A host
// that ignores a signal of a crash has its child ignore it too; the report
// takes it back, as it did in a child of its own. So does a child of a
// worker that could not enable it.
constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGFPE, SIGABRT, SIGBUS, SIGILL};
bool crash_reports_enabled = false;

bool ignores_a_crash_signal(const PROCESS_STATE& host) {
    for (const int number : CRASH_SIGNALS)
        if ((host.ignored >> (number - 1)) & 1) return true;
    return false;
}

PY_REF enable_crash_reports() {
    PY_REF faulthandler = PY_REF::steal(PyImport_ImportModule("faulthandler"));
    PY_REF enabled = PY_REF::steal(
        faulthandler ? PyObject_CallMethod(faulthandler.get(), "enable", nullptr) : nullptr);
    if (enabled) return faulthandler;
    PyErr_Clear();
    return PY_REF();
}

// For a call with a time limit, also of where it was when it was stopped.
void report_where_python_was(bool enable_again, bool time_limited) {
    if (!enable_again && !time_limited) return;
    PY_REF faulthandler = enable_again ? enable_crash_reports()
                                       : PY_REF::steal(PyImport_ImportModule("faulthandler"));
    if (faulthandler && time_limited) {
        PY_REF keywords = PY_REF::steal(Py_BuildValue("{s:O}", "all_threads", Py_True));
        PY_REF registered = PY_REF::steal(PyObject_GetAttrString(faulthandler.get(), "register"));
        PY_REF arguments = PY_REF::steal(Py_BuildValue("(i)", traceback_signal()));
        PY_REF done = PY_REF::steal(registered && arguments && keywords
                                        ? PyObject_Call(registered.get(), arguments.get(), keywords.get())
                                        : nullptr);
        if (!done) PyErr_Clear();
    }
    if (!faulthandler) PyErr_Clear();
}

// A call's own steps without a script, run as the worker starts: the search
// path, the environment, an import through the file finders and loaders (of
// a small standard module, dropped again), standard input's set-up, the
// reset.
void warm_a_call() {
    py_initialize();
    lyr_python::setup_system_path();
    py_eval(IMPORT_WARM_UP);
    // Compiled here once, instead of in every call's process whose
    // standard input is a pipe or a file.
    ozk_py::compile_standard_input_statements();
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
    ozk_py::leave_unread_standard_input();
    PyGILState_Release(gil);
    std::fflush(nullptr);
}

std::uint8_t take_descriptors(WIRE_READER& call) {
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
    return present;
}

// A standard stream whose descriptor the host lacks is None, as an
// interpreter started in this process would have it: input() then says it
// lost sys.stdin, where it read a closed descriptor before.
void drop_the_streams_the_host_lacks(std::uint8_t present) {
    constexpr std::pair<std::uint8_t, const char*> STREAMS[] = {
        {HAS_STDIN, "stdin"}, {HAS_STDOUT, "stdout"}, {HAS_STDERR, "stderr"}};
    for (const auto& stream : STREAMS) {
        if (present & stream.first) continue;
        const std::string original = std::string("__") + stream.second + "__";
        if (PySys_SetObject(stream.second, Py_None) != 0 ||
            PySys_SetObject(original.c_str(), Py_None) != 0)
            PyErr_Clear();
    }
}

// Changes what differs from `variables`, and nothing else.
void change_environment_to(const std::vector<std::string>& variables) {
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
}

// Whether the environment is `variables`, entry by entry in the same order:
// a worker takes its host's environment in its order, and a host that
// changed nothing since has it so still.
bool environment_is(const std::vector<std::string>& variables) {
    std::size_t i = 0;
    for (; environ && environ[i]; ++i)
        if (i >= variables.size() || variables[i] != environ[i]) return false;
    return i == variables.size();
}

// Only what differs from the worker's environment is changed: usually
// nothing, which the host says without sending the environment.
void take_environment(WIRE_READER& call) {
    const bool as_the_worker = call.boolean();
    if (!as_the_worker) {
        const std::vector<std::string> variables = call.texts();
        if (!environment_is(variables)) change_environment_to(variables);
    }
    lyr_set_executable_directory(call.text());
}

// The host copies lent blocks out of this process's memory, or asks for one
// as a memory file where it may not, and says how much it has copied, which
// is freed here; the call is over when it lets go.
void serve_lent_blocks(CALL_CHANNEL& channel, const WIRE_WRITER& frame) {
    if (frame.lent().empty()) return;
    std::vector<std::uint64_t> released(frame.lent().size(), 0);
    for (;;) {
        WIRE_READER request;
        if (receive_frame(channel.get(), request) != RECEIVE::FRAME) return;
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
        if (!send_frame(channel.get(), reply)) return;
    }
}

// The host's state of the moment, before anything of the call runs. What
// this process may not take on is said to the host, which asks a worker
// started from its present state instead.
bool take_on_the_host(WIRE_READER& call, CALL_CHANNEL& channel, bool& time_limited,
                      bool& crash_reports_again) {
    const PROCESS_STATE host = read_process_state(call);
    time_limited = call.boolean();
    crash_reports_again = ignores_a_crash_signal(host) || !crash_reports_enabled;
    const std::string refused =
        take_on_process_state(host, worker_state, time_limited ? traceback_signal() : 0);
    if (!refused.empty()) {
        WIRE_WRITER answer;
        answer.u8(STATE_REFUSED);
        answer.text(refused);
        send_frame(channel.get(), answer);
        return false;
    }
    take_sigint_as_the_host_does(host);
    tell_python_the_signals(host);
    // What a script starts stays below this process, so that a call stopped
    // at its time limit can stop all of it.
    if (time_limited) prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    return true;
}

void run_the_call(WIRE_READER& call, CALL_CHANNEL& channel, WIRE_WRITER& frame) {
    const pid_t me = getpid();
    const OPERATION_CODE operation = call.u32();
    bool time_limited = false;
    bool crash_reports_again = false;
    if (!take_on_the_host(call, channel, time_limited, crash_reports_again)) _exit(0);
    const std::uint8_t present = take_descriptors(call);
    take_environment(call);
    {
        PyGILState_STATE gil = PyGILState_Ensure();
        drop_the_streams_the_host_lacks(present);
        report_where_python_was(crash_reports_again, time_limited);
        ozk_py::read_standard_input_exactly();
        PyGILState_Release(gil);
    }
    RELAY_REPORT relay(channel);
    msg_set_active_report(&relay);

    WIRE_WRITER outputs;
    frame.u8(RESULT);
    try {
        run_operation_in_child(operation, call, frame, outputs, [&channel] { return channel.get(); });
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
}

[[noreturn]] void child_main(UNIQUE_FD given_socket) {
    CALL_CHANNEL channel(std::move(given_socket));
    // While it waits, the spare has the pages copied that calls write, and
    // nothing else: the process ends with its call, whose end does what a
    // shut-down would, and none of the resident lifetime's putting back.
    if (written_pages) written_pages->copy_ahead();
    py_end_with_the_call();
    WIRE_READER call;
    if (receive_frame(channel.get(), call) != RECEIVE::FRAME) _exit(0);  // host or worker left
    WIRE_WRITER frame;
    const pid_t me = getpid();
    try {
        if (call.u8() != CALL) _exit(EXIT_FAILURE);
        run_the_call(call, channel, frame);
    } catch (const std::exception& error) {
        if (getpid() != me) _exit(0);
        frame.clear();
        frame.u8(FAILURE);
        frame.text(error.what());
    }
    // Before the answer: once the host has it, the worker ends this process.
    if (written_pages) written_pages->note();
    try {
        const int socket = channel.get();
        send_frame(socket, frame);
        serve_lent_blocks(channel, frame);
    } catch (const WIRE_ERROR&) {
        _exit(EXIT_FAILURE);
    }
    frame.clear();
    _exit(0);
}

// ---- the worker -----------------------------------------------------------------

struct CHILD_PROCESS {
    pid_t pid = 0;
    UNIQUE_FD pidfd;
    UNIQUE_FD status;      // the worker's end; empty once the host let go
    UNIQUE_FD call_copy;   // the child's end of its call socket, for a rescue
};

class WORKER {
public:
    WORKER(UNIQUE_FD control, UNIQUE_FD rescue) : control_(std::move(control)), rescue_(std::move(rescue)) {}

    // Serves the host until it closes the control socket, then lets the
    // calls still running finish (each ends with its own status socket).
    int run() {
        fork_spares();
        for (;;) {
            if (!control_ && children_.empty()) return end(EXIT_SUCCESS);
            std::vector<pollfd> waiting;
            waiting.push_back({control_ ? control_.get() : -1, POLLIN, 0});
            waiting.push_back({rescue_.get(), POLLIN, 0});
            for (const SPARE& spare : spares_) waiting.push_back({spare.process.pidfd.get(), POLLIN, 0});
            for (const CHILD_PROCESS& child : children_) {
                waiting.push_back({child.pidfd.get(), POLLIN, 0});
                waiting.push_back({child.status ? child.status.get() : -1, POLLIN, 0});
            }
            if (poll(waiting.data(), waiting.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return end(EXIT_FAILURE);
            }
            if (waiting[1].revents) give_back_a_call_socket();
            // The host is served last: what it changes (a new child, a new
            // spare) is not in this round's poll.
            std::size_t at = 2;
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
            if (control_) fork_spares();
            watch_children(waiting, at);
            if (waiting[0].revents && !serve_host()) retire();
        }
    }

private:
    struct SPARE {
        CHILD_PROCESS process;
        UNIQUE_FD call;  // the host's end of the child's call socket
    };

    // The host let go of this worker: no new calls, the spares go.
    void retire() {
        control_.reset();
        for (SPARE& spare : spares_) kill(spare.process.pid, SIGKILL);
        for (SPARE& spare : spares_) waitpid(spare.process.pid, nullptr, 0);
        spares_.clear();
    }

    bool serve_host() {
        WIRE_READER request;
        if (receive_frame(control_.get(), request, 0) != RECEIVE::FRAME) return false;
        if (request.u8() != REQUEST_CHILD) return false;
        fork_spares();
        if (spares_.empty()) {
            WIRE_WRITER refusal;
            refusal.u8(NO_CHILD);
            refusal.text(fork_failure_);
            return send_frame(control_.get(), refusal);
        }
        SPARE& spare = spares_.front();
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
            WIRE_WRITER refusal;
            refusal.u8(NO_CHILD);
            refusal.text(std::string("socketpair: ") + std::strerror(errno));
            return send_frame(control_.get(), refusal);
        }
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
            reply.descriptor(spare.process.pidfd.get());
            if (!send_frame(control_.get(), reply)) return false;
        }
        spare.process.status = std::move(mine);
        children_.push_back(std::move(spare.process));
        spares_.erase(spares_.begin());
        fork_spares();
        return true;
    }

    // A child whose script closed its call socket connects here and gets
    // the copy kept for it; anyone else gets nothing.
    void give_back_a_call_socket() {
        UNIQUE_FD asking(accept4(rescue_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!asking) return;
        ucred peer{};
        socklen_t length = sizeof(peer);
        if (getsockopt(asking.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return;
        for (const CHILD_PROCESS& child : children_) {
            if (child.pid != peer.pid || !child.call_copy) continue;
            WIRE_WRITER reply;
            reply.u8(CHILD);
            reply.descriptor(child.call_copy.get());
            send_frame(asking.get(), reply);
            return;
        }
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
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
            fork_failure_ = std::string("socketpair: ") + std::strerror(errno);
            return;
        }
        UNIQUE_FD host_end(ends[0]), child_end(ends[1]);
        UNIQUE_FD call_copy(fcntl(child_end.get(), F_DUPFD_CLOEXEC, 3));
        std::fflush(nullptr);
        PyGILState_STATE gil = PyGILState_Ensure();
        PyOS_BeforeFork();
        const pid_t pid = fork();
        const int fork_error = errno;
        if (pid == 0) {
            PyOS_AfterFork_Child();
            PyGILState_Release(gil);
            close_worker_descriptors();
            host_end.reset();
            call_copy.reset();
            child_main(std::move(child_end));
        }
        PyOS_AfterFork_Parent();
        PyGILState_Release(gil);
        if (pid < 0) {
            fork_failure_ = std::string("fork: ") + std::strerror(fork_error);
            return;
        }
        SPARE spare;
        spare.process.pid = pid;
        spare.process.pidfd = UNIQUE_FD(pidfd_open(pid));
        spare.process.call_copy = std::move(call_copy);
        spare.call = std::move(host_end);
        spares_.push_back(std::move(spare));
    }

    void fork_spares() {
        while (spares_.size() < spare_count_) {
            const std::size_t before = spares_.size();
            fork_spare();
            if (spares_.size() == before) return;  // fork failed: the next call asks again
        }
    }

    void close_worker_descriptors() {
        control_.reset();
        rescue_.reset();
        for (SPARE& spare : spares_) {
            spare.process.pidfd.reset();
            spare.process.call_copy.reset();
            spare.call.reset();
        }
        spares_.clear();
        for (CHILD_PROCESS& child : children_) {
            child.pidfd.reset();
            child.status.reset();
            child.call_copy.reset();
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
    UNIQUE_FD rescue_;
    std::vector<SPARE> spares_;
    std::vector<CHILD_PROCESS> children_;
    std::string fork_failure_ = "fork failed";
    const std::size_t spare_count_ = spare_children();  // the limit is the worker's own by now
};

// The host's environment as this worker started: its children start with
// it, and the host does not send it again while it has it so.
std::vector<std::string> start_environment;

void take_start_environment() {
    clearenv();
    for (const std::string& variable : start_environment) {
        const std::size_t equals = variable.find('=', 1);
        if (equals != std::string::npos)
            setenv(variable.substr(0, equals).c_str(), variable.c_str() + equals + 1, 1);
    }
}

// The host's first frame: its build, which must be this worker's own, and
// its environment, which becomes the worker's (a program's start takes
// only what fits in its arguments' space).
std::string take_start(int control) {
    WIRE_READER start;
    if (receive_frame(control, start, 60000) != RECEIVE::FRAME || start.u8() != START)
        return "Python worker process could not start: the library sent no start";
    const std::string build = start.text();
    if (build != LYR_PYTHON_BUILD_ID)
        return "Python worker process could not start: the library is of build " + build +
               " and the worker of build " LYR_PYTHON_BUILD_ID;
    start_environment = start.texts();
    take_start_environment();
    return {};
}

void greet(int control, const std::string& failure) {
    WIRE_WRITER greeting;
    greeting.u8(failure.empty() ? WORKER_READY : WORKER_FAILED);
    if (failure.empty()) {
        greeting.text(LYR_PYTHON_BUILD_ID);
        greeting.u32(static_cast<std::uint32_t>(getpid()));
    } else {
        greeting.text(failure);
    }
    send_frame(control, greeting);
}

std::string start_interpreter() {
    std::string failure;
    try {
        // The interpreter specializes code that runs often by writing into
        // it; a call's own steps (search path, environment, the reset) are
        // run here until they are, so children do not copy those pages.
        for (int round = 0; round < WARM_UP_ROUNDS; ++round) warm_a_call();
        py_initialize();
        if (!py_eval(WARM_UP)) failure = "Python worker process could not start: warming up failed";
        learn_python_sigint();  // the call's end puts SIG_IGN back
        crash_reports_enabled = static_cast<bool>(enable_crash_reports());
        py_finalize();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    return failure;
}

UNIQUE_FD listen_for_rescues() {
    choose_rescue_address();
    UNIQUE_FD listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener ||
        bind(listener.get(), reinterpret_cast<const sockaddr*>(&rescue_address), rescue_address_length) != 0 ||
        listen(listener.get(), 16) != 0)
        return UNIQUE_FD();
    return listener;
}

// Once up, the worker lets go of what it had of the host: its directory and
// its standard output and error.
void let_go_of_the_host() {
    if (chdir("/") != 0) {
        // Nothing to hold on to either way.
    }
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
    }
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

}  // namespace

int main() {
    // Ctrl-C at the terminal is for the call's child (and the host), not for
    // the worker that serves every call.
    signal(SIGINT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    if (fcntl(WORKER_CONTROL_FD, F_SETFD, FD_CLOEXEC) != 0) return EXIT_FAILURE;
    // Whatever else the host left open without close-on-exec is not the
    // worker's, and must not reach the calls' children.
    close_range(WORKER_CONTROL_FD + 1, ~0U, 0);
    // The host waits for this first process, which ends at once; the worker
    // goes on in its child, which no host waits for.
    const pid_t worker = fork();
    if (worker < 0) return EXIT_FAILURE;
    if (worker > 0) _exit(EXIT_SUCCESS);
    setpgid(0, 0);
    UNIQUE_FD control(WORKER_CONTROL_FD);
    const std::string refused = take_start(control.get());
    if (!refused.empty()) {
        greet(control.get(), refused);
        return EXIT_FAILURE;
    }
    py_force_lifetime(PY_LIFETIME::RESIDENT);
    const std::string failure = start_interpreter();
    // Whatever the start-up left set is not the host's.
    if (!environment_is(start_environment)) take_start_environment();
    greet(control.get(), failure);
    if (!failure.empty()) return EXIT_FAILURE;
    let_go_of_the_host();
    UNIQUE_FD rescue = listen_for_rescues();
    worker_state = current_process_state();
    written_pages = WRITTEN_PAGES::create();
    // What the start-up freed goes back to the system: every fork copies
    // the page tables of what the worker holds, and every child's end
    // takes them down again (half a megabyte fewer of them).
    malloc_trim(0);
    WORKER worker_process(std::move(control), std::move(rescue));
    return worker_process.run();
}
