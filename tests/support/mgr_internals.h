// The tests' access to the private members of LYR_PYTHON_MGR, so that they
// check the exported members themselves, not only what these forward to.
#ifndef LYR_PYTHON_TESTS_MGR_INTERNALS_H
#define LYR_PYTHON_TESTS_MGR_INTERNALS_H

#include "lyr_python_mgr.h"

#include <string>
#include <vector>

struct LYR_PYTHON_MGR_INTERNALS {
    static void setup_system_path() { LYR_PYTHON_MGR::setup_system_path(); }
    static std::string setup_system_path(const std::string& file) {
        return LYR_PYTHON_MGR::setup_system_path(file);
    }
    static wchar_t** convert_char_to_wchar_t(const std::string& script,
                                             const std::vector<std::string>& args, int& wcharc) {
        return LYR_PYTHON_MGR::convert_char_to_wchar_t(script, args, wcharc);
    }
    static void delete_wchar_t(int wcharc, wchar_t** wcharv) {
        LYR_PYTHON_MGR::delete_wchar_t(wcharc, wcharv);
    }
    static void print_python_error() { LYR_PYTHON_MGR::print_python_error(); }
};

#endif
