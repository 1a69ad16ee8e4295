// The public members of LYR_PYTHON_MGR. Each operation's member is defined
// from its description (operations/operation_list.h) and makes the one
// choice no operation makes itself: in the isolated lifetime the call runs in
// a child process, otherwise the operation's body runs here. The script
// runner, which has no description, makes the same choice by hand.
//
// The exported private members that prepare the interpreter for a call
// forward to the library's own functions in core/, which the call protocol
// uses directly.
#include "lyr_python_mgr.h"

#include "core/argument_vector.h"
#include "core/interpreter_setup.h"
#include "operations/operation_body.h"
#include "operations/operation_list.h"
#if !defined(_WIN32)
#include "isolated/isolated_call.h"
#include "isolated/operation_codec.h"
#endif

#include <utility>

namespace {

using lyr_python::ARGS;
using lyr_python::OPERATION_ID;

// Where isolation cannot run (Windows) every call runs here.
template <OPERATION_ID ID>
typename ARGS<ID>::RESULT dispatch(ARGS<ID> args) {
#if !defined(_WIN32)
    if (lyr_python::isolated::isolation_wanted()) return lyr_python::isolated::run_in_child(args);
#endif
    return lyr_python::run_operation(args);
}

}  // namespace

#define LYR_DEFINE_MEMBER(id, result, member, texts, summary)       \
    result LYR_PYTHON_MGR::member(LYR_SIGNATURE(id)) {              \
        return dispatch<OPERATION_ID::id>({LYR_NAMES(id)});         \
    }
LYR_OPERATIONS(LYR_DEFINE_MEMBER)
#undef LYR_DEFINE_MEMBER

bool LYR_PYTHON_MGR::run_python_file(int argc, char const** argv) {
    if (!lyr_python::command_line_is_usable(argc, argv)) return false;
#if !defined(_WIN32)
    if (lyr_python::isolated::isolation_wanted()) return lyr_python::isolated::run_script_runner_in_child(argc, argv);
#endif
    return lyr_python::run_script_runner(argc, argv);
}

LYR_PYTHON_MGR& LYR_PYTHON_MGR::operator=(const LYR_PYTHON_MGR&) = default;
LYR_PYTHON_MGR& LYR_PYTHON_MGR::operator=(LYR_PYTHON_MGR&&) noexcept = default;

void LYR_PYTHON_MGR::setup_system_path() { lyr_python::setup_system_path(); }

std::string LYR_PYTHON_MGR::setup_system_path(std::string file) {
    return lyr_python::setup_system_path(std::move(file));
}

wchar_t** LYR_PYTHON_MGR::convert_char_to_wchar_t(std::string script,
                                                  std::vector<std::string> args, int& wcharc) {
    return lyr_python::convert_char_to_wchar_t(script, args, wcharc);
}

void LYR_PYTHON_MGR::delete_wchar_t(int wcharc, wchar_t** wcharv) {
    lyr_python::delete_wchar_t(wcharc, wcharv);
}

void LYR_PYTHON_MGR::print_python_error() { lyr_python::print_python_error(); }
