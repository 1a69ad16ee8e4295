#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "resident_reset.h"

#include "ozk_py.h"
#include "ozk_py_internal_error.h"
#include "resident_reset_source.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace ozk_py {

namespace {

constexpr const char* MODULE_NAME = "_lyr_python_reset";

// Scripts must not find (or replace) the reset by importing it.
void forget_module_of_sys(const char* name) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    if (PyDict_DelItemString(modules, name) != 0) PyErr_Clear();
}

// (name, value) byte pairs, a value of None removing the name.
PY_REF change_list(const ENVIRONMENT_CHANGES& changes) {
    PY_REF list = PY_REF::steal(PyList_New(0));
    for (const auto& change : changes) {
        const std::string& name = change.first;
        const auto name_size = static_cast<Py_ssize_t>(name.size());
        PY_REF pair = PY_REF::steal(
            change.second ? Py_BuildValue("(y#y#)", name.data(), name_size, change.second->data(),
                                          static_cast<Py_ssize_t>(change.second->size()))
                          : Py_BuildValue("(y#O)", name.data(), name_size, Py_None));
        if (pair && list) PyList_Append(list.get(), pair.get());
    }
    return list;
}

PY_REF bytes_of(const std::string& text) {
    return PY_REF::steal(
        PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

#if !defined(_WIN32)
// os.environ keeps the process environment's own bytes, name to value, on
// this system: the changes go straight into it, as os.environ's encoding
// would put them, without a Python loop. False when one could not.
bool apply_to_environ_data(PyObject* data, const ENVIRONMENT_CHANGES& changes) {
    for (const auto& change : changes) {
        PY_REF name = bytes_of(change.first);
        PY_REF value = change.second ? bytes_of(*change.second) : PY_REF();
        if (!name || (change.second && !value)) return false;
        if (value) {
            if (PyDict_SetItem(data, name.get(), value.get()) != 0) return false;
        } else if (PyDict_DelItem(data, name.get()) != 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
            PyErr_Clear();
        }
    }
    return true;
}
#endif

PY_REF attribute(const PY_REF& module, const char* name) {
    return PY_REF::steal(PyObject_GetAttrString(module.get(), name));
}

// _host_starts_with(now, before): the reset's test of whether dict `now`
// begins with every entry of dict `before`, the same objects in the same
// order. It runs on builtins and sys.modules at the end of every call, and a
// C loop over their entries costs a small part of the Python one.
bool two_dicts(PyObject* const* args, Py_ssize_t nargs, const char* function) {
    if (nargs == 2 && PyDict_Check(args[0]) && PyDict_Check(args[1])) return true;
    PyErr_Format(PyExc_TypeError, "%s takes two dicts", function);
    return false;
}

// Walks `now` past the entries of `before`; false when they differ. No
// Python code runs in the loop, so neither dict can change under it.
bool walk_past(PyObject* now, PyObject* before, Py_ssize_t& now_position) {
    if (PyDict_GET_SIZE(now) < PyDict_GET_SIZE(before)) return false;
    Py_ssize_t before_position = 0;
    PyObject *key = nullptr, *value = nullptr, *old_key = nullptr, *old_value = nullptr;
    while (PyDict_Next(before, &before_position, &old_key, &old_value)) {
        if (!PyDict_Next(now, &now_position, &key, &value) || key != old_key || value != old_value)
            return false;
    }
    return true;
}

PyObject* starts_with(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!two_dicts(args, nargs, "_host_starts_with")) return nullptr;
    Py_ssize_t position = 0;
    return PyBool_FromLong(walk_past(args[0], args[1], position));
}

// _host_entries(d): the dict's keys and values in order, flat (key, value,
// key, value, ...), in one tuple.
PyObject* entries(PyObject*, PyObject* names) {
    if (!PyDict_Check(names)) {
        PyErr_SetString(PyExc_TypeError, "_host_entries takes a dict");
        return nullptr;
    }
    // Made first: making it may run the collector, and with it Python code
    // that changes the dict; filling it runs none.
    PyObject* flat = PyTuple_New(2 * PyDict_GET_SIZE(names));
    if (!flat) return nullptr;
    Py_ssize_t position = 0;
    Py_ssize_t index = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(names, &position, &key, &value)) {
        Py_INCREF(key);
        Py_INCREF(value);
        PyTuple_SET_ITEM(flat, index++, key);
        PyTuple_SET_ITEM(flat, index++, value);
    }
    return flat;
}

// The keys that follow `flat` (as _host_entries gives them) in dict `now`;
// None when `now` does not begin with them, null with an error set when the
// list could not be made.
PyObject* keys_added(PyObject* now, PyObject* flat) {
    // Made first, for the same reason as above.
    PY_REF keys = PY_REF::steal(PyList_New(0));
    if (!keys) return nullptr;
    const Py_ssize_t count = PyTuple_GET_SIZE(flat) / 2;
    if (PyDict_GET_SIZE(now) < count) Py_RETURN_NONE;
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *value = nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!PyDict_Next(now, &position, &key, &value) || key != PyTuple_GET_ITEM(flat, 2 * i) ||
            value != PyTuple_GET_ITEM(flat, 2 * i + 1))
            Py_RETURN_NONE;
    }
    while (PyDict_Next(now, &position, &key, &value))
        if (PyList_Append(keys.get(), key) != 0) return nullptr;
    return keys.release();
}

// _host_added_keys(now, entries): keys_added, for the reset's own use.
PyObject* added_keys(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyDict_Check(args[0]) || !PyTuple_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "_host_added_keys takes a dict and a tuple");
        return nullptr;
    }
    return keys_added(args[0], args[1]);
}

bool same_list_items(PyObject* now, PyObject* before) {
    const Py_ssize_t size = PyList_GET_SIZE(now);
    if (size != PyList_GET_SIZE(before)) return false;
    for (Py_ssize_t i = 0; i < size; ++i)
        if (PyList_GET_ITEM(now, i) != PyList_GET_ITEM(before, i)) return false;
    return true;
}

// _host_same_items(a, b): whether lists `a` and `b` hold the same objects in
// the same order, told without their __eq__.
PyObject* same_items(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyList_Check(args[0]) || !PyList_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "_host_same_items takes two lists");
        return nullptr;
    }
    return PyBool_FromLong(same_list_items(args[0], args[1]));
}

#if PY_VERSION_HEX < 0x030E0000
#define LYR_PYTHON_DICT_VERSIONS 1
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
unsigned long long version_of(PyObject* names) {
    return reinterpret_cast<PyDictObject*>(names)->ma_version_tag;
}
#pragma GCC diagnostic pop

// _host_dict_version(d): the version CPython gives a dict, a new one on
// every change of it. Deprecated, and with no successor on every Python
// this library supports; the reset does without it where it is missing.
PyObject* dict_version(PyObject*, PyObject* names) {
    if (!PyDict_Check(names)) {
        PyErr_SetString(PyExc_TypeError, "_host_dict_version takes a dict");
        return nullptr;
    }
    return PyLong_FromUnsignedLongLong(version_of(names));
}
#endif

PyMethodDef host_functions[] = {
    {"_host_starts_with", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&starts_with)),
     METH_FASTCALL, nullptr},
    {"_host_entries", entries, METH_O, nullptr},
    {"_host_added_keys", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&added_keys)),
     METH_FASTCALL, nullptr},
    {"_host_same_items", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&same_items)),
     METH_FASTCALL, nullptr},
#if PY_VERSION_HEX < 0x030E0000
    {"_host_dict_version", dict_version, METH_O, nullptr},
#endif
    {nullptr, nullptr, 0, nullptr},
};

// The module, with the host's functions in it before its code runs.
PY_REF run_reset_module(PyObject* code) {
    PyObject* module = PyImport_AddModule(MODULE_NAME);  // borrowed, held by sys.modules
    if (!module || PyModule_AddFunctions(module, host_functions) != 0) return PY_REF();
    return PY_REF::steal(PyImport_ExecCodeModule(MODULE_NAME, code));
}

}  // namespace

// ---- the module's objects, bound by name at its load --------------------------

namespace {

bool fast_paths_on = true;

// The module's objects the host's steps and checks read. The module mutates
// the lists and dicts among them in place and never binds their names again;
// the names it does bind again are read from its namespace at each use. A
// name the module no longer has is an internal error at its load.
enum OBJECT : int {
    NAMESPACE_OF_SYS, BUILTINS, START_BUILTINS, CALL_EXIT_FUNCTIONS, ATEXIT_NAMES, REGISTER,
    UNREGISTER, STREAM_NAMES, START_STREAMS, START_STREAM_STATES, PATH, START_PATH, META_PATH,
    START_META_PATH, PATH_HOOKS, START_PATH_HOOKS, MODULES, IMPORTER_CACHE, START_ARGV,
    START_HOOKS, START_RECURSION_LIMIT, START_SETTINGS, GETTRACE, GETPROFILE, START_GC_ENABLED,
    GC_GET_THRESHOLD, START_GC_THRESHOLD, FILTERS, START_FILTERS, MAIN_NAMES, FILE_FINDER, TIME,
    RUN_STEP, THREADS_STEP, PUT_ENVIRONMENT, END_STEPS, WEAKREF_COUNT,
    OBJECT_COUNT
};

// What an object must be for the unchecked reads of it.
enum SHAPE { ANY, LIST, DICT, TUPLE, TYPE, INT };

struct OBJECT_ROW {
    OBJECT object;
    const char* name;
    SHAPE shape;
};

constexpr OBJECT_ROW OBJECT_ROWS[] = {
    {NAMESPACE_OF_SYS, "_sys", DICT},
    {BUILTINS, "_builtins", DICT},
    {START_BUILTINS, "_start_builtins", DICT},
    {CALL_EXIT_FUNCTIONS, "_call_exit_functions", LIST},
    {ATEXIT_NAMES, "_atexit", DICT},
    {REGISTER, "register", ANY},
    {UNREGISTER, "unregister", ANY},
    {STREAM_NAMES, "_STREAM_NAMES", TUPLE},
    {START_STREAMS, "_start_streams", LIST},
    {START_STREAM_STATES, "_start_stream_states", LIST},
    {PATH, "_path", LIST},
    {START_PATH, "_start_path", LIST},
    {META_PATH, "_meta_path", LIST},
    {START_META_PATH, "_start_meta_path", LIST},
    {PATH_HOOKS, "_path_hooks", LIST},
    {START_PATH_HOOKS, "_start_path_hooks", LIST},
    {MODULES, "_modules", DICT},
    {IMPORTER_CACHE, "_importer_cache", DICT},
    {START_ARGV, "_start_argv", LIST},
    {START_HOOKS, "_start_hooks", LIST},
    {START_RECURSION_LIMIT, "_start_recursion_limit", INT},
    {START_SETTINGS, "_start_settings", TUPLE},
    {GETTRACE, "_gettrace", ANY},
    {GETPROFILE, "_getprofile", ANY},
    {START_GC_ENABLED, "_start_gc_enabled", ANY},
    {GC_GET_THRESHOLD, "_gc_get_threshold", ANY},
    {START_GC_THRESHOLD, "_start_gc_threshold", ANY},
    {FILTERS, "_filters", LIST},
    {START_FILTERS, "_start_filters", LIST},
    {MAIN_NAMES, "_MAIN_NAMES", DICT},
    {FILE_FINDER, "_FileFinder", TYPE},
    {TIME, "_time", ANY},
    {RUN_STEP, "_run_step", ANY},
    {THREADS_STEP, "_threads_started_here_are_waited_for", ANY},
    {PUT_ENVIRONMENT, "_put_environment_changes", ANY},
    {END_STEPS, "_END_STEPS", TUPLE},
    {WEAKREF_COUNT, "_getweakrefcount", ANY},
};
static_assert(sizeof(OBJECT_ROWS) / sizeof(OBJECT_ROWS[0]) == OBJECT_COUNT, "a row per object");

bool has_shape(PyObject* object, SHAPE shape) {
    switch (shape) {
        case LIST: return PyList_CheckExact(object);
        case DICT: return PyDict_CheckExact(object);
        case TUPLE: return PyTuple_CheckExact(object);
        case TYPE: return PyType_Check(object);
        case INT: return PyLong_CheckExact(object);
        case ANY: return true;
    }
    return false;
}

enum KEY : int {
    K_PATH, K_META_PATH, K_PATH_HOOKS, K_MODULES, K_IMPORTER_CACHE, K_ARGV, K_LAST_TYPE,
    K_LAST_VALUE, K_LAST_TRACEBACK, K_REGISTER, K_UNREGISTER, K_MAIN, K_WARNINGS, K_FILTERS,
    K_THREADING, K_CLOSED, K_DICT, K_ENCODING, K_ERRORS, K_LINE_BUFFERING, K_WRITE_THROUGH,
    K_STDOUT, K_STDERR, K_FLUSH, K_PATH_MTIME, K_INVALIDATE_CACHES, K_MODULES_BEFORE_CALL,
    K_IMPORTER_CACHE_VERSION, K_KEPT_CALL_KEYS, K_NAME,
    KEY_COUNT
};
constexpr const char* KEY_TEXTS[KEY_COUNT] = {
    "path", "meta_path", "path_hooks", "modules", "path_importer_cache", "argv", "last_type",
    "last_value", "last_traceback", "register", "unregister", "__main__", "warnings", "filters",
    "threading", "closed", "__dict__", "encoding", "errors", "line_buffering", "write_through",
    "stdout", "stderr", "flush", "_path_mtime", "invalidate_caches", "_modules_before_call",
    "_importer_cache_version", "_kept_call_keys", "__name__",
};

}  // namespace

// A step of the host's, or a check of one of the module's: true when done,
// false with an error pending or (a check) when the step has work to do.
using STEP_FUNCTION = bool (*)(RESIDENT_RESET::VIEW&);

struct RESIDENT_RESET::VIEW {
    /// One of the module's _END_STEPS: the host's own, or the module's
    /// function with the host's check of it (none: it runs at every call).
    struct STEP {
        STEP_FUNCTION host_step = nullptr;
        STEP_FUNCTION check = nullptr;
        bool at_process_end = false;
    };

    PY_REF objects[OBJECT_COUNT];
    PY_REF keys[KEY_COUNT];
    PY_REF names;             // the module's namespace
    std::vector<STEP> steps;  // by _END_STEPS
    bool fast = true;         // the checks, and the host's reuse of what it made
    unsigned long long clean_builtins_version = 0;
    PY_REF snapshot;          // the snapshot of sys.modules the host took last
    PyObject* snapshot_main = nullptr;  // ... the __main__ in it, which it keeps alive
    // sys.modules's version when a call's end left it as that snapshot.
    unsigned long long clean_modules_version = 0;
    PY_REF main;              // the __main__ the host made last
    PY_REF main_entries;      // ... and its names then, as entries() gives them

    /// Whether the snapshot the module holds is the one the host took.
    bool snapshot_is_current() const {
        return snapshot && PyDict_GetItemWithError(names.get(), keys[K_MODULES_BEFORE_CALL].get()) ==
                               snapshot.get();
    }
    void forget_snapshot() {
        snapshot.reset();
        snapshot_main = nullptr;
        clean_modules_version = 0;
    }

    PyObject* get(OBJECT object) const { return objects[object].get(); }
    PyObject* key(KEY key) const { return keys[key].get(); }
    void abandon() {
        for (PY_REF& object : objects) object.release();
        for (PY_REF& key : keys) key.release();
        snapshot.release();
        main.release();
        main_entries.release();
        names.release();
    }
};

namespace {

using VIEW = RESIDENT_RESET::VIEW;

// dict[key], borrowed, or null when missing. Every key here is an exact str.
PyObject* item(PyObject* dict, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (!value) PyErr_Clear();
    return value;
}

// What dict.get(key) gives: None for a missing key.
PyObject* item_or_none(PyObject* dict, PyObject* key) {
    PyObject* value = item(dict, key);
    return value ? value : Py_None;
}

PY_REF call(PyObject* function) { return PY_REF::steal(PyObject_CallNoArgs(function)); }

bool same_dict_entries(PyObject* now, PyObject* before) {
    Py_ssize_t position = 0;
    return PyDict_GET_SIZE(now) == PyDict_GET_SIZE(before) && walk_past(now, before, position);
}

// ---- the host's own steps: every call has work in them ------------------------
// The module has no copy of them; _END_STEPS names each by a string.

// What the call printed leaves with it, whatever the call left as the streams.
bool flush_call_output(VIEW& view) {
    for (KEY name : {K_STDOUT, K_STDERR}) {
        PyObject* stream = item(view.get(NAMESPACE_OF_SYS), view.key(name));
        if (!stream || stream == Py_None) continue;
        PY_REF flushing = PY_REF::borrow(stream);  // flush() may rebind sys.stdout
        PY_REF flushed = PY_REF::steal(PyObject_CallMethodNoArgs(flushing.get(), view.key(K_FLUSH)));
        if (!flushed) PyErr_Clear();
    }
    return true;
}

// sys.path the start's list with the start's entries again, whatever the call
// made of it, and sys.argv a new list of the start's (the next call sets its
// own in it).
bool put_back_search_path_and_argv(VIEW& view) {
    PyObject* names = view.get(NAMESPACE_OF_SYS);
    PyObject* path = view.get(PATH);
    if (item(names, view.key(K_PATH)) != path && PyDict_SetItem(names, view.key(K_PATH), path) != 0)
        return false;
    if (PyList_SetSlice(path, 0, PyList_GET_SIZE(path), view.get(START_PATH)) != 0) return false;
    PY_REF argv = PY_REF::steal(PyList_GetSlice(view.get(START_ARGV), 0, PY_SSIZE_T_MAX));
    return argv && PyDict_SetItem(names, view.key(K_ARGV), argv.get()) == 0;
}

// A finder reads its directory again when the directory's mtime changed. A
// file added within the same timestamp tick as the directory's last change
// leaves the mtime as it was, so the listing of a directory of the calls'
// (those the module's _bound_importer_cache kept) changed this recently is
// read again.
bool reread_recent_directories(VIEW& view) {
    PY_REF kept = PY_REF::borrow(item(view.names.get(), view.key(K_KEPT_CALL_KEYS)));
    if (!kept || !PyList_CheckExact(kept.get())) {
        PyErr_SetString(PyExc_TypeError, "_kept_call_keys is not a list");
        return false;
    }
    if (PyList_GET_SIZE(kept.get()) == 0) return true;
    PY_REF now = call(view.get(TIME));
    const double seconds = now ? PyFloat_AsDouble(now.get()) : -1.0;
    if (!now || PyErr_Occurred()) return false;
    // invalidate_caches is Python code: the list and finders are held.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kept.get()); ++i) {
        PY_REF key = PY_REF::borrow(PyList_GET_ITEM(kept.get(), i));
        PY_REF finder = PY_REF::borrow(item(view.get(IMPORTER_CACHE), key.get()));
        if (!finder || Py_TYPE(finder.get()) != reinterpret_cast<PyTypeObject*>(view.get(FILE_FINDER)))
            continue;
        PY_REF changed = PY_REF::steal(PyObject_GetAttr(finder.get(), view.key(K_PATH_MTIME)));
        const double mtime = changed ? PyFloat_AsDouble(changed.get()) : -1.0;
        if (!changed || PyErr_Occurred()) return false;
        if (seconds - mtime >= 2.0) continue;
        PY_REF done = PY_REF::steal(
            PyObject_CallMethodNoArgs(finder.get(), view.key(K_INVALIDATE_CACHES)));
        if (!done) return false;
    }
    return true;
}

// Clears the __main__ the host made, and says so, when nothing but
// sys.modules, the modules' snapshot and the host hold it or its names (no
// function, frame, thread or weak reference of the call's), and the call
// only imported modules into it: it is then as good as new once they are
// gone. False, with the module untouched, otherwise.
bool cleared_main_as_made(VIEW& view) {
    PyObject* main = item(view.get(MODULES), view.key(K_MAIN));
    if (!main || main != view.main.get() || !view.main_entries) return false;
    PyObject* names = PyModule_GetDict(main);
    PY_REF added = PY_REF::steal(names ? keys_added(names, view.main_entries.get()) : nullptr);
    if (!added || !PyList_CheckExact(added.get())) return false;
    // Counted after the list is made, which may run the collector.
    const Py_ssize_t holders = 2 + (view.snapshot_is_current() && view.snapshot_main == main);
    if (Py_REFCNT(main) != holders || Py_REFCNT(names) != 1) return false;
    PY_REF weak = PY_REF::steal(PyObject_CallOneArg(view.get(WEAKREF_COUNT), main));
    if (!weak || !PyLong_CheckExact(weak.get()) || PyLong_AsLong(weak.get()) != 0) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(added.get()); ++i) {
        PyObject* name = PyList_GET_ITEM(added.get(), i);
        PyObject* value = PyUnicode_CheckExact(name) ? item(names, name) : nullptr;
        if (!value || !PyModule_CheckExact(value) || item(view.get(MODULES), name) != value)
            return false;
    }
    // sys.modules keeps each module alive: taking the names runs no Python.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(added.get()); ++i)
        if (PyDict_DelItem(names, PyList_GET_ITEM(added.get(), i)) != 0) return false;
    return true;
}

bool install_new_main(VIEW& view) {
    view.main.reset();
    view.main_entries.reset();
    PY_REF main = PY_REF::steal(PyModule_New("__main__"));
    if (!main || PyDict_Update(PyModule_GetDict(main.get()), view.get(MAIN_NAMES)) != 0) return false;
    PY_REF made = PY_REF::steal(entries(nullptr, PyModule_GetDict(main.get())));
    if (!made || PyDict_SetItem(view.get(MODULES), view.key(K_MAIN), main.get()) != 0) return false;
    view.main = std::move(main);
    view.main_entries = std::move(made);
    return true;
}

// A new one every call, unless the last is as made: a thread the call left
// running still uses the old one's names.
bool install_main_for_next_call(VIEW& view) {
    if (view.fast && cleared_main_as_made(view)) return true;
    PyErr_Clear();
    return install_new_main(view);
}

// ---- the checks of the module's steps: true when the step has nothing to do --
// A check only looks; whatever it finds, the step's work is the module's.

bool exit_functions_unchanged(VIEW& view) {
    PyObject* names = view.get(ATEXIT_NAMES);
    return PyList_GET_SIZE(view.get(CALL_EXIT_FUNCTIONS)) == 0 &&
           item(names, view.key(K_REGISTER)) == view.get(REGISTER) &&
           item(names, view.key(K_UNREGISTER)) == view.get(UNREGISTER);
}

bool builtins_as_at_start(VIEW& view) {
    PyObject* now = view.get(BUILTINS);
#if defined(LYR_PYTHON_DICT_VERSIONS)
    if (view.clean_builtins_version != 0 && version_of(now) == view.clean_builtins_version)
        return true;
#endif
    if (!same_dict_entries(now, view.get(START_BUILTINS))) return false;
#if defined(LYR_PYTHON_DICT_VERSIONS)
    view.clean_builtins_version = version_of(now);
#endif
    return true;
}

// A stream as the module found it at start-up: open, with the same instance
// attributes and text settings.
bool stream_as_at_start(VIEW& view, PyObject* stream, PyObject* state) {
    PY_REF closed = PY_REF::steal(PyObject_GetAttr(stream, view.key(K_CLOSED)));
    if (closed.get() != Py_False) return false;
    if (state == Py_None) return true;  // the step leaves this stream's state alone
    if (!PyTuple_CheckExact(state) || PyTuple_GET_SIZE(state) != 5) return false;
    PY_REF instance = PY_REF::steal(PyObject_GetAttr(stream, view.key(K_DICT)));
    if (!instance || !PyDict_CheckExact(instance.get()) ||
        !PyDict_CheckExact(PyTuple_GET_ITEM(state, 0)) ||
        !same_dict_entries(instance.get(), PyTuple_GET_ITEM(state, 0)))
        return false;
    const KEY settings[] = {K_ENCODING, K_ERRORS, K_LINE_BUFFERING, K_WRITE_THROUGH};
    for (Py_ssize_t i = 0; i < 4; ++i) {
        PY_REF value = PY_REF::steal(PyObject_GetAttr(stream, view.key(settings[i])));
        if (value.get() != PyTuple_GET_ITEM(state, i + 1)) return false;
    }
    return true;
}

bool streams_as_at_start(VIEW& view) {
    PyObject* start = view.get(START_STREAMS);
    PyObject* states = view.get(START_STREAM_STATES);
    if (PyList_GET_SIZE(start) != 3 || PyList_GET_SIZE(states) != 3 ||
        PyTuple_GET_SIZE(view.get(STREAM_NAMES)) != 3)
        return false;
    for (Py_ssize_t i = 0; i < 3; ++i) {
        PY_REF stream = PY_REF::borrow(PyList_GET_ITEM(start, i));
        PY_REF state = PY_REF::borrow(PyList_GET_ITEM(states, i));
        PyObject* name = PyTuple_GET_ITEM(view.get(STREAM_NAMES), i);
        if (!PyUnicode_CheckExact(name) ||
            item_or_none(view.get(NAMESPACE_OF_SYS), name) != stream.get())
            return false;
        if (stream.get() != Py_None && !stream_as_at_start(view, stream.get(), state.get()))
            return false;
    }
    return true;
}

bool finder_list_as_at_start(VIEW& view, KEY name, OBJECT list, OBJECT start) {
    return item(view.get(NAMESPACE_OF_SYS), view.key(name)) == view.get(list) &&
           same_list_items(view.get(list), view.get(start));
}

bool sys_objects_as_at_start(VIEW& view) {
    PyObject* names = view.get(NAMESPACE_OF_SYS);
    return finder_list_as_at_start(view, K_META_PATH, META_PATH, START_META_PATH) &&
           finder_list_as_at_start(view, K_PATH_HOOKS, PATH_HOOKS, START_PATH_HOOKS) &&
           item(names, view.key(K_MODULES)) == view.get(MODULES) &&
           item(names, view.key(K_IMPORTER_CACHE)) == view.get(IMPORTER_CACHE) &&
           !item(names, view.key(K_LAST_TYPE)) && !item(names, view.key(K_LAST_VALUE)) &&
           !item(names, view.key(K_LAST_TRACEBACK));
}

// sys.modules begins with what it held as the call began, and holds no more.
bool modules_as_call_began(VIEW& view) {
    PyObject* before = item(view.names.get(), view.key(K_MODULES_BEFORE_CALL));
    if (!before || !PyTuple_CheckExact(before)) return false;
    PY_REF brought = PY_REF::steal(keys_added(view.get(MODULES), before));
    return brought && PyList_CheckExact(brought.get()) && PyList_GET_SIZE(brought.get()) == 0;
}

bool importer_cache_unchanged(VIEW& view) {
#if defined(LYR_PYTHON_DICT_VERSIONS)
    PyObject* known = item(view.names.get(), view.key(K_IMPORTER_CACHE_VERSION));
    if (!known || !PyLong_CheckExact(known)) return false;
    const unsigned long long version = PyLong_AsUnsignedLongLong(known);
    return !PyErr_Occurred() && version == version_of(view.get(IMPORTER_CACHE));
#else
    (void)view;
    return false;
#endif
}

bool equal(const PY_REF& now, PyObject* start) {
    return now && PyObject_RichCompareBool(now.get(), start, Py_EQ) == 1;
}

bool hooks_and_limits_as_at_start(VIEW& view) {
    PyObject* hooks = view.get(START_HOOKS);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hooks); ++i) {
        PyObject* pair = PyList_GET_ITEM(hooks, i);
        if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2 ||
            !PyUnicode_CheckExact(PyTuple_GET_ITEM(pair, 0)) ||
            item_or_none(view.get(NAMESPACE_OF_SYS), PyTuple_GET_ITEM(pair, 0)) !=
                PyTuple_GET_ITEM(pair, 1))
            return false;
    }
    const long start_limit = PyLong_AsLong(view.get(START_RECURSION_LIMIT));
    if (PyErr_Occurred() || start_limit != Py_GetRecursionLimit()) return false;
    PyObject* settings = view.get(START_SETTINGS);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(settings); ++i) {
        PyObject* setting = PyTuple_GET_ITEM(settings, i);
        if (!PyTuple_CheckExact(setting) || PyTuple_GET_SIZE(setting) != 3 ||
            !equal(call(PyTuple_GET_ITEM(setting, 0)), PyTuple_GET_ITEM(setting, 2)))
            return false;
    }
    if (call(view.get(GETTRACE)).get() != Py_None || call(view.get(GETPROFILE)).get() != Py_None)
        return false;
    if ((PyGC_IsEnabled() ? Py_True : Py_False) != view.get(START_GC_ENABLED)) return false;
    return equal(call(view.get(GC_GET_THRESHOLD)), view.get(START_GC_THRESHOLD));
}

bool warning_filters_as_at_start(VIEW& view) {
    PyObject* warnings = item(view.get(MODULES), view.key(K_WARNINGS));
    if (warnings && (!PyModule_CheckExact(warnings) ||
                     item(PyModule_GetDict(warnings), view.key(K_FILTERS)) != view.get(FILTERS)))
        return false;
    return same_list_items(view.get(FILTERS), view.get(START_FILTERS));
}

// ---- _END_STEPS, bound to the host's side by name ---------------------------

struct STEP_ROW {
    const char* name;
    STEP_FUNCTION function;
    /// Also taken by a call whose process ends with it: what a process's
    /// end needs (the call's exit functions, what it printed), not what is
    /// put back for a next call.
    bool at_process_end = false;
};

// Named by a string in _END_STEPS.
constexpr STEP_ROW HOST_STEPS[] = {
    {"flush_call_output", flush_call_output, true},
    {"put_back_search_path_and_argv", put_back_search_path_and_argv},
    {"reread_recent_directories", reread_recent_directories},
    {"install_main_for_next_call", install_main_for_next_call},
};

// By the __name__ of the module's function in _END_STEPS; a function with no
// check runs at every call.
constexpr STEP_ROW CHECKS[] = {
    {"_run_call_exit_functions", exit_functions_unchanged, true},
    {"_put_back_builtins", builtins_as_at_start},
    {"_put_back_streams", streams_as_at_start},
    {"_put_back_sys_objects", sys_objects_as_at_start},
    {"_put_back_call_modules", modules_as_call_began},
    {"_bound_importer_cache", importer_cache_unchanged},
    {"_put_back_hooks_and_limits", hooks_and_limits_as_at_start},
    {"_put_back_warning_filters", warning_filters_as_at_start},
};

// The module and the host no longer agree: a name one of them changed.
[[noreturn]] void mismatch(const std::string& what) {
    internal_error("resident interpreter reset does not match its module: " + what, __LINE__);
}

template <std::size_t N>
const STEP_ROW* row_named(const STEP_ROW (&rows)[N], std::string_view name) {
    for (const STEP_ROW& row : rows)
        if (name == row.name) return &row;
    return nullptr;
}

std::string text_of(PyObject* object) {
    const char* text = object && PyUnicode_Check(object) ? PyUnicode_AsUTF8(object) : nullptr;
    PyErr_Clear();
    return text ? text : "";
}

// The step's row, from a string (the host's) or a function's name (a check).
VIEW::STEP step_of(PyObject* step, PyObject* name_key, std::vector<const STEP_ROW*>& bound) {
    VIEW::STEP bound_step;
    const STEP_ROW* row = nullptr;
    if (PyUnicode_Check(step)) {
        const std::string name = text_of(step);
        row = row_named(HOST_STEPS, name);
        if (!row) mismatch("no host step " + name);
        bound_step.host_step = row->function;
    } else {
        if (!PyCallable_Check(step)) mismatch("a step that is neither a name nor a function");
        PY_REF name = PY_REF::steal(PyObject_GetAttr(step, name_key));
        row = row_named(CHECKS, text_of(name.get()));
        if (row) bound_step.check = row->function;
    }
    if (row) {
        bound_step.at_process_end = row->at_process_end;
        for (const STEP_ROW* seen : bound)
            if (seen == row) mismatch(std::string("two steps ") + row->name);
        bound.push_back(row);
    }
    return bound_step;
}

std::unique_ptr<VIEW> view_of(const PY_REF& module) {
    auto view = std::make_unique<VIEW>();
    view->fast = fast_paths_on;
    view->names = PY_REF::borrow(PyModule_GetDict(module.get()));
    for (const OBJECT_ROW& row : OBJECT_ROWS) {
        PyObject* object = PyDict_GetItemString(view->names.get(), row.name);  // borrowed
        if (!object || !has_shape(object, row.shape)) mismatch(std::string("no ") + row.name);
        view->objects[row.object] = PY_REF::borrow(object);
    }
    for (int i = 0; i < KEY_COUNT; ++i) {
        view->keys[i] = PY_REF::steal(PyUnicode_InternFromString(KEY_TEXTS[i]));
        if (!view->keys[i]) mismatch("no memory for its names");
    }
    // The module's names it binds again, read at each use.
    for (KEY name : {K_MODULES_BEFORE_CALL, K_IMPORTER_CACHE_VERSION, K_KEPT_CALL_KEYS})
        if (!item(view->names.get(), view->key(name))) mismatch(std::string("no ") + KEY_TEXTS[name]);
    std::vector<const STEP_ROW*> bound;
    PyObject* steps = view->get(END_STEPS);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(steps); ++i)
        view->steps.push_back(step_of(PyTuple_GET_ITEM(steps, i), view->key(K_NAME), bound));
    for (const STEP_ROW& row : HOST_STEPS)
        if (std::find(bound.begin(), bound.end(), &row) == bound.end())
            mismatch(std::string("no step ") + row.name);
    for (const STEP_ROW& row : CHECKS)
        if (std::find(bound.begin(), bound.end(), &row) == bound.end())
            mismatch(std::string("no step ") + row.name);
    return view;
}

// sys.modules holds just the snapshot's entries again: while its version
// stays, the next call begins with the same snapshot.
void note_modules_as_call_began(VIEW& view) {
#if defined(LYR_PYTHON_DICT_VERSIONS)
    view.clean_modules_version = 0;
    if (!view.fast || !view.snapshot_is_current()) return;
    const Py_ssize_t count = PyTuple_GET_SIZE(view.snapshot.get()) / 2;
    if (PyDict_GET_SIZE(view.get(MODULES)) != count) return;
    PY_REF brought = PY_REF::steal(keys_added(view.get(MODULES), view.snapshot.get()));
    if (brought && PyList_CheckExact(brought.get()))
        view.clean_modules_version = version_of(view.get(MODULES));
    PyErr_Clear();
#else
    (void)view;
#endif
}

}  // namespace

void use_resident_reset_fast_paths(bool on) { fast_paths_on = on; }

RESIDENT_RESET::RESIDENT_RESET() = default;

RESIDENT_RESET::~RESIDENT_RESET() = default;

void RESIDENT_RESET::load() { load_from(RESIDENT_RESET_SOURCE); }

void RESIDENT_RESET::load_from(const char* source) {
    // The file name is what a traceback from the reset shows.
    PY_REF code = PY_REF::steal(Py_CompileString(source, "<lyr_python reset>", Py_file_input));
    PY_REF module = code ? run_reset_module(code.get()) : PY_REF();
    if (!module) {
        py_print_pending_error();
        internal_error("resident interpreter reset could not be set up", __LINE__);
    }
    forget_module_of_sys(MODULE_NAME);
    PY_REF data = attribute(module, "_environ_data");
    PyErr_Clear();
    if (data && PyDict_CheckExact(data.get())) environ_data_ = std::move(data);
    PY_REF os = PY_REF::steal(PyImport_ImportModule("os"));
    environ_ = os ? attribute(os, "environ") : PY_REF();
    data_key_ = PY_REF::steal(PyUnicode_InternFromString("_data"));
    PyErr_Clear();
    view_ = view_of(module);
    if (!install_new_main(*view_)) {
        py_print_pending_error();
        internal_error("resident interpreter reset could not be set up", __LINE__);
    }
    module_ = std::move(module);
}

void RESIDENT_RESET::begin_call(const ENVIRONMENT_CHANGES& changes) {
    bring_environ(changes);
    if (!begin_here()) py_print_pending_error();
}

void RESIDENT_RESET::begin_call_ending_its_process(const ENVIRONMENT_CHANGES& changes) {
    bring_environ(changes);
}

void RESIDENT_RESET::bring_environ(const ENVIRONMENT_CHANGES& changes) {
#if !defined(_WIN32)
    const bool applied =
        view_->fast && environ_data_ && apply_to_environ_data(environ_data_.get(), changes);
#else
    const bool applied = false;
#endif
    if (!applied) {
        PyErr_Clear();
        PY_REF list = change_list(changes);
        PY_REF result = PY_REF::steal(
            list ? PyObject_CallOneArg(view_->get(PUT_ENVIRONMENT), list.get()) : nullptr);
        if (!result) py_print_pending_error();
    }
}

bool RESIDENT_RESET::set_environ_item(PyObject* environ, const char* name, PyObject* value) {
#if !defined(_WIN32)
    if (!environ_data_ || !data_key_ || environ != environ_.get() || !PyUnicode_CheckExact(value))
        return false;
    // What os.environ encodes with: the file system encoding, surrogates
    // escaped.
    PY_REF key = PY_REF::steal(PyBytes_FromString(name));
    PY_REF encoded = PY_REF::steal(PyUnicode_EncodeFSDefault(value));
    PY_REF data = PY_REF::steal(PyObject_GetAttr(environ, data_key_.get()));
    if (!key || !encoded || data.get() != environ_data_.get()) {
        PyErr_Clear();
        return false;
    }
    const char* text = PyBytes_AS_STRING(encoded.get());
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()));
    // A zero byte is the assignment's to refuse.
    if (std::strlen(text) != size) return false;
    if (PyDict_SetItem(data.get(), key.get(), encoded.get()) != 0) {
        PyErr_Clear();
        return false;
    }
    call_environment().set_for_call(name, std::string(text, size));
    return true;
#else
    (void)environ;
    (void)name;
    (void)value;
    return false;
#endif
}

// A __main__ for a call whose last one took it away, threading's view of the
// calling thread, and the snapshot of sys.modules the call begins with.
bool RESIDENT_RESET::begin_here() {
    VIEW& view = *view_;
    PyObject* main = item(view.get(MODULES), view.key(K_MAIN));
    if ((!main || main == Py_None) && !install_new_main(view)) return false;
    if (item(view.get(MODULES), view.key(K_THREADING)) && !call(view.get(THREADS_STEP)))
        return false;
#if defined(LYR_PYTHON_DICT_VERSIONS)
    // Nothing changed sys.modules since the last call's end left it as its
    // snapshot: the snapshot stands.
    if (view.clean_modules_version != 0 &&
        version_of(view.get(MODULES)) == view.clean_modules_version && view.snapshot_is_current())
        return true;
#endif
    view.forget_snapshot();
    PY_REF before = PY_REF::steal(entries(nullptr, view.get(MODULES)));
    if (!before) return false;
    // Read before the old snapshot goes, which may free modules and run
    // their Python code: this is the __main__ in the new one.
    PyObject* main_in_snapshot = item(view.get(MODULES), view.key(K_MAIN));
    if (PyDict_SetItem(view.names.get(), view.key(K_MODULES_BEFORE_CALL), before.get()) != 0)
        return false;
    view.snapshot_main = main_in_snapshot;
    view.snapshot = std::move(before);
    return true;
}

void RESIDENT_RESET::end_call() {
    run_end_steps(false);
    note_modules_as_call_began(*view_);
}

void RESIDENT_RESET::end_call_ending_its_process() { run_end_steps(true); }

void RESIDENT_RESET::run_end_steps(bool process_ends) {
    if (PyErr_Occurred()) PyErr_Clear();
    VIEW& view = *view_;
    PyObject* steps = view.get(END_STEPS);
    for (std::size_t i = 0; i < view.steps.size(); ++i) {
        const VIEW::STEP& step = view.steps[i];
        if (process_ends && !step.at_process_end) continue;
        if (step.host_step) {
            if (!step.host_step(view)) py_print_pending_error();
            continue;
        }
        if (view.fast && step.check && step.check(view)) continue;
        PyErr_Clear();
        PY_REF result = PY_REF::steal(PyObject_CallOneArg(
            view.get(RUN_STEP), PyTuple_GET_ITEM(steps, static_cast<Py_ssize_t>(i))));
        if (!result) py_print_pending_error();
    }
}

void RESIDENT_RESET::forget() {
    view_.reset();
    environ_data_.reset();
    environ_.reset();
    data_key_.reset();
    module_.reset();
}

void RESIDENT_RESET::abandon() {
    if (view_) view_->abandon();
    view_.reset();
    environ_data_.release();
    environ_.release();
    data_key_.release();
    module_.release();
}

void RESIDENT_RESET::before_shutdown() {
    if (!module_) return;
    PY_REF result = PY_REF::steal(PyObject_CallMethod(module_.get(), "before_shutdown", nullptr));
    if (!result) PyErr_Clear();
}

}  // namespace ozk_py
