#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "interpreter_lifetime.h"

#include "call_process_state.h"
#include "interpreter_startup.h"
#include "ozk_py.h"
#include "ozk_py_internal_error.h"
#include "resident_reset.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace ozk_py {

namespace {

// Compiled once per resident interpreter, up to a limit: a caller that runs
// ever new statements must not grow the process.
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
        if (code && resident && compiled_.size() < LIMIT)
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
    std::map<std::string, PY_REF> compiled_;
};

// The one interpreter of the process, and what a call changes of the process
// around it.
class INTERPRETER {
public:
    ~INTERPRETER() { shut_down_at_exit(); }

    void take() {
        process_state_.save();
        lifetime_ = py_lifetime();
        if (lifetime_ == PY_LIFETIME::FRESH)
            take_fresh();
        else
            take_resident();
        active_ = true;
    }

    void give_back() {
        if (!active_) return;
        active_ = false;
        if (lifetime_ == PY_LIFETIME::FRESH) {
            Py_FinalizeEx();
        } else {
            reset_.end_call();
            PyGILState_Release(gil_);
        }
        // What the script changed is undone in the process environment; its
        // os.environ still holds it until the next call brings it back.
        ENVIRONMENT left = process_state_.restore();
        if (lifetime_ == PY_LIFETIME::RESIDENT) python_environment_ = std::move(left);
    }

    bool active() const { return active_; }

    PY_REF compiled(const char* statement) {
        return statements_.compiled(statement, lifetime_ == PY_LIFETIME::RESIDENT);
    }

private:
    void take_fresh() {
        // Switching from resident to fresh: the resident interpreter must go
        // first, or this call would reuse it.
        if (resident_alive_) shut_down_resident();
        start();
    }

    void take_resident() {
        if (!resident_alive_) start_resident();
        gil_ = PyGILState_Ensure();
        begin_resident_call();
    }

    void start() {
        try {
            start_interpreter();
        } catch (...) {
            process_state_.restore_signals();
            throw;
        }
    }

    void start_resident() {
        start();
        reset_.load();
        python_environment_ = process_state_.environment();
        PyEval_SaveThread();  // calls take the GIL on their own threads
        resident_alive_ = true;
    }

    // os.environ is brought to the process environment with only what
    // changed since it last matched: usually the one variable the previous
    // call set and the reset removed again.
    void begin_resident_call() {
        const ENVIRONMENT& host = process_state_.environment();
        ENVIRONMENT_CHANGES changes = environment_changes(python_environment_, host);
        python_environment_ = host;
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
            return;
        }
        shut_down_resident();
    }

    // May run on any thread: the GIL is taken with this thread's own state,
    // since the one the interpreter started with may belong to another.
    void shut_down_resident() {
        PyGILState_Ensure();
        reset_.before_shutdown();
        statements_.forget();
        reset_.forget();
        Py_FinalizeEx();
        resident_alive_ = false;
    }

    CALL_PROCESS_STATE process_state_;
    ENVIRONMENT python_environment_;  // what the resident os.environ holds
    PY_LIFETIME lifetime_ = PY_LIFETIME::RESIDENT;
    bool active_ = false;
    bool resident_alive_ = false;
    PyGILState_STATE gil_{};
    RESIDENT_RESET reset_;
    STATEMENT_CACHE statements_;
};

INTERPRETER& interpreter() {
    static INTERPRETER instance;
    return instance;
}

std::recursive_mutex& call_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

}  // namespace

PY_REF compiled_statement(const char* statement) { return interpreter().compiled(statement); }

}  // namespace ozk_py

PY_LIFETIME py_lifetime() {
    const char* value = std::getenv("LYR_PYTHON_INTERPRETER");
    return value && std::strcmp(value, "fresh") == 0 ? PY_LIFETIME::FRESH : PY_LIFETIME::RESIDENT;
}

void py_initialize() {
    if (ozk_py::interpreter().active())
        ozk_py::internal_error("py_initialize called twice in one call", __LINE__);
    ozk_py::interpreter().take();
}

void py_finalize() { ozk_py::interpreter().give_back(); }

bool py_is_active() { return ozk_py::interpreter().active(); }

const char* py_version() { return Py_GetVersion(); }

PY_CALL_LOCK::PY_CALL_LOCK() { ozk_py::call_mutex().lock(); }
PY_CALL_LOCK::~PY_CALL_LOCK() { ozk_py::call_mutex().unlock(); }
