// Internal errors of the embedded interpreter's host code. Whichever of its
// files raises one, the error names the OZK_PY module and its documented
// source, which callers may show.
#ifndef LYR_PYTHON_HOST_OZK_PY_INTERNAL_ERROR_H
#define LYR_PYTHON_HOST_OZK_PY_INTERNAL_ERROR_H

#include "ozk_msg.h"

#include <string>

namespace ozk_py {

[[noreturn]] inline void internal_error(const std::string& text, int line) {
    MSG_INTERNAL_ERROR::report(text.c_str(), "OZK_PY", "lyr/lyr_python/host/ozk_py", line);
}

}  // namespace ozk_py

#endif
