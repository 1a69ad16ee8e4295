// The exported private members of LYR_PYTHON_MGR that prepare the
// interpreter for a call. Each forwards to the library's own function in
// core/, which the call protocol uses directly.
#include "lyr_python_mgr.h"

#include "core/argument_vector.h"
#include "core/interpreter_setup.h"

#include <utility>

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
