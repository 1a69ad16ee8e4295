// The private members of LYR_PYTHON_MGR that prepare the interpreter for a
// call: the search path, the module name, the argument vector.
#include "lyr_python_mgr.h"

#include "core/argument_vector.h"
#include "core/internal_error.h"
#include "core/utf8.h"
#include "host/lyr_common.h"
#include "host/ozk_fio.h"
#include "host/ozk_mem.h"
#include "host/ozk_py.h"

#include <cstdio>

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
        const std::size_t length = lyr_python::decode_utf8(bytes + i, text.size() - i, code);
        const unsigned char c = bytes[i];
        char escape[8];
        if (length == 0) {
            std::snprintf(escape, sizeof(escape), "\\u%04x",
                          static_cast<unsigned>(lyr_python::surrogate_escape(c)));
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

}  // namespace

LYR_PYTHON_MGR& LYR_PYTHON_MGR::operator=(const LYR_PYTHON_MGR&) = default;
LYR_PYTHON_MGR& LYR_PYTHON_MGR::operator=(LYR_PYTHON_MGR&&) noexcept = default;

void LYR_PYTHON_MGR::setup_system_path() {
    if (!py_eval("import sys")) LYR_INTERNAL_ERROR("py_eval(\"import sys\")");
    if (!py_eval("import os")) LYR_INTERNAL_ERROR("py_eval(\"import os\")");
    // Each entry goes to the front, so the search order is the reverse.
    run_setting("sys.path.insert(0, \"%s/python\")", LYR_COMMON::lyr_get_common_programmer());
    run_setting("sys.path.insert(0, \"%s/python/source\")", LYR_COMMON::lyr_get_common_programmer());
    run_setting("sys.path.insert(0, \"%s/python/hsm_managers\")",
                LYR_COMMON::lyr_get_common_programmer());
    run_setting("sys.path.insert(0, \"%s/python/source\")",
                LYR_COMMON::lyr_get_unshipped_programmer(false));
    run_setting("os.environ[\"LYR_PYTHON_BIN_DIR\"] = \"%s\"", LYR_COMMON::lyr_get_bin_directory());
}

std::string LYR_PYTHON_MGR::setup_system_path(std::string file) {
    if (file.empty()) LYR_INTERNAL_ERROR("Python file must be specified");
    const std::uint64_t position = LYR_COMMON::match_extension(file, {".py", ".pyc"});
    if (position != 1 && position != 2)
        LYR_INTERNAL_ERROR_WITH("Python script %s must have extension of .py or .pyc", file.c_str());
    FIO_PATH path(file);
    path.become_absolute("");
    file = path.fullpath();
    if (!FIO_FILE_SYSTEM::exists(file))
        LYR_INTERNAL_ERROR_WITH("Python script %s doest not exist", file.c_str());
    if (!py_eval("import sys")) LYR_INTERNAL_ERROR("py_eval(\"import sys\")");
    run_setting("sys.path.insert(0, \"%s\")", path.full_directory());
    std::string name = path.filename();
    name.resize(name.size() - (position == 1 ? 3 : 4));
    return name;
}

wchar_t** LYR_PYTHON_MGR::convert_char_to_wchar_t(std::string script,
                                                  std::vector<std::string> args, int& wcharc) {
    wcharc = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].empty())
            LYR_INTERNAL_ERROR_WITH("Argument at index %d cannot be empty string",
                                    static_cast<int>(i));
        ++wcharc;
    }
    wcharc = static_cast<int>(args.size()) + (script.empty() ? 0 : 1);
    if (wcharc == 0) return nullptr;

    wchar_t** wcharv = new wchar_t*[wcharc]();
    int index = 0;
    if (!script.empty()) wcharv[index++] = lyr_python::new_wide_text(script);
    for (const std::string& arg : args) wcharv[index++] = lyr_python::new_wide_text(arg);
    if (index != wcharc) LYR_INTERNAL_ERROR("index == wcharc");
    return wcharv;
}

void LYR_PYTHON_MGR::delete_wchar_t(int wcharc, wchar_t** wcharv) {
    if (wcharc == 0) {
        if (wcharv) LYR_INTERNAL_ERROR("wcharv == NULL");
        return;
    }
    if (wcharc < 0) {
        delete[] wcharv;
        return;
    }
    for (int index = 0; index < wcharc; ++index) {
        if (!wcharv[index]) LYR_INTERNAL_ERROR("wcharv[index] != NULL");
        delete[] wcharv[index];
        wcharv[index] = nullptr;
    }
    delete[] wcharv;
}

void LYR_PYTHON_MGR::print_python_error() { py_print_pending_error(); }
