#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "interpreter_startup.h"

#include "ozk_py_internal_error.h"

#include <cstdlib>
#if !defined(_WIN32)
#include <dlfcn.h>
#endif
#include <string>

#ifndef LYR_PYTHON_EXECUTABLE
#  define LYR_PYTHON_EXECUTABLE "python3"
#endif

namespace ozk_py {

namespace {

// CPython cannot be started again in a process where a start-up failed
// half-way (it keeps the failed path configuration and fails worse), so the
// first failure is kept and every later start-up reports it without calling
// into the broken runtime.
std::string& startup_failure() {
    static std::string text;
    return text;
}

class CONFIG {
public:
    CONFIG() { PyConfig_InitPythonConfig(&config_); }
    ~CONFIG() { PyConfig_Clear(&config_); }
    CONFIG(const CONFIG&) = delete;
    CONFIG& operator=(const CONFIG&) = delete;
    PyConfig* get() { return &config_; }

private:
    PyConfig config_;
};

// The host owns its signals; another Python configured for the user
// (PYTHONHOME, PYTHONPATH) must not break the tool's embedded one.
PyStatus configure(PyConfig& config) {
    config.install_signal_handlers = 0;
    config.use_environment = 0;
    config.parse_argv = 0;
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, LYR_PYTHON_EXECUTABLE);
    if (PyStatus_Exception(status)) return status;
    if (const char* home = std::getenv("LYR_PYTHON_HOME"))
        status = PyConfig_SetBytesString(&config, &config.home, home);
    return status;
}

std::string failure_text(const PyStatus& status) {
    std::string text = "Python interpreter failed to start";
    if (status.func) text += std::string(" in ") + status.func;
    if (status.err_msg) text += std::string(": ") + status.err_msg;
    return text;
}

// A host that loaded the library with dlopen() and RTLD_LOCAL (the
// default) keeps libpython's symbols to the library, and every extension
// module Python loads later fails on them ("undefined symbol:
// PyTuple_Type"). Opening the loaded libpython once more with RTLD_GLOBAL
// makes them everyone's. The handle is kept: libpython stays for the
// process, as its extension modules do.
void make_python_symbols_global() {
#if !defined(_WIN32)
    static void* const global = [] {
        Dl_info info{};
        void* symbol = reinterpret_cast<void*>(&Py_InitializeFromConfig);
        if (dladdr(symbol, &info) == 0 || !info.dli_fname) return static_cast<void*>(nullptr);
        return dlopen(info.dli_fname, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD);
    }();
    (void)global;
#endif
}

}  // namespace

void start_interpreter() {
    if (!startup_failure().empty()) internal_error(startup_failure(), __LINE__);
    make_python_symbols_global();
    CONFIG config;
    PyStatus status = configure(*config.get());
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(config.get());
    if (PyStatus_Exception(status)) {
        startup_failure() = failure_text(status);
        internal_error(startup_failure(), __LINE__);
    }
}

}  // namespace ozk_py
