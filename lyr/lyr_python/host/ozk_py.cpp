#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "ozk_py.h"

#include "lyr_common.h"
#include "ozk_msg.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#if !defined(_WIN32)
extern char** environ;
#endif

#ifndef LYR_PYTHON_EXECUTABLE
#  define LYR_PYTHON_EXECUTABLE "python3"
#endif

namespace {

constexpr const char* HOST_MODULE = "OZK_PY";
constexpr const char* HOST_SOURCE = "lyr/lyr_python/host/ozk_py";

[[noreturn]] void internal_error(const std::string& text, int line) {
    MSG_INTERNAL_ERROR::report(text.c_str(), HOST_MODULE, HOST_SOURCE, line);
}

// Owns one reference; the host layer's own small twin of the library's type.
struct OWNED {
    PyObject* p;
    explicit OWNED(PyObject* object) : p(object) {}
    ~OWNED() { Py_XDECREF(p); }
    OWNED(const OWNED&) = delete;
    OWNED& operator=(const OWNED&) = delete;
    void reset(PyObject* object) {
        Py_XDECREF(p);
        p = object;
    }
};
using PY_REF_HOLDER = OWNED;

// ---- the host's process state around a call ------------------------------

// Python changes these when it starts, and again when a script merely imports
// signal or subprocess; the host's own handling must survive every call.
class SIGNAL_DISPOSITIONS {
public:
    void save() {
#if !defined(_WIN32)
        for (size_t i = 0; i < COUNT; ++i) sigaction(SIGNALS[i], nullptr, &saved_[i]);
#else
        saved_int_ = std::signal(SIGINT, SIG_DFL);
        std::signal(SIGINT, saved_int_);
#endif
    }
    // Python's socket and file code expects a write to a closed peer to fail
    // with EPIPE, not to end the process; what Python itself would set up,
    // for the duration of the call only.
    void ignore_write_signals_while_python_runs() const {
#if !defined(_WIN32)
        for (int signal_number : {SIGPIPE, SIGXFSZ}) {
            struct sigaction current {};
            sigaction(signal_number, nullptr, &current);
            if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL) {
                struct sigaction ignore {};
                ignore.sa_handler = SIG_IGN;
                sigemptyset(&ignore.sa_mask);
                sigaction(signal_number, &ignore, nullptr);
            }
        }
#endif
    }

    void restore() const {
#if !defined(_WIN32)
        for (size_t i = 0; i < COUNT; ++i) sigaction(SIGNALS[i], &saved_[i], nullptr);
#else
        std::signal(SIGINT, saved_int_);
#endif
    }

private:
#if !defined(_WIN32)
    static constexpr int SIGNALS[] = {SIGINT, SIGPIPE, SIGXFSZ};
    static constexpr size_t COUNT = sizeof(SIGNALS) / sizeof(SIGNALS[0]);
    struct sigaction saved_[COUNT] {};
#else
    void (*saved_int_)(int) = SIG_DFL;
#endif
};

using ENVIRONMENT_MAP = std::map<std::string, std::string>;
// Read twice a call. A call usually sees one of two environments: the
// host's, and the host's with the one variable the call sets; both are kept,
// and a read that finds one of them again hands out the same map.
using ENVIRONMENT = std::shared_ptr<const ENVIRONMENT_MAP>;

char** process_environment() {
#if !defined(_WIN32)
    return environ;
#else
    return _environ;
#endif
}

struct ENVIRONMENT_SNAPSHOT {
    std::vector<std::string> entries;
    ENVIRONMENT map;
    bool matches(char** current) const {
        size_t i = 0;
        for (; current && current[i]; ++i)
            if (i >= entries.size() || entries[i] != current[i]) return false;
        return i == entries.size();
    }
};

ENVIRONMENT_SNAPSHOT take_snapshot(char** current) {
    ENVIRONMENT_SNAPSHOT snapshot;
    auto variables = std::make_shared<ENVIRONMENT_MAP>();
    for (size_t i = 0; current && current[i]; ++i) {
        snapshot.entries.emplace_back(current[i]);
        // On Windows a name may start with "=" (per-drive directories).
        const char* equals = std::strchr(current[i] + 1, '=');
        if (!equals) continue;
        variables->emplace(std::string(static_cast<const char*>(current[i]), equals),
                           std::string(equals + 1));
    }
    snapshot.map = std::move(variables);
    return snapshot;
}

ENVIRONMENT read_environment() {
    static ENVIRONMENT_SNAPSHOT recent[2];
    char** current = process_environment();
    for (const ENVIRONMENT_SNAPSHOT& snapshot : recent)
        if (snapshot.map && snapshot.matches(current)) return snapshot.map;
    recent[1] = std::move(recent[0]);
    recent[0] = take_snapshot(current);
    return recent[0].map;
}

void set_variable(const std::string& name, const std::string* value) {
#if !defined(_WIN32)
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
#else
    _putenv_s(name.c_str(), value ? value->c_str() : "");
#endif
}

// A script's os.environ assignments reach the process environment; undo them
// so that the next call starts from the environment the host set. Returns
// the environment as the call left it, which is what os.environ holds.
ENVIRONMENT restore_environment(const ENVIRONMENT& saved) {
    ENVIRONMENT now = read_environment();
    if (now == saved || *now == *saved) return now;
    for (const auto& entry : *now)
        if (saved->find(entry.first) == saved->end()) set_variable(entry.first, nullptr);
    for (const auto& entry : *saved) {
        auto it = now->find(entry.first);
        if (it == now->end() || it->second != entry.second)
            set_variable(entry.first, &entry.second);
    }
    return now;
}

// What turns `from` into `to`: (name, value) pairs, a null value removing
// the name.
using ENVIRONMENT_CHANGES = std::vector<std::pair<std::string, const std::string*>>;
ENVIRONMENT_CHANGES environment_changes(const ENVIRONMENT& from, const ENVIRONMENT& to) {
    ENVIRONMENT_CHANGES changes;
    if (from == to) return changes;
    for (const auto& entry : *from)
        if (to->find(entry.first) == to->end()) changes.emplace_back(entry.first, nullptr);
    for (const auto& entry : *to) {
        auto it = from->find(entry.first);
        if (it == from->end() || it->second != entry.second)
            changes.emplace_back(entry.first, &entry.second);
    }
    return changes;
}

// ---- start-up ---------------------------------------------------------------

// CPython cannot be started again in a process where a start-up failed
// half-way (it keeps the failed path configuration and fails worse), so the
// first failure is kept and every later start-up reports it without calling
// into the broken runtime.
std::string& startup_failure() {
    static std::string text;
    return text;
}

void start_interpreter() {
    if (!startup_failure().empty()) internal_error(startup_failure(), __LINE__);
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    struct CONFIG_GUARD {
        PyConfig* config;
        ~CONFIG_GUARD() { PyConfig_Clear(config); }
    } guard{&config};

    // The host owns its signals; another Python configured for the user
    // (PYTHONHOME, PYTHONPATH) must not break the tool's embedded one.
    config.install_signal_handlers = 0;
    config.use_environment = 0;
    config.parse_argv = 0;
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, LYR_PYTHON_EXECUTABLE);
    if (!PyStatus_Exception(status)) {
        if (const char* home = std::getenv("LYR_PYTHON_HOME"))
            status = PyConfig_SetBytesString(&config, &config.home, home);
    }
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    if (PyStatus_Exception(status)) {
        std::string text = "Python interpreter failed to start";
        if (status.func) text += std::string(" in ") + status.func;
        if (status.err_msg) text += std::string(": ") + status.err_msg;
        startup_failure() = text;
        internal_error(text, __LINE__);
    }
}

// The resident interpreter's reset, written in Python because it works on
// Python's own structures. It is our constant text, never outside input.
constexpr const char* RESET_SOURCE = R"PY(
import atexit, importlib, os, sys

_start_path = list(sys.path)
_start_argv = list(sys.argv)
_start_streams = (sys.stdin, sys.stdout, sys.stderr)

def _fresh_main():
    import builtins
    main = sys.modules.get('__main__')
    if main is None:
        main = type(sys)('__main__')
        sys.modules['__main__'] = main
    namespace = main.__dict__
    namespace.clear()
    namespace.update(__name__='__main__', __doc__=None, __package__=None,
                     __loader__=None, __spec__=None, __builtins__=builtins)

_modules_before_call = set(sys.modules)

def begin_call(changes):
    # `changes` brings os.environ to the process environment: (name, value)
    # byte pairs, a value of None removing the name.
    global _modules_before_call
    data = os.environ._data
    for key, value in changes:
        key = os.environ.encodekey(os.fsdecode(key))
        if value is None:
            data.pop(key, None)
        else:
            data[key] = os.environ.encodevalue(os.fsdecode(value))
    _modules_before_call = set(sys.modules)
    _fresh_main()

def _flush(stream):
    try:
        stream.flush()
    except BaseException:
        pass

def _normalized(path):
    # Absolute paths need no current directory: normpath alone is cheap.
    return os.path.normpath(path) if os.path.isabs(path) else os.path.abspath(path)

def _under(path, directories):
    try:
        path = _normalized(path)
    except BaseException:
        return False
    return any(path == d or path.startswith(d + os.sep) for d in directories)

def _origins(module):
    found = []
    for name in ('__file__',):
        try:
            value = module.__dict__.get(name)
        except BaseException:
            value = None
        if isinstance(value, str):
            found.append(value)
    try:
        found.extend(p for p in module.__dict__.get('__path__', None) or () if isinstance(p, str))
    except BaseException:
        pass
    return found

def before_shutdown():
    # threading takes the thread that imported it for the main thread, and
    # its shut-down waits for that thread's lock, which only that OS thread
    # can release. When the interpreter is shut down from another thread the
    # wait would never end; the lock is left out, real threads are still
    # waited for.
    threading = sys.modules.get('threading')
    if threading is None:
        return
    try:
        main = threading._main_thread
        if main.ident != threading.get_ident():
            with threading._shutdown_locks_lock:
                threading._shutdown_locks.discard(main._tstate_lock)
    except AttributeError:
        pass

def end_call():
    try:
        atexit._run_exitfuncs()
    except BaseException:
        pass
    for stream in (sys.stdout, sys.stderr):
        _flush(stream)
    sys.stdin, sys.stdout, sys.stderr = _start_streams
    added = []
    for entry in sys.path:
        if isinstance(entry, str) and entry not in _start_path:
            added.append(_normalized(entry or '.'))
    # Only modules that came during this call can come from its directories:
    # those of earlier calls were removed at their end.
    if added:
        for name in set(sys.modules) - _modules_before_call:
            module = sys.modules.get(name)
            if module is not None and any(_under(o, added) for o in _origins(module)):
                sys.modules.pop(name, None)
    # The finders of the call's directories stay cached: the next call of the
    # same script needs them again, and invalidate_caches() below makes them
    # read their directories afresh.
    sys.path[:] = _start_path
    sys.argv = list(_start_argv)
    for name in ('last_type', 'last_value', 'last_traceback'):
        sys.__dict__.pop(name, None)
    importlib.invalidate_caches()
    _fresh_main()
)PY";

class INTERPRETER {
public:
    ~INTERPRETER() { shut_down_at_exit(); }

    void take() {
        signals_.save();
        signals_.ignore_write_signals_while_python_runs();
        environment_ = read_environment();
        // A call that reaches this process's interpreter runs resident
        // under the isolated lifetime (host-layer users, the worker).
        lifetime_ = py_lifetime() == PY_LIFETIME::FRESH ? PY_LIFETIME::FRESH : PY_LIFETIME::RESIDENT;
        if (lifetime_ == PY_LIFETIME::FRESH) {
            take_fresh();
        } else {
            take_resident();
        }
        active_ = true;
    }

    void give_back() {
        if (!active_) return;
        active_ = false;
        if (lifetime_ == PY_LIFETIME::FRESH) {
            Py_FinalizeEx();
        } else {
            reset_resident();
            PyGILState_Release(gil_);
        }
        // What the script changed is undone in the process environment; its
        // os.environ still holds it until the next call brings it back.
        ENVIRONMENT left = restore_environment(environment_);
        if (lifetime_ == PY_LIFETIME::RESIDENT) python_environment_ = std::move(left);
        signals_.restore();
    }

    bool active() const { return active_; }

    /// The statement compiled, borrowed. The resident interpreter keeps the
    /// few statements that every call runs (search path, environment) so
    /// that they are compiled once.
    PyObject* compiled(const char* statement, PY_REF_HOLDER& holder) {
        const bool cache = lifetime_ == PY_LIFETIME::RESIDENT;
        if (cache) {
            auto it = compiled_.find(statement);
            if (it != compiled_.end()) return it->second;
        }
        PyObject* code = Py_CompileString(statement, "<string>", Py_file_input);
        if (!code) return nullptr;
        if (cache && compiled_.size() < COMPILED_LIMIT) {
            compiled_.emplace(statement, code);
            return code;
        }
        holder.reset(code);
        return code;
    }

private:
    void take_fresh() {
        if (resident_alive_) {
            // Switching from resident to fresh: the resident interpreter
            // must go first, or this call would reuse it.
            shut_down_resident();
        }
        try {
            start_interpreter();
        } catch (...) {
            signals_.restore();
            throw;
        }
    }

    void take_resident() {
        if (!resident_alive_) {
            try {
                start_interpreter();
            } catch (...) {
                signals_.restore();
                throw;
            }
            load_reset_module();
            python_environment_ = environment_;
            PyEval_SaveThread();  // calls take the GIL on their own threads
            resident_alive_ = true;
        }
        gil_ = PyGILState_Ensure();
        begin_resident_call();
    }

    void load_reset_module() {
        OWNED code(Py_CompileString(RESET_SOURCE, "<lyr_python reset>", Py_file_input));
        OWNED module(code.p ? PyImport_ExecCodeModule("_lyr_python_reset", code.p) : nullptr);
        if (!module.p) {
            py_print_pending_error();
            internal_error("resident interpreter reset could not be set up", __LINE__);
        }
        sys_modules_forget("_lyr_python_reset");
        reset_ = module.p;
        Py_INCREF(reset_);
    }

    static void sys_modules_forget(const char* name) {
        PyObject* modules = PyImport_GetModuleDict();
        if (PyDict_DelItemString(modules, name) != 0) PyErr_Clear();
    }

    // os.environ is brought to the process environment with only what
    // changed since it last matched: usually the one variable the previous
    // call set and the reset removed again.
    void begin_resident_call() {
        OWNED changes(PyList_New(0));
        for (const auto& change : environment_changes(python_environment_, environment_)) {
            const std::string& name = change.first;
            OWNED pair(change.second
                           ? Py_BuildValue("(y#y#)", name.data(), static_cast<Py_ssize_t>(name.size()),
                                           change.second->data(),
                                           static_cast<Py_ssize_t>(change.second->size()))
                           : Py_BuildValue("(y#O)", name.data(), static_cast<Py_ssize_t>(name.size()),
                                           Py_None));
            if (pair.p && changes.p) PyList_Append(changes.p, pair.p);
        }
        python_environment_ = environment_;
        OWNED result(changes.p ? PyObject_CallMethod(reset_, "begin_call", "O", changes.p) : nullptr);
        if (!result.p) py_print_pending_error();
    }

    void reset_resident() {
        if (PyErr_Occurred()) PyErr_Clear();
        OWNED result(PyObject_CallMethod(reset_, "end_call", nullptr));
        if (!result.p) py_print_pending_error();
    }

    // Runs when the process exits or the library is unloaded. A call still
    // running on another thread owns the interpreter: leave it alone rather
    // than wait for it.
    void shut_down_at_exit() {
        if (!resident_alive_ || active_ || !Py_IsInitialized()) return;
        shut_down_resident();
    }

    // May run on any thread: the GIL is taken with this thread's own state,
    // since the one the interpreter started with may belong to another.
    void shut_down_resident() {
        PyGILState_Ensure();
        if (reset_) {
            OWNED result(PyObject_CallMethod(reset_, "before_shutdown", nullptr));
            if (!result.p) PyErr_Clear();
        }
        forget_resident_objects();
        Py_FinalizeEx();
        resident_alive_ = false;
    }

    void forget_resident_objects() {
        for (auto& entry : compiled_) Py_DECREF(entry.second);
        compiled_.clear();
        Py_XDECREF(reset_);
        reset_ = nullptr;
    }

    SIGNAL_DISPOSITIONS signals_;
    ENVIRONMENT environment_;
    ENVIRONMENT python_environment_;  // what the resident os.environ holds
    PY_LIFETIME lifetime_ = PY_LIFETIME::RESIDENT;
    bool active_ = false;
    bool resident_alive_ = false;
    PyGILState_STATE gil_{};
    PyObject* reset_ = nullptr;
    static constexpr std::size_t COMPILED_LIMIT = 64;
    std::map<std::string, PyObject*> compiled_;
};

INTERPRETER& interpreter() {
    static INTERPRETER instance;
    return instance;
}

std::recursive_mutex& call_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// SystemExit must never reach PyErr_Print, which would end the host process.
// Returns whether the pending SystemExit means success (code None or 0).
bool consume_system_exit() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    OWNED owned_type(type), owned_value(value), owned_traceback(traceback);
    OWNED code(value ? PyObject_GetAttrString(value, "code") : nullptr);
    PyErr_Clear();
    if (!code.p || code.p == Py_None) return true;
    if (PyLong_Check(code.p)) {
        const long number = PyLong_AsLong(code.p);
        PyErr_Clear();
        if (number == 0) return true;
        LYR_COMMON_MSG::print_msg(LYR_MSG_ERROR, 0, "Python script exited with status %ld",
                                  number);
        return false;
    }
    OWNED text(PyObject_Str(code.p));
    const char* utf8 = text.p ? PyUnicode_AsUTF8(text.p) : nullptr;
    PyErr_Clear();
    LYR_COMMON_MSG::print_msg(LYR_MSG_ERROR, 0, "Python script exited: %s", utf8 ? utf8 : "");
    return false;
}

void flush_python_stream(const char* name) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (!stream || stream == Py_None) return;
    OWNED result(PyObject_CallMethod(stream, "flush", nullptr));
    if (!result.p) PyErr_Clear();
}

// The script's traceback starts at the script: the frames of runpy, which
// runs it, are left out.
void drop_runner_frames() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject* first = traceback;
    while (first && first != Py_None) {
        OWNED frame(PyObject_GetAttrString(first, "tb_frame"));
        OWNED code(frame.p ? PyObject_GetAttrString(frame.p, "f_code") : nullptr);
        OWNED name(code.p ? PyObject_GetAttrString(code.p, "co_filename") : nullptr);
        PyErr_Clear();
        const char* text = name.p && PyUnicode_Check(name.p) ? PyUnicode_AsUTF8(name.p) : nullptr;
        if (!text || std::strcmp(text, "<frozen runpy>") != 0) break;
        OWNED next(PyObject_GetAttrString(first, "tb_next"));
        PyErr_Clear();
        if (!next.p || next.p == Py_None) break;
        first = next.p;  // kept alive by the traceback chain
    }
    if (first != traceback) {
        Py_XINCREF(first);
        Py_XDECREF(traceback);
        traceback = first;
        if (value) PyException_SetTraceback(value, traceback);
    }
    PyErr_Restore(type, value, traceback);
}

bool report_failure() {
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) return consume_system_exit();
    py_print_pending_error();
    return false;
}

}  // namespace

// The lifetime when LYR_PYTHON_INTERPRETER is unset: the one switch for the
// default. Isolation needs Linux (posix_spawn, SCM_RIGHTS, memfd, pidfd,
// PR_SET_PDEATHSIG); elsewhere calls stay resident.
#if defined(__linux__)
constexpr PY_LIFETIME PY_DEFAULT_LIFETIME = PY_LIFETIME::ISOLATED;
#else
constexpr PY_LIFETIME PY_DEFAULT_LIFETIME = PY_LIFETIME::RESIDENT;
#endif

std::atomic<int> forced_lifetime{-1};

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
    internal_error(std::string("LYR_PYTHON_INTERPRETER is ") + value +
                       ": the accepted values are isolated, resident and fresh"
#if !defined(__linux__)
                       " (isolated on Linux only)"
#endif
                   ,
                   __LINE__);
}

void py_initialize() {
    if (interpreter().active()) internal_error("py_initialize called twice in one call", __LINE__);
    interpreter().take();
}

void py_finalize() { interpreter().give_back(); }

bool py_is_active() { return interpreter().active(); }

const char* py_version() { return Py_GetVersion(); }

bool py_eval(char const* statement) {
    if (!statement) return false;
    PyObject* main = PyImport_AddModule("__main__");  // borrowed
    if (!main) return report_failure();
    PyObject* globals = PyModule_GetDict(main);  // borrowed
    PY_REF_HOLDER holder(nullptr);
    PyObject* code = interpreter().compiled(statement, holder);
    OWNED result(code ? PyEval_EvalCode(code, globals, globals) : nullptr);
    return result.p ? true : report_failure();
}

void py_print_pending_error() {
    if (!PyErr_Occurred()) return;
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
        OWNED type(nullptr), value(nullptr), traceback(nullptr);
        PyErr_Fetch(&type.p, &value.p, &traceback.p);
        LYR_COMMON_MSG::print_msg(LYR_MSG_ERROR, 0, "Python code raised SystemExit");
        return;
    }
    // What the script printed comes before its traceback; the flush must not
    // run with the error pending.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    flush_python_stream("stdout");
    PyErr_Restore(type, value, traceback);
    PyErr_Print();
    flush_python_stream("stderr");
}

#if defined(__GNUC__)
#  pragma GCC diagnostic push
#  pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
void py_set_argv(int argc, wchar_t** argv) {
    // Deprecated since 3.11; kept behind this one function so that moving to
    // setting sys.argv directly is one change.
    PySys_SetArgvEx(argc, argv, 0);
}
#if defined(__GNUC__)
#  pragma GCC diagnostic pop
#endif

bool py_source_with_args(int argc, char const** argv) {
    if (argc <= 0 || !argv || !argv[0]) return false;
    std::vector<std::unique_ptr<wchar_t, void (*)(void*)>> owned;
    std::vector<wchar_t*> wide;
    for (int i = 0; i < argc; ++i) {
        wchar_t* text = Py_DecodeLocale(argv[i] ? argv[i] : "", nullptr);
        if (!text) return false;
        owned.emplace_back(text, PyMem_RawFree);
        wide.push_back(text);
    }
    py_set_argv(argc, wide.data());

    OWNED runpy(PyImport_ImportModule("runpy"));
    OWNED path(runpy.p ? PyUnicode_DecodeFSDefault(argv[0]) : nullptr);
    OWNED run_path(path.p ? PyObject_GetAttrString(runpy.p, "run_path") : nullptr);
    OWNED args(run_path.p ? PyTuple_Pack(1, path.p) : nullptr);
    OWNED kwargs(args.p ? Py_BuildValue("{s:s}", "run_name", "__main__") : nullptr);
    OWNED result(kwargs.p ? PyObject_Call(run_path.p, args.p, kwargs.p) : nullptr);
    if (!result.p && !PyErr_ExceptionMatches(PyExc_SystemExit)) drop_runner_frames();
    const bool ok = result.p ? true : report_failure();
    flush_python_stream("stdout");
    flush_python_stream("stderr");
    return ok;
}

PY_CALL_LOCK::PY_CALL_LOCK() { call_mutex().lock(); }
PY_CALL_LOCK::~PY_CALL_LOCK() { call_mutex().unlock(); }
