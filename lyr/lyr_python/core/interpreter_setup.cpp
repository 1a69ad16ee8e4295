// What the interpreter is given before an operation's call: the library's
// search path, the script's own directory and module name, and the import of
// that module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/interpreter_setup.h"

#include "core/utf8.h"
#include "host/lyr_common.h"
#include "host/ozk_fio.h"
#include "host/ozk_mem.h"
#include "host/interpreter_lifetime.h"
#include "host/ozk_py.h"
#include "host/py_ref.h"
#include "reporting/internal_error.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace lyr_python {

namespace {

// The directory goes into the statement as a Python string literal, escaped,
// so that a quote, backslash or line break in it stays part of the path and
// can never end the literal and run as code. Bytes that are not UTF-8 (a
// Linux file name may hold any) become their surrogate escapes, which Python
// turns back into the same bytes when it opens the path.
std::string python_literal_body(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        char32_t code = 0;
        const std::size_t length = decode_utf8(bytes + i, text.size() - i, code);
        const unsigned char c = bytes[i];
        char escape[8];
        if (length == 0) {
            std::snprintf(escape, sizeof(escape), "\\u%04x",
                          static_cast<unsigned>(surrogate_escape(c)));
            out += escape;
            i += 1;
        } else if (c == '\\' || c == '"' || c == '\'') {
            out += '\\';
            out += static_cast<char>(c);
            i += 1;
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(escape, sizeof(escape), "\\x%02x", c);
            out += escape;
            i += 1;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

void run_setting(const char* format, const std::string& directory) {
    std::string setting;
    MEM_DETAIL::stl_raw_sprintf(&setting, format, python_literal_body(directory).c_str());
    if (!py_eval(setting.c_str())) LYR_INTERNAL_ERROR("py_eval(setting.c_str())");
}

bool is_ascii(const std::string& text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The str that the literal python_literal_body(text) makes.
PY_REF python_text(const std::string& text) {
    // Directories are almost always ASCII, which needs no decoding.
    if (is_ascii(text))
        return PY_REF::steal(
            PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    std::u32string codes;
    codes.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        char32_t code = 0;
        const std::size_t length = decode_utf8(bytes + i, text.size() - i, code);
        codes += length == 0 ? surrogate_escape(bytes[i]) : code;
        i += length == 0 ? 1 : length;
    }
    return PY_REF::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, codes.data(),
                                                   static_cast<Py_ssize_t>(codes.size())));
}

// What the set-up gives every call's interpreter: the names it looks up and
// the directories it adds, as str objects. A resident interpreter keeps them
// from one call to the next (a str never changes, so the same one serves each
// call); a fresh one makes them for its call.
enum NAME { N_SYS, N_OS, N_PATH, N_ENVIRON, N_MAIN, N_BUILTINS, N_IMPORT, NAME_COUNT };
enum SLOT { S_COMMON, S_COMMON_SOURCE, S_COMMON_MANAGERS, S_UNSHIPPED_SOURCE, S_BIN, S_SCRIPT,
            SLOT_COUNT };
constexpr const char* NAME_TEXTS[NAME_COUNT] = {"sys",      "os",       "path",      "environ",
                                                "__main__", "builtins", "__import__"};

class SETUP_OBJECTS {
public:
    /// The resident interpreter's, or null in a fresh one; needs the GIL.
    static SETUP_OBJECTS* kept() {
        const std::uint64_t serial = ozk_py::resident_interpreter_serial();
        if (serial == 0) return nullptr;
        // Never destroyed: at the process's exit the interpreter may be gone.
        static SETUP_OBJECTS* const objects = new SETUP_OBJECTS;
        objects->follow(serial);
        return objects;
    }

    /// Borrowed; null with a Python error pending when it could not be made.
    PyObject* name(NAME which) {
        PY_REF& kept = names_[which];
        if (!kept) kept = PY_REF::steal(PyUnicode_InternFromString(NAME_TEXTS[which]));
        return kept.get();
    }

    /// The str of `directory` followed by `suffix`.
    PY_REF text(SLOT slot, const std::string& directory, const char* suffix) {
        TEXT& kept = texts_[slot];
        const std::size_t length = std::strlen(suffix);
        if (kept.object && kept.source.size() == directory.size() + length &&
            kept.source.compare(0, directory.size(), directory) == 0 &&
            kept.source.compare(directory.size(), length, suffix) == 0)
            return PY_REF::borrow(kept.object.get());
        kept.source = directory + suffix;
        kept.object = python_text(kept.source);
        return PY_REF::borrow(kept.object.get());
    }

private:
    struct TEXT {
        std::string source;
        PY_REF object;
    };

    // Another interpreter than the one the objects were made in: they went
    // with it, and are let go of without touching them.
    void follow(std::uint64_t serial) {
        if (serial == serial_) return;
        for (PY_REF& kept : names_) kept.release();
        for (TEXT& kept : texts_) kept.object.release();
        serial_ = serial;
    }

    std::uint64_t serial_ = 0;
    PY_REF names_[NAME_COUNT];
    TEXT texts_[SLOT_COUNT];
};

// The set-up statements, each with what it does done directly: the same
// imports into __main__, the same calls on the same objects, without
// compiling or running a statement. Once one direct step fails, that step
// and the rest run as the statements themselves, which report as they
// always did.
class SETUP_STEPS {
public:
    SETUP_STEPS() : objects_(SETUP_OBJECTS::kept()) {
        if (!objects_) objects_ = &own_objects_;
        PyObject* main_name = objects_->name(N_MAIN);
        PyObject* main = main_name ? PyImport_AddModuleObject(main_name) : nullptr;  // borrowed
        globals_ = main ? PyModule_GetDict(main) : nullptr;
        direct_ = globals_ != nullptr;
        if (!direct_) PyErr_Clear();
    }

    void import(NAME name, const char* statement, const char* failure) {
        // Done once: only C code ran since, and it left __main__ alone.
        if (direct_ && sys_imported_ && name == N_SYS) return;
        if (direct_) direct_ = import_directly(name);
        if (direct_ && name == N_SYS) sys_imported_ = true;
        if (!direct_ && !py_eval(statement)) LYR_INTERNAL_ERROR(failure);
    }

    /// `format` is the statement's, for `directory`; the entry itself is
    /// `directory` followed by `suffix`, as the statement spells it.
    void insert_first(SLOT slot, const char* format, const std::string& directory,
                      const char* suffix = "") {
        if (direct_) direct_ = call_directly(N_SYS, N_PATH, slot, directory, suffix, nullptr);
        if (!direct_) run_setting(format, directory);
    }

    void set_bin_directory(const char* format, const std::string& directory) {
        if (direct_)
            direct_ = call_directly(N_OS, N_ENVIRON, S_BIN, directory, "", "LYR_PYTHON_BIN_DIR");
        if (!direct_) run_setting(format, directory);
    }

private:
    // A module already in sys.modules is what the import statement gives:
    // sys and os always are, fully imported, so the import lock that
    // PyImport_GetModule consults for a module still being imported has
    // nothing to say about them.
    bool import_directly(NAME name) {
        PyObject* key = objects_->name(name);
        if (!key) return done(false);
        PyObject* loaded = PyDict_GetItemWithError(PyImport_GetModuleDict(), key);  // borrowed
        if (!loaded && PyErr_Occurred()) return done(false);
        PY_REF module = loaded ? PY_REF::borrow(loaded)
                               : PY_REF::steal(PyImport_ImportModuleLevelObject(
                                     key, globals_, globals_, nullptr, 0));
        return done(module && PyDict_SetItem(globals_, key, module.get()) == 0);
    }

    // module.attribute, looked up once for all the steps that use it while
    // it is a plain list, whose insert runs no Python code that could
    // replace it.
    PyObject* target_of(NAME module_name, NAME attribute, PY_REF& target) {
        if (target) return target.get();
        PyObject* key = objects_->name(module_name);
        PyObject* module = key ? PyDict_GetItemWithError(globals_, key) : nullptr;  // borrowed
        PyObject* attribute_name = module ? objects_->name(attribute) : nullptr;
        if (!attribute_name) return nullptr;
        PY_REF held = PY_REF::borrow(module);
        target = PY_REF::steal(PyObject_GetAttr(held.get(), attribute_name));
        return target.get();
    }

    // module.attribute.insert(0, directory + suffix), or
    // module.attribute[key] = directory.
    bool call_directly(NAME module_name, NAME attribute, SLOT slot, const std::string& directory,
                       const char* suffix, const char* key) {
        PyObject* target_object = target_of(module_name, attribute, key ? environ_ : path_);
        PY_REF target = PY_REF::borrow(target_object);
        PY_REF text = target ? objects_->text(slot, directory, suffix) : PY_REF();
        if (!text) return done(false);
        if (key) {
            // The resident os.environ takes it without running its Python.
            if (ozk_py::set_call_environ_item(target.get(), key, text.get())) return true;
            PY_REF name = PY_REF::steal(PyUnicode_FromString(key));
            // The assignment is Python code, which may change what the
            // steps hold.
            sys_imported_ = false;
            path_.reset();
            return done(name && PyObject_SetItem(target.get(), name.get(), text.get()) == 0);
        }
        if (PyList_CheckExact(target.get())) return done(PyList_Insert(target.get(), 0, text.get()) == 0);
        path_.reset();
        sys_imported_ = false;
        PY_REF result = PY_REF::steal(PyObject_CallMethod(target.get(), "insert", "iO", 0, text.get()));
        return done(static_cast<bool>(result));
    }

    static bool done(bool ok) {
        if (!ok) PyErr_Clear();
        return ok;
    }

    SETUP_OBJECTS own_objects_;  // a fresh interpreter's, for this set-up only
    SETUP_OBJECTS* objects_;
    PyObject* globals_ = nullptr;  // borrowed: __main__ outlives the set-up
    bool direct_ = false;
    bool sys_imported_ = false;
    PY_REF path_;     // sys.path
    PY_REF environ_;  // os.environ
};

struct SCRIPT_PATH {
    std::string full;  // absolute, normalized
    std::string directory;
    std::string name;
};

// An absolute path with no empty, "." or ".." component is its own normal
// form: what the general path code would make of it, without its cost.
bool is_normal_absolute(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.back() == '/') return false;
    for (std::size_t start = 1; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::size_t length = end - start;
        if (length == 0 || (length == 1 && path[start] == '.') ||
            (length == 2 && path[start] == '.' && path[start + 1] == '.'))
            return false;
        start = end + 1;
    }
    return true;
}

SCRIPT_PATH split_script_path(const std::string& file) {
    if (is_normal_absolute(file)) {
        const std::size_t slash = file.rfind('/');
        return {file, slash == 0 ? std::string("/") : file.substr(0, slash), file.substr(slash + 1)};
    }
    FIO_PATH path(file);
    path.become_absolute("");
    return {path.fullpath(), path.full_directory(), path.filename()};
}

}  // namespace

namespace {

void standard_steps(SETUP_STEPS& steps) {
    steps.import(N_SYS, "import sys", "py_eval(\"import sys\")");
    steps.import(N_OS, "import os", "py_eval(\"import os\")");
    // Each entry goes to the front, so the search order is the reverse.
    const std::string common = LYR_COMMON::lyr_get_common_programmer();
    steps.insert_first(S_COMMON, "sys.path.insert(0, \"%s/python\")", common, "/python");
    steps.insert_first(S_COMMON_SOURCE, "sys.path.insert(0, \"%s/python/source\")", common,
                       "/python/source");
    steps.insert_first(S_COMMON_MANAGERS, "sys.path.insert(0, \"%s/python/hsm_managers\")",
                       common, "/python/hsm_managers");
    steps.insert_first(S_UNSHIPPED_SOURCE, "sys.path.insert(0, \"%s/python/source\")",
                       LYR_COMMON::lyr_get_unshipped_programmer(false), "/python/source");
    steps.set_bin_directory("os.environ[\"LYR_PYTHON_BIN_DIR\"] = \"%s\"",
                            LYR_COMMON::lyr_get_bin_directory());
}

std::string script_steps(SETUP_STEPS& steps, std::string file, bool known_to_exist) {
    if (file.empty()) LYR_INTERNAL_ERROR("Python file must be specified");
    const std::uint64_t position = LYR_COMMON::match_extension(file, {".py", ".pyc"});
    if (position != 1 && position != 2)
        LYR_INTERNAL_ERROR_WITH("Python script %s must have extension of .py or .pyc", file.c_str());
    SCRIPT_PATH path = split_script_path(file);
    if (!known_to_exist && !is_script_file(path.full))
        LYR_INTERNAL_ERROR_WITH("Python script %s doest not exist", path.full.c_str());
    steps.import(N_SYS, "import sys", "py_eval(\"import sys\")");
    steps.insert_first(S_SCRIPT, "sys.path.insert(0, \"%s\")", path.directory);
    std::string name = std::move(path.name);
    name.resize(name.size() - (position == 1 ? 3 : 4));
    return name;
}

}  // namespace

bool is_script_file(const std::string& path) {
#if !defined(_WIN32)
    struct stat status {};
    return !path.empty() && stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
#else
    return FIO_FILE_SYSTEM::exists(path);
#endif
}

void setup_system_path() {
    SETUP_STEPS steps;
    standard_steps(steps);
}

std::string setup_system_path(std::string file) {
    SETUP_STEPS steps;
    return script_steps(steps, std::move(file), false);
}

std::string setup_call_path(bool standard, std::string file) {
    SETUP_STEPS steps;
    if (standard) standard_steps(steps);
    return script_steps(steps, std::move(file), true);
}

namespace {

// Whether builtins.__import__, found as PyImport_Import finds it (through
// sys.modules["builtins"]), is the interpreter's own.
bool import_is_built_in(SETUP_OBJECTS& objects) {
    PyObject* builtins_name = objects.name(N_BUILTINS);
    PyObject* import_name = objects.name(N_IMPORT);
    if (!builtins_name || !import_name) return false;
    PyObject* builtins = PyDict_GetItemWithError(PyImport_GetModuleDict(), builtins_name);
    if (!builtins || !PyModule_CheckExact(builtins)) return false;
    PyObject* import = PyDict_GetItemWithError(PyModule_GetDict(builtins), import_name);
    return import && PyCFunction_CheckExact(import) && PyCFunction_GET_SELF(import) == builtins &&
           std::strcmp(reinterpret_cast<PyCFunctionObject*>(import)->m_ml->ml_name,
                       "__import__") == 0;
}

}  // namespace

PY_REF import_script_module(PyObject* name) {
    SETUP_OBJECTS own;
    SETUP_OBJECTS* objects = SETUP_OBJECTS::kept();
    if (!import_is_built_in(objects ? *objects : own)) {
        PyErr_Clear();
        return PY_REF::steal(PyImport_Import(name));
    }
    PY_REF imported =
        PY_REF::steal(PyImport_ImportModuleLevelObject(name, nullptr, nullptr, nullptr, 0));
    if (!imported) return imported;
    // sys.modules read as PyImport_Import reads it: without waiting for an
    // import of the module in progress elsewhere, as PyImport_GetModule would.
    PyObject* modules = PyImport_GetModuleDict();
    PY_REF module;
    if (PyDict_CheckExact(modules)) {
        module = PY_REF::borrow(PyDict_GetItemWithError(modules, name));
    } else {
        module = PY_REF::steal(PyObject_GetItem(modules, name));
        if (!module && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    }
    if (!module && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);
    return module;
}

void print_python_error() { py_print_pending_error(); }

}  // namespace lyr_python
