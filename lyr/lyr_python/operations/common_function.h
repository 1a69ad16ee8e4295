// The common-function script that the queries, read_mif and
// get_vek_root_key call.
#ifndef LYR_PYTHON_OPERATIONS_COMMON_FUNCTION_H
#define LYR_PYTHON_OPERATIONS_COMMON_FUNCTION_H

#include "core/call_protocol.h"
#include "host/lyr_common.h"

#include <string>

namespace lyr_python {

/// A call of `function_name` in lyr_python_common_function.pyc below the
/// common python directory. A raising script posts the execution-failure
/// message; there is no listener.
inline MODULE_CALL common_function_call(const char* function_name) {
    MODULE_CALL call;
    call.script_path = script_path("%s/python/lyr_python_common_function.pyc",
                                   LYR_COMMON::lyr_get_common_programmer());
    call.function_name = function_name;
    call.on_raise = ON_RAISE::POST_FAILURE;
    return call;
}

/// Overwrites memory in a way the compiler may not drop.
inline void secure_wipe(void* data, std::size_t size) {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    while (size--) *bytes++ = 0;
}

}  // namespace lyr_python

#endif
