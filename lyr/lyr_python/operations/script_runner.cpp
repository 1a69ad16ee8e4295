// run_python_file: a statement in command mode, or a whole script as
// __main__ with the caller's command line.
#include "core/interpreter_scope.h"
#include "core/interpreter_setup.h"
#include "core/script_catalogue.h"
#include "host/lyr_common.h"
#include "host/ozk_fio.h"
#include "host/ozk_py.h"
#include "reporting/failure_reason.h"
#include "operations/operation_body.h"

#include <cstring>
#include <optional>

namespace lyr_python {

namespace {


// Points the caller's argv[0] at the resolved path for the scope's lifetime.
class ARGV0_SWAP {
public:
    // saved_ is initialised from argv[0] before the body overwrites it. The new pointer is
    // borrowed from `path`, so that string must outlive this object and stay unchanged.
    ARGV0_SWAP(char const** argv, const std::string& path) : argv_(argv), saved_(argv[0]) {
        argv_[0] = path.c_str();
    }
    ~ARGV0_SWAP() { argv_[0] = saved_; }
    ARGV0_SWAP(const ARGV0_SWAP&) = delete;
    ARGV0_SWAP& operator=(const ARGV0_SWAP&) = delete;

private:
    // The caller's own array, not a copy: the swap is visible to everyone who reads it until the
    // destructor runs.
    char const** argv_;
    char const* saved_;
};

// Runs argv[1] only: with "-c", "print(1)", "x" the argc is 3, print(1) is run and "x" is not
// used.
bool run_command(int argc, char const** argv) {
    if (argc < 2) {
        LYR_COMMON_MSG::print_msg(LYR_MSG_ERROR, 0,
                                  "This is command mode, command(s) must be specified");
        return false;
    }
    INTERPRETER_SCOPE interpreter;
    setup_system_path();
    const bool ran = py_eval(argv[1]);
    // The flush stands first because && would skip it after a failed statement, and output printed
    // before the failure would stay buffered.
    return py_flush_output() && ran;
}

bool run_script(int argc, char const** argv) {
    const std::uint64_t position = LYR_COMMON::match_extension(argv[0], {".py", ".pyc"});
    // Rejects only a name that has an extension other than the two: "job" and "job.py" go on,
    // "job.txt" stops here.
    if (position == 0 && LYR_COMMON::get_extension(argv[0]) != nullptr) {
        LYR_COMMON_MSG::print_msg(
            LYR_MSG_ERROR, 0,
            "First argument %s must be Programmer default Python script name without extension "
            "or Python script with extension of .py or .pyc",
            argv[0]);
        return false;
    }
    const std::string file = resolve_script_path(argv[0]);
    // Declared after `file`, so it is destroyed first and argv[0] is put back before the string it
    // points into is freed, on the early return below too.
    ARGV0_SWAP swap(argv, file);
    if (!FIO_FILE_SYSTEM::exists(file)) {
        LYR_COMMON_MSG::print_msg(LYR_MSG_ERROR, 0, "Python script %s doest not exist",
                                  file.c_str());
        return false;
    }

    // Made before the interpreter scope, so a wait for the machine's turn happens outside it, and
    // the window is open before the script can send anything.
    REASON_LISTENER listener;
    bool result = false;
    {
        INTERPRETER_SCOPE interpreter;
        setup_system_path();
        setup_system_path(file);
        // An exception becomes an ordinary failure, so finish() is still reached and posts the
        // messages; unwinding past it would close the window silently.
        try {
            result = py_source_with_args(argc, argv);
        } catch (...) {
            result = false;
        }
        listener.finish(result, "", file);
    }
    return result;
}

}  // namespace

bool command_line_is_usable(int argc, char const** argv) {
    if (argc <= 0 || !argv || !argv[0]) {
        LYR_COMMON_MSG::print_msg(
            LYR_MSG_ERROR, 0,
            "No argument is specified.\n"
            "     1) If you want to execute a script, there must be at least one argument "
            "specified as python file script\n"
            "     2) If you want to run in command mode, first argument must be \"-c\", "
            "followed by command(s)");
        return false;
    }
    for (int index = 1; index < argc; ++index) {
        if (!argv[index]) {
            LYR_COMMON_MSG::print_msg(LYR_MSG_ERROR, 0,
                                      "Argument at index %d cannot be a null pointer", index);
            return false;
        }
    }
    return true;
}

bool run_script_runner(int argc, char const** argv) {
    PY_CALL_LOCK lock;
    if (std::strcmp(argv[0], "-c") == 0) return run_command(argc, argv);
    return run_script(argc, argv);
}

}  // namespace lyr_python
