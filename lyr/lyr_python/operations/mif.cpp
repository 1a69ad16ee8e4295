// read_mif: a memory-initialization file read by the common-function script.
#include "core/py_values.h"
#include "operations/operation_body.h"
#include "reporting/internal_error.h"

namespace lyr_python {

using ID = OPERATION_ID;

template <>
unsigned char* run_operation(ARGS<ID::READ_MIF>& args) {
    const OPERATION& row = operation(ID::READ_MIF);
    CALL call = described_call(args);
    BYTE_BUFFER contents;
    call.read_result = [&](PyObject* result, PyObject*) {
        // Each item is owned before any is converted: a width's __index__
        // may empty the list and free the depth.
        const std::vector<PY_REF> items = own_list_items(result);  // none: not a list
        LYR_REQUIRE(items.size() == 3, "return_size == 3");
        // Even an empty bytearray gives a buffer here, unlike elsewhere.
        if (!read_bytearray(row.function_name, items[0].get(), contents, true)) return false;
        args.size = contents.size;
        args.width = read_int32(items[1].get());
        args.depth = read_int32(items[2].get());
        return true;
    };
    return call_module_function(row, call).accepted ? contents.data.release() : nullptr;
}

}  // namespace lyr_python
