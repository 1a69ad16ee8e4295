// Part-number and user queries: one argument in, one value back.
#include "lyr_python_mgr.h"

#include "core/py_values.h"
#include "operations/operation_table.h"
#include "isolated/operation_codec.h"

using namespace lyr_python;

namespace {

// Takes the item over by move, so the caller keeps no reference to it. The three queries below
// share it and differ only in how they make the item and read the value.
PY_REF one_item_tuple(PY_REF item) {
    return TUPLE_BUILDER(1, "pArgs != NULL")
        .add(std::move(item), "pArg != NULL", "PyTuple_SetItem(pArgs, 0, pArg) == 0")
        .finish();
}

}  // namespace

// What call_module_function reports is not passed on. `result` starts empty and only read_result
// is handed it, so a call that ends before that step returns an empty text.
std::string LYR_PYTHON_MGR::query_opn_enum(std::uint32_t opn_enum) {
    LYR_FORWARD_ISOLATED(query_opn_enum, opn_enum);
    const OPERATION& row = operation(OPERATION_ID::QUERY_OPN_ENUM);
    std::string result;
    CALL call;
    call.make_arguments = [&] { return one_item_tuple(make_int32(opn_enum)); };
    call.read_result = [&](PyObject* value, PyObject*) {
        return read_str(row.function_name, value, result);
    };
    call_module_function(row, call);
    return result;
}

std::uint32_t LYR_PYTHON_MGR::query_opn_name(std::string opn_name) {
    LYR_FORWARD_ISOLATED(query_opn_name, opn_name);
    // Stays the answer when the call ends before read_result runs. It is the largest 32-bit value,
    // with the same bits as a signed -1.
    std::uint32_t result = 4294967295u;
    CALL call;
    call.make_arguments = [&] { return one_item_tuple(make_text(opn_name)); };
    call.read_result = [&](PyObject* value, PyObject*) {
        result = read_int32(value);
        // Accepts whatever read_int32 gave, where the two text queries let their reader's verdict
        // decide.
        return true;
    };
    call_module_function(operation(OPERATION_ID::QUERY_OPN_NAME), call);
    return result;
}

// Sets no check step, so an empty argument is passed on like any other.
std::string LYR_PYTHON_MGR::get_username(std::string argument) {
    LYR_FORWARD_ISOLATED(get_username, argument);
    const OPERATION& row = operation(OPERATION_ID::GET_USERNAME);
    std::string result;
    CALL call;
    call.make_arguments = [&] { return one_item_tuple(make_text(argument)); };
    call.read_result = [&](PyObject* value, PyObject*) {
        return read_str_or_bytes(row.function_name, value, result);
    };
    call_module_function(row, call);
    return result;
}
