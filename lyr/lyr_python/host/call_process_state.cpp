#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "call_process_state.h"

#include "ozk_py.h"
#include "py_ref.h"
#include "signal_dispositions.h"

#include <algorithm>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ozk_py {

namespace {

// ---- the watched functions -------------------------------------------------
// Each replacement holds the original as its self, and calls it with the
// argument it noted: a converted value, so that an object whose __index__ or
// __fspath__ answers differently the second time cannot slip past.

using NOTE = PyObject* (*)(PyObject* first);
/// After the original returned, with what `NOTE` gave.
using DONE = void (*)(PyObject* noted);

// The signal number, noted; null with an error pending when there is none.
PyObject* note_signal(PyObject* first) {
    PY_REF number = PY_REF::steal(PyNumber_Index(first));
    if (!number) return nullptr;
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(number.get(), &overflow);
    if (!overflow && value > 0 && value < INT_MAX)
        call_signal_dispositions().note_change(static_cast<int>(value));
    PyErr_Clear();
    return number.release();
}

// What the original set is the call's own disposition.
void signal_changed(PyObject* number) {
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(number, &overflow);
    if (!overflow && value > 0 && value < INT_MAX)
        call_signal_dispositions().note_changed(static_cast<int>(value));
}

// The variable's name (str or bytes, what the function takes), noted; null
// with an error pending when there is none.
PyObject* note_variable(PyObject* first) {
    PY_REF name = PY_REF::steal(PyOS_FSPath(first));
    if (!name) return nullptr;
    PY_REF encoded = PyUnicode_Check(name.get())
                         ? PY_REF::steal(PyUnicode_EncodeFSDefault(name.get()))
                         : PY_REF::borrow(name.get());
    if (!encoded || !PyBytes_Check(encoded.get())) return nullptr;
    const char* text = PyBytes_AS_STRING(encoded.get());
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()));
    // A name the function refuses changes nothing.
    if (size > 0 && std::strlen(text) == size && !std::strchr(text, '='))
        call_environment().note_change(std::string(text, size));
    return name.release();
}

void variable_changed(PyObject*) {}

template <NOTE note, DONE done>
PyObject* watched(PyObject* original, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs < 1) return PyObject_Vectorcall(original, args, nargs, kwnames);
    PY_REF noted = PY_REF::steal(note(args[0]));
    if (!noted) {
        PyErr_Clear();  // the original raises its own error
        return PyObject_Vectorcall(original, args, nargs, kwnames);
    }
    const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    // os.environ's every assignment comes here: its arguments fit on the
    // stack, and only an odd call needs the heap.
    PyObject* on_stack[4];
    std::vector<PyObject*> on_heap;
    PyObject** converted = on_stack;
    if (total > 4) {
        on_heap.resize(static_cast<std::size_t>(total));
        converted = on_heap.data();
    }
    std::copy(args, args + total, converted);
    converted[0] = noted.get();
    PyObject* result = PyObject_Vectorcall(original, converted, nargs, kwnames);
    done(noted.get());  // also after an error: nothing, or part, may be set
    return result;
}

struct WATCHED_FUNCTION {
    const char* module;
    const char* name;
    PyCFunction implementation;
    PyMethodDef definition;
    std::string documentation;
};

template <NOTE note, DONE done>
WATCHED_FUNCTION watch(const char* module, const char* name) {
    // METH_FASTCALL | METH_KEYWORDS functions travel as PyCFunction.
    using FAST = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
    FAST implementation = &watched<note, done>;
    return {module, name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(implementation)),
            {}, {}};
}

WATCHED_FUNCTION* watched_functions(std::size_t& count) {
#if !defined(_WIN32)
    static WATCHED_FUNCTION functions[] = {
        watch<note_signal, signal_changed>("_signal", "signal"),
        watch<note_signal, signal_changed>("_signal", "siginterrupt"),
        watch<note_variable, variable_changed>("posix", "putenv"),
        watch<note_variable, variable_changed>("posix", "unsetenv"),
    };
#else
    static WATCHED_FUNCTION functions[] = {
        watch<note_signal, signal_changed>("_signal", "signal"),
        watch<note_variable, variable_changed>("nt", "putenv"),
        watch<note_variable, variable_changed>("nt", "unsetenv"),
    };
#endif
    count = sizeof(functions) / sizeof(functions[0]);
    return functions;
}

// help() and inspect keep working on the replacement: it carries the
// original's signature and text.
const char* documentation_of(WATCHED_FUNCTION& function, PyObject* original) {
    if (!function.documentation.empty()) return function.documentation.c_str();
    PY_REF signature = PY_REF::steal(PyObject_GetAttrString(original, "__text_signature__"));
    PY_REF text = PY_REF::steal(PyObject_GetAttrString(original, "__doc__"));
    PyErr_Clear();
    const char* signature_text =
        signature && PyUnicode_Check(signature.get()) ? PyUnicode_AsUTF8(signature.get()) : nullptr;
    const char* text_utf8 = text && PyUnicode_Check(text.get()) ? PyUnicode_AsUTF8(text.get()) : nullptr;
    PyErr_Clear();
    if (signature_text)
        function.documentation = std::string(function.name) + signature_text + "\n--\n\n";
    if (text_utf8) function.documentation += text_utf8;
    return function.documentation.c_str();
}

// Replaces the function in its module, and wherever a module already
// imported a copy of it (os holds posix's or nt's putenv and unsetenv).
bool replace(WATCHED_FUNCTION& function) {
    PY_REF module = PY_REF::steal(PyImport_ImportModule(function.module));
    PY_REF original =
        PY_REF::steal(module ? PyObject_GetAttrString(module.get(), function.name) : nullptr);
    if (!original) return false;
    function.definition = {function.name, function.implementation, METH_FASTCALL | METH_KEYWORDS,
                           documentation_of(function, original.get())};
    PY_REF module_name = PY_REF::steal(PyModule_GetNameObject(module.get()));
    PY_REF replacement = PY_REF::steal(
        module_name ? PyCFunction_NewEx(&function.definition, original.get(), module_name.get())
                    : nullptr);
    if (!replacement || PyObject_SetAttrString(module.get(), function.name, replacement.get()) != 0)
        return false;
    for (const char* holder : {"os", "signal"}) {
        PyObject* other = PyDict_GetItemString(PyImport_GetModuleDict(), holder);  // borrowed
        if (!other) continue;
        PY_REF copy = PY_REF::steal(PyObject_GetAttrString(other, function.name));
        PyErr_Clear();
        if (copy.get() == original.get() &&
            PyObject_SetAttrString(other, function.name, replacement.get()) != 0)
            return false;
    }
    return true;
}

void watch_process_changes() {
    // Importing _signal takes SIGINT when the host left it at its default.
    call_signal_dispositions().note_change(SIGINT);
    std::size_t count = 0;
    WATCHED_FUNCTION* functions = watched_functions(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (replace(functions[i])) continue;
        // Never expected; the call goes on, with this function unwatched.
        py_print_pending_error();
    }
    call_signal_dispositions().note_changed(SIGINT);
}

// The watched signal.signal and Python's default SIGINT handler, as the
// interpreter started: a script that replaces either cannot stop later
// calls from taking SIGINT.
void take_sigint_setter(PY_REF& set_signal, PY_REF& int_handler) {
    PY_REF module = PY_REF::steal(PyImport_ImportModule("_signal"));
    set_signal = PY_REF::steal(module ? PyObject_GetAttrString(module.get(), "signal") : nullptr);
    int_handler = PY_REF::steal(
        module ? PyObject_GetAttrString(module.get(), "default_int_handler") : nullptr);
    PyErr_Clear();
}

std::string current_locale(int category) {
    const char* name = std::setlocale(category, nullptr);
    return name ? name : "";
}

// Puts back `host`, the whole locale's name. Naming the whole locale costs
// more than a call's usual change of it: where every category is known, and
// the host's locale is one name for all, each category is compared on its
// own and only those that differ are set again.
void put_back_locale(const std::string& host) {
#if defined(__GLIBC__)
    static const int CATEGORIES[] = {LC_CTYPE,   LC_NUMERIC, LC_TIME,      LC_COLLATE,
                                     LC_MONETARY, LC_MESSAGES, LC_PAPER,   LC_NAME,
                                     LC_ADDRESS,  LC_TELEPHONE, LC_MEASUREMENT,
                                     LC_IDENTIFICATION};
    if (host.find(';') == std::string::npos) {
        for (const int category : CATEGORIES) {
            const char* now = std::setlocale(category, nullptr);
            if (!now || host != now) std::setlocale(category, host.c_str());
        }
        return;
    }
#endif
    const char* now = std::setlocale(LC_ALL, nullptr);
    if (!now || host != now) std::setlocale(LC_ALL, host.c_str());
}

}  // namespace

void CALL_PROCESS_STATE::save() {
    call_signal_dispositions().begin_call();
    host_locale_ = current_locale(LC_ALL);
}

void CALL_PROCESS_STATE::start(void (*start_interpreter)()) {
    const ENVIRONMENT before = read_environment();
    try {
        start_interpreter();
    } catch (...) {
        call_environment().note_changes_since(before);
        restore();
        throw;
    }
    // Python sets LC_CTYPE for itself, and in a C locale also the LC_CTYPE
    // variable, so that its child processes agree.
    call_environment().note_changes_since(before);
    startup_variables_.clear();
    for (auto& change : environment_changes(before, read_environment())) {
        if (!change.second) continue;
        auto it = before->find(change.first);
        startup_variables_.push_back(
            {change.first,
             it == before->end() ? std::nullopt : std::optional<std::string>(it->second),
             std::move(*change.second)});
    }
    python_ctype_ = current_locale(LC_CTYPE);
    watch_process_changes();
    take_sigint_setter(set_signal_, int_handler_);
}

// Python takes SIGINT as it starts, where the host left it at its default,
// so that a Ctrl-C raises KeyboardInterrupt in the script; the end of the
// call gives it back to the host. A call that takes an interpreter already
// up has it taken again the way Python does it, with signal.signal(SIGINT,
// default_int_handler), which also sets Python's own record of the handler
// that an earlier call's script may have changed. Python lets only its main
// thread set a handler, and only that thread ever raises KeyboardInterrupt:
// a call on another thread leaves SIGINT to the host.
void CALL_PROCESS_STATE::enter_python_signals() {
    if (!set_signal_ || !int_handler_) return;
    call_signal_dispositions().note_change(SIGINT);
    if (!call_signal_dispositions().host_left_default(SIGINT)) return;
    PY_REF number = PY_REF::steal(PyLong_FromLong(SIGINT));
    if (!number) return PyErr_Clear();
    // signal.signal first runs the handlers of signals already caught: a
    // Ctrl-C that came as the last call ended raises here, and is that
    // call's; once it is handled the handler is set.
    for (int attempt = 0; attempt < 2; ++attempt) {
        PY_REF previous = PY_REF::steal(PyObject_CallFunctionObjArgs(
            set_signal_.get(), number.get(), int_handler_.get(), nullptr));
        if (previous) return;
        const bool late_interrupt = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
        PyErr_Clear();
        if (!late_interrupt) return;
    }
}

void CALL_PROCESS_STATE::enter_python_locale() const {
    if (python_ctype_.empty()) return;
    const char* now = std::setlocale(LC_CTYPE, nullptr);
    if (!now || python_ctype_ != now) std::setlocale(LC_CTYPE, python_ctype_.c_str());
}

void CALL_PROCESS_STATE::enter_python_environment() const {
    for (const STARTUP_VARIABLE& variable : startup_variables_) {
        const char* now = std::getenv(variable.name.c_str());
        const bool as_before = variable.before ? now && *variable.before == now : !now;
        if (!as_before) continue;
        call_environment().set_for_call(variable.name, variable.value);
    }
}

void CALL_PROCESS_STATE::before_shutdown() {
    set_signal_.reset();
    int_handler_.reset();
    call_signal_dispositions().begin_shutdown();
}

void CALL_PROCESS_STATE::abandon() {
    set_signal_.release();
    int_handler_.release();
}

void CALL_PROCESS_STATE::after_shutdown() { call_signal_dispositions().end_shutdown(); }

std::vector<std::string> CALL_PROCESS_STATE::restore() {
    std::vector<std::string> names = call_environment().end_call();
    call_signal_dispositions().end_call();
    put_back_locale(host_locale_);
    return names;
}

}  // namespace ozk_py
