#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "resident_reset.h"

#include "ozk_py.h"
#include "ozk_py_internal_error.h"
#include "resident_reset_source.h"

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

// ---- the host's checks ------------------------------------------------------

namespace {

// The module's objects the checks read, by name. The reset mutates the
// lists and dicts among them in place and never binds their names again; the
// names it does bind again are read from its namespace at each use.
enum OBJECT : int {
    NAMESPACE_OF_SYS, BUILTINS, START_BUILTINS, CALL_EXIT_FUNCTIONS, ATEXIT_NAMES, REGISTER,
    UNREGISTER, STREAM_NAMES, START_STREAMS, START_STREAM_STATES, PATH, START_PATH, META_PATH,
    START_META_PATH, PATH_HOOKS, START_PATH_HOOKS, MODULES, IMPORTER_CACHE, START_ARGV,
    START_HOOKS, START_RECURSION_LIMIT, START_SETTINGS, GETTRACE, GETPROFILE, START_GC_ENABLED,
    GC_GET_THRESHOLD, START_GC_THRESHOLD, FILTERS, START_FILTERS, MAIN_NAMES, LIBRARY,
    LIBRARY_PREFIXES, SEPARATOR, EXTENSION_SUFFIXES, PINNED_PACKAGES, BUILTIN_IMPORTER,
    FROZEN_IMPORTER, FILE_FINDER, TIME, RUN_STEP, THREADS_STEP, END_STEPS, WEAKREF_COUNT,
    OBJECT_COUNT
};

// What an object must be for the checks' unchecked reads of it.
enum SHAPE { ANY, LIST, DICT, TUPLE, TEXT, TYPE, SET, INT };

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
    {LIBRARY, "_LIBRARY", TUPLE},
    {LIBRARY_PREFIXES, "_LIBRARY_PREFIXES", TUPLE},
    {SEPARATOR, "_sep", TEXT},
    {EXTENSION_SUFFIXES, "_EXTENSION_SUFFIXES", TUPLE},
    {PINNED_PACKAGES, "_pinned_packages", SET},
    {BUILTIN_IMPORTER, "_BuiltinImporter", ANY},
    {FROZEN_IMPORTER, "_FrozenImporter", ANY},
    {FILE_FINDER, "_FileFinder", TYPE},
    {TIME, "_time", ANY},
    {RUN_STEP, "_run_step", ANY},
    {THREADS_STEP, "_threads_started_here_are_waited_for", ANY},
    {END_STEPS, "_END_STEPS", TUPLE},
    {WEAKREF_COUNT, "_getweakrefcount", ANY},
};
static_assert(sizeof(OBJECT_ROWS) / sizeof(OBJECT_ROWS[0]) == OBJECT_COUNT, "a row per object");

bool has_shape(PyObject* object, SHAPE shape) {
    switch (shape) {
        case LIST: return PyList_CheckExact(object);
        case DICT: return PyDict_CheckExact(object);
        case TUPLE: return PyTuple_CheckExact(object);
        case TEXT: return PyUnicode_CheckExact(object);
        case TYPE: return PyType_Check(object);
        case SET: return PySet_CheckExact(object);
        case INT: return PyLong_CheckExact(object);
        case ANY: return true;
    }
    return false;
}

enum KEY : int {
    K_PATH, K_META_PATH, K_PATH_HOOKS, K_MODULES, K_IMPORTER_CACHE, K_ARGV, K_LAST_TYPE,
    K_LAST_VALUE, K_LAST_TRACEBACK, K_REGISTER, K_UNREGISTER, K_MAIN, K_WARNINGS, K_FILTERS,
    K_THREADING, K_LOADER, K_FILE, K_SEARCH_PATH, K_CLOSED, K_DICT, K_ENCODING, K_ERRORS,
    K_LINE_BUFFERING, K_WRITE_THROUGH, K_FLUSH, K_PATH_MTIME, K_INVALIDATE_CACHES,
    K_MODULES_BEFORE_CALL, K_IMPORTER_CACHE_VERSION, K_KEPT_CALL_KEYS, K_NAME,
    KEY_COUNT
};
constexpr const char* KEY_TEXTS[KEY_COUNT] = {
    "path", "meta_path", "path_hooks", "modules", "path_importer_cache", "argv", "last_type",
    "last_value", "last_traceback", "register", "unregister", "__main__", "warnings", "filters",
    "threading", "__loader__", "__file__", "__path__", "closed", "__dict__", "encoding", "errors",
    "line_buffering", "write_through", "flush", "_path_mtime", "invalidate_caches",
    "_modules_before_call", "_importer_cache_version", "_kept_call_keys", "__name__",
};

}  // namespace

using STEP_CHECK = bool (*)(RESIDENT_RESET::VIEW&);

struct RESIDENT_RESET::VIEW {
    PY_REF objects[OBJECT_COUNT];
    PY_REF keys[KEY_COUNT];
    PY_REF names;                  // the module's namespace
    std::vector<STEP_CHECK> checks;  // by _END_STEPS, null for a step always run
    unsigned long long clean_builtins_version = 0;
    PY_REF snapshot;          // the snapshot of sys.modules begin_here took last
    PyObject* snapshot_main = nullptr;  // ... the __main__ in it, which it keeps alive
    // sys.modules's version when a call's end left it as that snapshot.
    unsigned long long clean_modules_version = 0;
    PY_REF main;              // the __main__ the reset made last
    PY_REF main_entries;      // ... and its names then, as entries() gives them

    /// Whether the snapshot the module holds is the one begin_here took.
    bool snapshot_is_current() const {
        return snapshot && PyDict_GetItemWithError(names.get(), keys[K_MODULES_BEFORE_CALL].get()) ==
                               snapshot.get();
    }
    /// The module's own begin_call took the snapshot instead.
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

// ---- one check a step: true when the step has nothing left to do ----------

bool exit_functions_done(VIEW& view) {
    PyObject* names = view.get(ATEXIT_NAMES);
    return PyList_GET_SIZE(view.get(CALL_EXIT_FUNCTIONS)) == 0 &&
           item(names, view.key(K_REGISTER)) == view.get(REGISTER) &&
           item(names, view.key(K_UNREGISTER)) == view.get(UNREGISTER);
}

bool builtins_done(VIEW& view) {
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

// A stream as the reset found it at start-up: open, with the same instance
// attributes and text settings. Any difference, or anything unexpected, is
// the Python step's to look at.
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

bool streams_done(VIEW& view) {
    PyObject* start = view.get(START_STREAMS);
    PyObject* states = view.get(START_STREAM_STATES);
    if (PyList_GET_SIZE(start) != 3 || PyList_GET_SIZE(states) != 3 ||
        PyTuple_GET_SIZE(view.get(STREAM_NAMES)) != 3)
        return false;
    PY_REF streams[3];
    for (Py_ssize_t i = 0; i < 3; ++i) {
        streams[i] = PY_REF::borrow(PyList_GET_ITEM(start, i));
        PY_REF state = PY_REF::borrow(PyList_GET_ITEM(states, i));
        PyObject* name = PyTuple_GET_ITEM(view.get(STREAM_NAMES), i);
        if (!PyUnicode_CheckExact(name) ||
            item_or_none(view.get(NAMESPACE_OF_SYS), name) != streams[i].get())
            return false;
        if (streams[i].get() != Py_None && !stream_as_at_start(view, streams[i].get(), state.get()))
            return false;
    }
    // What a script printed last leaves with its call.
    for (Py_ssize_t i = 1; i < 3; ++i) {
        if (streams[i].get() == Py_None) continue;
        PY_REF flushed = PY_REF::steal(PyObject_CallMethodNoArgs(streams[i].get(), view.key(K_FLUSH)));
        if (!flushed) PyErr_Clear();
    }
    return true;
}

bool finder_list_as_at_start(VIEW& view, KEY name, OBJECT list, OBJECT start) {
    return item(view.get(NAMESPACE_OF_SYS), view.key(name)) == view.get(list) &&
           same_list_items(view.get(list), view.get(start));
}

bool sys_objects_done(VIEW& view) {
    PyObject* names = view.get(NAMESPACE_OF_SYS);
    // Every call adds its directories to sys.path: the step puts the start's
    // back whatever the list holds, and so does this.
    PyObject* path = view.get(PATH);
    if (item(names, view.key(K_PATH)) != path ||
        PyList_SetSlice(path, 0, PyList_GET_SIZE(path), view.get(START_PATH)) != 0)
        return false;
    if (!finder_list_as_at_start(view, K_META_PATH, META_PATH, START_META_PATH) ||
        !finder_list_as_at_start(view, K_PATH_HOOKS, PATH_HOOKS, START_PATH_HOOKS) ||
        item(names, view.key(K_MODULES)) != view.get(MODULES) ||
        item(names, view.key(K_IMPORTER_CACHE)) != view.get(IMPORTER_CACHE) ||
        item(names, view.key(K_LAST_TYPE)) || item(names, view.key(K_LAST_VALUE)) ||
        item(names, view.key(K_LAST_TRACEBACK)))
        return false;
    // Every call sets its own argv: a new list, as the step makes it.
    PY_REF argv = PY_REF::steal(PyList_GetSlice(view.get(START_ARGV), 0, PY_SSIZE_T_MAX));
    return argv && PyDict_SetItem(names, view.key(K_ARGV), argv.get()) == 0;
}

// A str's UTF-8 bytes; false, with no error pending, for one that has none
// (a lone surrogate, as in a surrogate-escaped file name). Two str are
// equal, and one starts another, exactly when their UTF-8 bytes are and do;
// "/" and "." are never part of another character's bytes.
bool utf8_of(PyObject* text, std::string_view& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) {
        PyErr_Clear();
        return false;
    }
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

// 1 when `path` is in the interpreter's own library or site directories, 0
// when not, -1 when it needs normalizing first (the step's work). A str with
// no UTF-8 form is the step's too; a directory with none can never hold a
// path that has one.
int in_library(VIEW& view, PyObject* path) {
    std::string_view text, separator;
    if (!utf8_of(path, text) || !utf8_of(view.get(SEPARATOR), separator) ||
        separator.size() != 1)
        return -1;
    if (text.empty() || text.front() != separator.front()) return 0;
    if (text.find("/.") != std::string_view::npos || text.find("//") != std::string_view::npos ||
        text.back() == separator.front())
        return -1;
    PyObject* library = view.get(LIBRARY);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(library); ++i) {
        PyObject* directory = PyTuple_GET_ITEM(library, i);
        if (!PyUnicode_CheckExact(directory)) return -1;
        std::string_view bytes;
        if (utf8_of(directory, bytes) && bytes == text) return 1;
    }
    PyObject* prefixes = view.get(LIBRARY_PREFIXES);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(prefixes); ++i) {
        PyObject* prefix = PyTuple_GET_ITEM(prefixes, i);
        if (!PyUnicode_CheckExact(prefix)) return -1;
        std::string_view bytes;
        if (utf8_of(prefix, bytes) && text.substr(0, bytes.size()) == bytes) return 1;
    }
    return 0;
}

bool is_extension_file(VIEW& view, PyObject* file) {
    PyObject* suffixes = view.get(EXTENSION_SUFFIXES);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(suffixes); ++i)
        if (PyUnicode_Tailmatch(file, PyTuple_GET_ITEM(suffixes, i), 0, PY_SSIZE_T_MAX, 1) != 0)
            return true;
    return false;
}

// For a module the call brought: 1 when it goes, 0 when it stays, -1 when it
// is not a plain module with a file of its own and no package around it (a
// package, an extension, a wrapper in its place), which the step decides.
int brought_module_goes(VIEW& view, PyObject* name) {
    if (!PyUnicode_CheckExact(name) ||
        PyUnicode_FindChar(name, '.', 0, PyUnicode_GET_LENGTH(name), 1) != -1)
        return -1;
    PyObject* module = item(view.get(MODULES), name);
    if (!module || !PyModule_CheckExact(module)) return -1;
    PyObject* names = PyModule_GetDict(module);
    PyObject* loader = item(names, view.key(K_LOADER));
    if (loader == view.get(BUILTIN_IMPORTER) || loader == view.get(FROZEN_IMPORTER)) return 0;
    PyObject* file = item(names, view.key(K_FILE));
    if (item(names, view.key(K_SEARCH_PATH)) || !file || !PyUnicode_CheckExact(file)) return -1;
    const int library = in_library(view, file);
    if (library != 0) return library < 0 ? -1 : 0;
    if (is_extension_file(view, file)) return -1;
    const int pinned = PySet_Contains(view.get(PINNED_PACKAGES), name);
    return pinned < 0 ? -1 : !pinned;
}

bool modules_done(VIEW& view) {
    view.clean_modules_version = 0;
    PY_REF before = PY_REF::borrow(item(view.names.get(), view.key(K_MODULES_BEFORE_CALL)));
    if (!before || !PyTuple_CheckExact(before.get())) return false;
    // Made before the walk: making a list may run the collector, and with it
    // Python code that changes sys.modules.
    PY_REF leaving = PY_REF::steal(PyList_New(0));
    PY_REF held = PY_REF::steal(PyList_New(0));
    if (!leaving || !held) return false;
    PY_REF brought = PY_REF::steal(keys_added(view.get(MODULES), before.get()));
    if (!brought || !PyList_CheckExact(brought.get())) return false;
    // Decided first, dropped after: dropping a module may run Python code.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(brought.get()); ++i) {
        PyObject* name = PyList_GET_ITEM(brought.get(), i);
        const int goes = brought_module_goes(view, name);
        if (goes < 0) return false;
        if (goes && (PyList_Append(leaving.get(), name) != 0 ||
                     PyList_Append(held.get(), item(view.get(MODULES), name)) != 0))
            return false;
    }
    // Held while they leave, the modules are freed, and their Python code
    // runs, only once all have left.
    bool all_left = PyList_GET_SIZE(leaving.get()) == PyList_GET_SIZE(brought.get());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(leaving.get()); ++i)
        if (PyDict_DelItem(view.get(MODULES), PyList_GET_ITEM(leaving.get(), i)) != 0) {
            PyErr_Clear();
            all_left = false;
        }
#if defined(LYR_PYTHON_DICT_VERSIONS)
    // sys.modules holds just the snapshot's entries again: while its version
    // stays, the next call begins with the same snapshot.
    if (all_left && before.get() == view.snapshot.get())
        view.clean_modules_version = version_of(view.get(MODULES));
#else
    (void)all_left;
#endif
    return true;
}

// The usual call leaves the importer cache as the last call's end did, and
// then only the finders of recently changed directories read them again.
bool importer_cache_done(VIEW& view) {
#if defined(LYR_PYTHON_DICT_VERSIONS)
    PyObject* known = item(view.names.get(), view.key(K_IMPORTER_CACHE_VERSION));
    if (!known || !PyLong_CheckExact(known)) return false;
    const unsigned long long version = PyLong_AsUnsignedLongLong(known);
    if (PyErr_Occurred() || version != version_of(view.get(IMPORTER_CACHE))) return false;
    PY_REF kept = PY_REF::borrow(item(view.names.get(), view.key(K_KEPT_CALL_KEYS)));
    if (!kept || !PyList_CheckExact(kept.get())) return false;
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
#else
    (void)view;
    return false;
#endif
}

bool equal(const PY_REF& now, PyObject* start) {
    return now && PyObject_RichCompareBool(now.get(), start, Py_EQ) == 1;
}

bool hooks_and_limits_done(VIEW& view) {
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

bool warning_filters_done(VIEW& view) {
    PyObject* warnings = item(view.get(MODULES), view.key(K_WARNINGS));
    if (warnings && (!PyModule_CheckExact(warnings) ||
                     item(PyModule_GetDict(warnings), view.key(K_FILTERS)) != view.get(FILTERS)))
        return false;
    return same_list_items(view.get(FILTERS), view.get(START_FILTERS));
}

// The __main__ the reset made, when nothing but sys.modules, the modules'
// snapshot and the reset hold it or its names (no function, frame, thread or
// weak reference of the call's), and the call only imported modules into it:
// it is then as good as new once they are gone, and sys.modules is left alone.
bool main_as_made_once_cleared(VIEW& view) {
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

// A new one every call, unless the last is as made: a thread the call left
// running still uses the old one's names.
bool new_main_done(VIEW& view) {
    if (main_as_made_once_cleared(view)) return true;
    PyErr_Clear();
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

struct STEP_ROW {
    const char* name;
    STEP_CHECK check;
};

constexpr STEP_ROW STEP_ROWS[] = {
    {"_run_call_exit_functions", exit_functions_done},
    {"_put_back_builtins", builtins_done},
    {"_put_back_streams", streams_done},
    {"_put_back_sys_objects", sys_objects_done},
    {"_put_back_call_modules", modules_done},
    {"_bound_importer_cache", importer_cache_done},
    {"_put_back_hooks_and_limits", hooks_and_limits_done},
    {"_put_back_warning_filters", warning_filters_done},
    {"_install_new_main", new_main_done},
};

// A step the host has no check for runs as Python at every call.
STEP_CHECK check_of(PyObject* step, PyObject* name_key) {
    PY_REF name = PY_REF::steal(PyObject_GetAttr(step, name_key));
    const char* text = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
    PyErr_Clear();
    if (!text) return nullptr;
    for (const STEP_ROW& row : STEP_ROWS)
        if (std::strcmp(row.name, text) == 0) return row.check;
    return nullptr;
}

// Null when the module is not as the checks expect: its steps then run as
// Python, as the module's own end_call runs them.
std::unique_ptr<VIEW> view_of(const PY_REF& module) {
    auto view = std::make_unique<VIEW>();
    view->names = PY_REF::borrow(PyModule_GetDict(module.get()));
    for (const OBJECT_ROW& row : OBJECT_ROWS) {
        PyObject* object = PyDict_GetItemString(view->names.get(), row.name);  // borrowed
        if (!object || !has_shape(object, row.shape)) return nullptr;
        view->objects[row.object] = PY_REF::borrow(object);
    }
    for (int i = 0; i < KEY_COUNT; ++i) {
        view->keys[i] = PY_REF::steal(PyUnicode_InternFromString(KEY_TEXTS[i]));
        if (!view->keys[i]) return nullptr;
    }
    PyObject* steps = view->get(END_STEPS);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(steps); ++i)
        view->checks.push_back(check_of(PyTuple_GET_ITEM(steps, i), view->key(K_NAME)));
    return view;
}

}  // namespace

RESIDENT_RESET::RESIDENT_RESET() = default;

RESIDENT_RESET::~RESIDENT_RESET() = default;

void RESIDENT_RESET::load() {
    // The file name is what a traceback from the reset shows.
    PY_REF code = PY_REF::steal(
        Py_CompileString(RESIDENT_RESET_SOURCE, "<lyr_python reset>", Py_file_input));
    PY_REF module = code ? run_reset_module(code.get()) : PY_REF();
    if (!module) {
        py_print_pending_error();
        internal_error("resident interpreter reset could not be set up", __LINE__);
    }
    forget_module_of_sys(MODULE_NAME);
    // Taken once: a call's code cannot reach the module to replace them.
    begin_ = attribute(module, "begin_call");
    end_ = attribute(module, "end_call");
    PY_REF data = attribute(module, "_environ_data");
    if (!begin_ || !end_) {
        py_print_pending_error();
        internal_error("resident interpreter reset could not be set up", __LINE__);
    }
    PyErr_Clear();
    if (data && PyDict_CheckExact(data.get())) environ_data_ = std::move(data);
    PY_REF os = PY_REF::steal(PyImport_ImportModule("os"));
    environ_ = os ? attribute(os, "environ") : PY_REF();
    data_key_ = PY_REF::steal(PyUnicode_InternFromString("_data"));
    PyErr_Clear();
    view_ = view_of(module);
    PyErr_Clear();
    module_ = std::move(module);
}

void RESIDENT_RESET::begin_call(const ENVIRONMENT_CHANGES& changes) {
    PY_REF list;
#if !defined(_WIN32)
    if (environ_data_ && apply_to_environ_data(environ_data_.get(), changes)) {
        if (view_ && begin_here()) return;
        list = PY_REF::steal(PyTuple_New(0));
    }
#endif
    if (view_) view_->forget_snapshot();
    if (!list) {
        PyErr_Clear();
        list = change_list(changes);
    }
    PY_REF result = PY_REF::steal(list ? PyObject_CallOneArg(begin_.get(), list.get()) : nullptr);
    if (!result) py_print_pending_error();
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

// begin_call's work once os.environ holds the changes; false when the
// module's own begin_call is to do it.
bool RESIDENT_RESET::begin_here() {
    VIEW& view = *view_;
    PyObject* main = item(view.get(MODULES), view.key(K_MAIN));
    if ((!main || main == Py_None) && !new_main_done(view)) return false;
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
    if (PyErr_Occurred()) PyErr_Clear();
    if (!view_) {
        PY_REF result = PY_REF::steal(PyObject_CallNoArgs(end_.get()));
        if (!result) py_print_pending_error();
        return;
    }
    VIEW& view = *view_;
    PyObject* steps = view.get(END_STEPS);
    for (std::size_t i = 0; i < view.checks.size(); ++i) {
        if (view.checks[i] && view.checks[i](view)) continue;
        PyErr_Clear();
        PY_REF result = PY_REF::steal(PyObject_CallOneArg(
            view.get(RUN_STEP), PyTuple_GET_ITEM(steps, static_cast<Py_ssize_t>(i))));
        if (!result) py_print_pending_error();
    }
}

void RESIDENT_RESET::forget() {
    view_.reset();
    begin_.reset();
    end_.reset();
    environ_data_.reset();
    environ_.reset();
    data_key_.reset();
    module_.reset();
}

void RESIDENT_RESET::abandon() {
    if (view_) view_->abandon();
    view_.reset();
    begin_.release();
    end_.release();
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
