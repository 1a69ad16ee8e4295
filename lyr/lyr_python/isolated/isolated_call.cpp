// The isolated lifetime: every call runs in a process of its own.
//
// Why: in the host's own process a script can change anything the next call
// or the host relies on (signals, environment, builtins, modules, threads),
// an extension that cannot be initialized twice breaks a fresh start, and a
// crash or a hang ends or blocks the tool. A process per call seals all of
// it; forking it from an interpreter that is already up keeps it fast.
//
// Design:
//  - The workers, their spare children and how a call gets one are in
//    worker_pool.cpp; this file holds a call's conversation with its child.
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
//    did to its worker.
//  - During an isolated call a host that leaves SIGINT at its default does
//    not die of a Ctrl-C: the child, in the host's process group, gets it
//    and the script raises KeyboardInterrupt, as it would in the host.
//  - Every failure of this machinery reaches the caller as an internal
//    error, never as another exception.
//  - Byte blocks above a few kilobytes are written straight into the
//    script's bytearray in the child and lent back from it (block_moves.h),
//    or cross in sealed memory files where the system refuses that; a root
//    key crosses only in socket frames, whose buffers are wiped.
#include "isolated/isolated_call.h"

#include "host/lyr_common.h"
#include "host/ozk_fd.h"
#include "host/ozk_msg.h"
#include "host/ozk_py.h"
#include "isolated/process_state.h"
#include "isolated/process_tree.h"
#include "isolated/protocol.h"
#include "isolated/worker_pool.h"
#include "reporting/internal_error.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

extern char** environ;

namespace lyr_python::isolated {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int STATUS_LIMIT_MS = 10000;
/// How long a child stopped at its time limit has to print its tracebacks.
constexpr int TRACEBACK_GRACE_MS = 200;
/// The longest single wait; a longer time limit is waited for in turns.
constexpr long long LONGEST_WAIT_MS = 60 * 60 * 1000;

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

// Whether the host's environment is `worker`'s, entry by entry: a worker
// takes its host's in its order, and a host that changed nothing since has
// it so still.
bool environment_is(const std::vector<std::string>& worker) {
    std::size_t i = 0;
    for (; environ && environ[i]; ++i)
        if (i >= worker.size() || worker[i] != environ[i]) return false;
    return i == worker.size();
}

// The host's environment, or only that it is the one the worker started
// with, which its children have: usually so, and then nothing is copied.
void write_environment(WIRE_WRITER& frame, const CHILD_LEASE& lease) {
    const bool as_the_worker = lease.worker_environment && environment_is(*lease.worker_environment);
    frame.boolean(as_the_worker);
    if (!as_the_worker) frame.texts(environment_now());
}

void write_call(WIRE_WRITER& frame, const HOST_CALL& call, const CHILD_LEASE& lease,
                const PROCESS_STATE& state, bool time_limited) {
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
    write_environment(frame, lease);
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
    const std::vector<BLOCK_TO_WRITE> to_write = frame.to_write();
    std::vector<bool> written(to_write.size(), false);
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
        case BLOCK_WANTED: {
            WIRE_WRITER reply;
            answer_block_wanted(in, to_write, written, lease.pid, lease.pidfd.get(), reply);
            send_frame(lease.call.get(), reply);  // a child gone shows as the end next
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

void run_isolated(const HOST_CALL& call) {
    std::string timeout_text;
    const std::optional<double> timeout = call_timeout(timeout_text);
    SIGINT_SHIELD shield;
    RUNNING_CALL running;
    try {
        const PROCESS_STATE state = current_process_state();
        pid_t refused_by = 0;
        std::string refusal;
        // A worker whose child cannot take on the host's state is replaced
        // by one started from it, which can.
        for (int attempt = 0; attempt < 2; ++attempt) {
            CHILD_LEASE lease = running.lease_child(state.credentials, refused_by);
            WIRE_WRITER frame;
            write_call(frame, call, lease, state, timeout.has_value());
            if (converse(call, lease, frame, timeout, timeout_text, refusal) == CALL_END::DONE) return;
            refused_by = lease.worker;
        }
        call_machinery_failed("it could not take on the host's process state: " + refusal);
    } catch (const WIRE_ERROR& error) {
        call_machinery_failed(error.what());
    }
}

}  // namespace lyr_python::isolated
