// What the interpreter is given before an operation's call: the library's
// search path, the script's own directory and module name.
#include "core/interpreter_setup.h"

#include "core/utf8.h"
#include "host/lyr_common.h"
#include "host/ozk_fio.h"
#include "host/ozk_mem.h"
#include "host/ozk_py.h"
#include "reporting/internal_error.h"

#include <cstdio>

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

}  // namespace

void setup_system_path() {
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

std::string setup_system_path(std::string file) {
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

void print_python_error() { py_print_pending_error(); }

}  // namespace lyr_python
