#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "interpreter_lifetime.h"

#include "call_process_state.h"
#include "interpreter_startup.h"
#include "ozk_py.h"
#include "ozk_py_internal_error.h"
#include "resident_reset.h"
#include "standard_input.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace ozk_py {

namespace {

// Compiled once per resident interpreter, up to a limit of statements and of
// their size: a caller that runs ever new statements, or large generated ones,
// must not grow the process. The library's own statements are short.
class STATEMENT_CACHE {
public:
    /// Only the resident interpreter's statements are kept: a fresh one's
    /// code dies with it.
    PY_REF compiled(const char* statement, bool resident) {
        if (resident) {
            auto it = compiled_.find(statement);
            if (it != compiled_.end()) return PY_REF::borrow(it->second.get());
        }
        PY_REF code = PY_REF::steal(Py_CompileString(statement, "<string>", Py_file_input));
        if (code && resident && compiled_.size() < LIMIT &&
            std::strlen(statement) <= SIZE_LIMIT)
            compiled_.emplace(statement, PY_REF::borrow(code.get()));
        return code;
    }
    /// Drops them; needs the GIL.
    void forget() { compiled_.clear(); }
    /// Gives them up without touching the interpreter, which is out of reach.
    void abandon() {
        for (auto& entry : compiled_) entry.second.release();
        compiled_.clear();
    }

private:
    static constexpr std::size_t LIMIT = 64;
    // A search-path statement holds a directory of up to PATH_MAX bytes.
    static constexpr std::size_t SIZE_LIMIT = 8192;
    std::map<std::string, PY_REF> compiled_;
};

// The one interpreter of the process, and what a call changes of the process
// around it.
class INTERPRETER {
public:
    ~INTERPRETER() { shut_down_at_exit(); }

    void take() {
        process_state_.save();
        // A call that reaches this process's interpreter runs resident
        // under the isolated lifetime (host-layer users, the worker).
        lifetime_ = py_lifetime() == PY_LIFETIME::FRESH ? PY_LIFETIME::FRESH : PY_LIFETIME::RESIDENT;
        if (lifetime_ == PY_LIFETIME::FRESH)
            take_fresh();
        else
            take_resident();
        active_ = true;
    }

    void give_back() {
        if (!active_) return;
        active_ = false;
        if (lifetime_ == PY_LIFETIME::RESIDENT && ends_with_its_process_) {
            // Nothing is put back, neither in the interpreter nor in the
            // process: it ends with the call.
            reset_.end_call_ending_its_process();
            PyGILState_Release(gil_);
            return;
        }
        if (lifetime_ == PY_LIFETIME::FRESH) {
            leave_unread_standard_input();
            process_state_.before_shutdown();
            Py_FinalizeEx();
            process_state_.after_shutdown();
            process_state_.restore();
        } else {
            reset_.end_call();
            // What the script changed is undone in the process environment;
            // its os.environ still holds it until the next call brings it
            // back.
            put_back_ = process_state_.restore();
            PyGILState_Release(gil_);
        }
    }

    bool active() const { return active_; }
    std::uint64_t resident_serial() const {
        return active_ && lifetime_ == PY_LIFETIME::RESIDENT ? resident_serial_ : 0;
    }
    /// Up between calls: a fork must bring it into the child in one piece.
    bool resident_between_calls() const { return resident_alive_ && !active_; }

    bool set_environ_item(PyObject* environ, const char* name, PyObject* value) {
        return active_ && lifetime_ == PY_LIFETIME::RESIDENT &&
               reset_.set_environ_item(environ, name, value);
    }

    PY_REF compiled(const char* statement) {
        return statements_.compiled(statement, lifetime_ == PY_LIFETIME::RESIDENT);
    }

    void end_with_the_call() {
        if (resident_alive_ && !active_) ends_with_its_process_ = true;
    }

private:
    void take_fresh() {
        // Switching from resident to fresh: the resident interpreter must go
        // first, or this call would reuse it.
        if (resident_alive_) shut_down_resident();
        process_state_.start(start_interpreter);
        read_standard_input_exactly();
    }

    void take_resident() {
        if (!resident_alive_) {
            start_resident();
            gil_ = PyGILState_Ensure();
        } else {
            gil_ = PyGILState_Ensure();
            process_state_.enter_python_locale();
            process_state_.enter_python_environment();
            process_state_.enter_python_signals();
        }
        if (ends_with_its_process_)
            begin_call_ending_its_process();
        else
            begin_resident_call();
    }

    // Only os.environ is brought to the process environment: the reset's
    // own start of a call notes what the call will find (sys.modules, entry
    // by entry), to put back what a call that ends with its process never
    // needs put back, and touches a page of every module it notes.
    void begin_call_ending_its_process() {
        ENVIRONMENT host = read_environment();
        const ENVIRONMENT_CHANGES changes = environment_changes(python_environment_, host);
        python_environment_ = std::move(host);
        if (!changes.empty()) reset_.begin_call_ending_its_process(changes);
    }

    void start_resident() {
        process_state_.start(start_interpreter);
        reset_.load();
        ++resident_serial_;
        python_environment_ = read_environment();
        PyEval_SaveThread();  // calls take the GIL on their own threads
        resident_alive_ = true;
    }

    // os.environ is brought to the process environment with only what
    // changed since it last matched, and the variables the last call set
    // and the process got back.
    void begin_resident_call() {
        ENVIRONMENT host = read_environment();
        ENVIRONMENT_CHANGES changes = environment_changes(python_environment_, host);
        for (const std::string& name : put_back_) {
            auto it = host->find(name);
            changes.emplace_back(name, it == host->end() ? std::nullopt
                                                         : std::optional<std::string>(it->second));
        }
        put_back_.clear();
        python_environment_ = std::move(host);
        reset_.begin_call(changes);
    }

    // Runs when the process exits or the library is unloaded. A call still
    // running on another thread owns the interpreter: leave it alone rather
    // than wait for it, and its objects with it.
    void shut_down_at_exit() {
        if (!resident_alive_) return;
        if (active_ || !Py_IsInitialized()) {
            statements_.abandon();
            reset_.abandon();
            process_state_.abandon();
            return;
        }
        process_state_.save();
        shut_down_resident();
        process_state_.restore();
    }

    // May run on any thread: the GIL is taken with this thread's own state,
    // since the one the interpreter started with may belong to another.
    void shut_down_resident() {
        PyGILState_Ensure();
        process_state_.before_shutdown();
        reset_.before_shutdown();
        statements_.forget();
        reset_.forget();
        Py_FinalizeEx();
        process_state_.after_shutdown();
        resident_alive_ = false;
    }

    CALL_PROCESS_STATE process_state_;
    ENVIRONMENT python_environment_;     // what the resident os.environ holds
    std::vector<std::string> put_back_;  // ... but for these names
    PY_LIFETIME lifetime_ = PY_LIFETIME::RESIDENT;
    bool active_ = false;
    bool resident_alive_ = false;
    std::uint64_t resident_serial_ = 0;  // one more each time a resident interpreter starts
    PyGILState_STATE gil_{};
    RESIDENT_RESET reset_;
    STATEMENT_CACHE statements_;
    bool ends_with_its_process_ = false;  // an isolated call's child
};

INTERPRETER& interpreter() {
    static INTERPRETER instance;
    return instance;
}

// Whole calls, one at a time across the process's threads. Recursive on one
// thread (a message report may call back into the library), and safe across
// fork: the depth belongs to the thread, so a child that goes on with its
// parent's call still holds the lock, and one that does not, does not.
class CALL_LOCK {
public:
    void lock() {
        if (depth_++ == 0) mutex_.lock();
    }
    void unlock() {
        if (--depth_ == 0) mutex_.unlock();
    }
    bool held_here() const { return depth_ > 0; }

    // A host's fork waits for the call under way and brings the resident
    // interpreter into the child in one piece, as os.fork does. A fork that
    // comes from within a call on this thread, or from Python code on a
    // thread of its own, needs nothing more: Python did its part, and in a
    // call the lock goes on being held.
    void before_fork() {
        fork_held_lock_ = false;
        fork_took_gil_ = false;
        if (held_here() || (Py_IsInitialized() && PyGILState_Check())) return;
        mutex_.lock();
        fork_held_lock_ = true;
        if (!interpreter().resident_between_calls() || !Py_IsInitialized()) return;
        fork_gil_ = PyGILState_Ensure();
        PyOS_BeforeFork();
        fork_took_gil_ = true;
    }
    void after_fork_in_parent() {
        if (fork_took_gil_) {
            PyOS_AfterFork_Parent();
            PyGILState_Release(fork_gil_);
        }
        if (fork_held_lock_) mutex_.unlock();
    }
    void after_fork_in_child() {
        if (fork_took_gil_) {
            PyOS_AfterFork_Child();
            PyGILState_Release(fork_gil_);
        }
        // Taken by this fork's own prepare step: let go of it as the parent
        // does. Otherwise a call of another thread, which is not in the
        // child, may have held it (a fork from a Python thread).
        if (fork_held_lock_) {
            mutex_.unlock();
            return;
        }
        if (!held_here()) new (&mutex_) std::mutex();
    }

private:
    std::mutex mutex_;
    static thread_local int depth_;
    static thread_local bool fork_held_lock_;
    static thread_local bool fork_took_gil_;
    static thread_local PyGILState_STATE fork_gil_;
};

thread_local int CALL_LOCK::depth_ = 0;
thread_local bool CALL_LOCK::fork_held_lock_ = false;
thread_local bool CALL_LOCK::fork_took_gil_ = false;
thread_local PyGILState_STATE CALL_LOCK::fork_gil_{};

CALL_LOCK& call_lock();

#if !defined(_WIN32)
void lock_before_fork() { call_lock().before_fork(); }
void unlock_after_fork_in_parent() { call_lock().after_fork_in_parent(); }
void unlock_after_fork_in_child() { call_lock().after_fork_in_child(); }
#endif

CALL_LOCK& call_lock() {
    static CALL_LOCK lock;
#if !defined(_WIN32)
    static const bool fork_handlers = pthread_atfork(lock_before_fork, unlock_after_fork_in_parent,
                                                     unlock_after_fork_in_child) == 0;
    (void)fork_handlers;
#endif
    return lock;
}

}  // namespace

PY_REF compiled_statement(const char* statement) { return interpreter().compiled(statement); }

bool set_call_environ_item(PyObject* environ, const char* name, PyObject* value) {
    return interpreter().set_environ_item(environ, name, value);
}

std::uint64_t resident_interpreter_serial() { return interpreter().resident_serial(); }

}  // namespace ozk_py

namespace {

// The lifetime when LYR_PYTHON_INTERPRETER is unset: the one switch for the
// default. Isolation needs Linux (posix_spawn, SCM_RIGHTS, memfd, pidfd,
// PR_SET_PDEATHSIG); elsewhere calls stay resident.
#if defined(__linux__)
constexpr PY_LIFETIME PY_DEFAULT_LIFETIME = PY_LIFETIME::ISOLATED;
#else
constexpr PY_LIFETIME PY_DEFAULT_LIFETIME = PY_LIFETIME::RESIDENT;
#endif

std::atomic<int> forced_lifetime{-1};

}  // namespace

void py_force_lifetime(PY_LIFETIME lifetime) { forced_lifetime = static_cast<int>(lifetime); }

PY_LIFETIME py_lifetime() {
    if (forced_lifetime >= 0) return static_cast<PY_LIFETIME>(forced_lifetime.load());
    const char* value = std::getenv("LYR_PYTHON_INTERPRETER");
    if (!value || !*value) return PY_DEFAULT_LIFETIME;
    if (std::strcmp(value, "resident") == 0) return PY_LIFETIME::RESIDENT;
    if (std::strcmp(value, "fresh") == 0) return PY_LIFETIME::FRESH;
#if defined(__linux__)
    if (std::strcmp(value, "isolated") == 0) return PY_LIFETIME::ISOLATED;
#endif
    ozk_py::internal_error(std::string("LYR_PYTHON_INTERPRETER is ") + value +
                               ": the accepted values are isolated, resident and fresh"
#if !defined(__linux__)
                               " (isolated on Linux only)"
#endif
                           ,
                           __LINE__);
}

void py_initialize() {
    if (ozk_py::interpreter().active())
        ozk_py::internal_error("py_initialize called twice in one call", __LINE__);
    ozk_py::interpreter().take();
}

void py_finalize() { ozk_py::interpreter().give_back(); }

void py_end_with_the_call() { ozk_py::interpreter().end_with_the_call(); }

bool py_is_active() { return ozk_py::interpreter().active(); }

const char* py_version() { return Py_GetVersion(); }

PY_CALL_LOCK::PY_CALL_LOCK() { ozk_py::call_lock().lock(); }
PY_CALL_LOCK::~PY_CALL_LOCK() { ozk_py::call_lock().unlock(); }
