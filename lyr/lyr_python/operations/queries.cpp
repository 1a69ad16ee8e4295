// Part-number and user queries: one argument in, one value back.
#include "core/py_values.h"
#include "operations/operation_body.h"

namespace lyr_python {

using ID = OPERATION_ID;

template <>
std::string run_operation(ARGS<ID::QUERY_OPN_ENUM>& args) {
    const OPERATION& row = operation(ID::QUERY_OPN_ENUM);
    std::string result;
    CALL call = described_call(args);
    call.read_result = [&](PyObject* value, PyObject*) {
        return read_str(row.function_name, value, result);
    };
    call_module_function(row, call);
    return result;
}

template <>
std::uint32_t run_operation(ARGS<ID::QUERY_OPN_NAME>& args) {
    std::uint32_t result = 4294967295u;
    CALL call = described_call(args);
    call.read_result = [&](PyObject* value, PyObject*) {
        result = read_int32(value);
        return true;
    };
    call_module_function(operation(ID::QUERY_OPN_NAME), call);
    return result;
}

template <>
std::string run_operation(ARGS<ID::GET_USERNAME>& args) {
    const OPERATION& row = operation(ID::GET_USERNAME);
    std::string result;
    CALL call = described_call(args);
    call.read_result = [&](PyObject* value, PyObject*) {
        return read_str_or_bytes(row.function_name, value, result);
    };
    call_module_function(row, call);
    return result;
}

}  // namespace lyr_python
