// read_mif: a memory-initialization file read by the common-function script.
#include "lyr_python_mgr.h"

#include "core/py_values.h"
#include "operations/operation_table.h"
#include "reporting/internal_error.h"
#include "isolated/operation_codec.h"

using namespace lyr_python;

unsigned char* LYR_PYTHON_MGR::read_mif(std::string mif_file, bool continuous,
                                        std::uint32_t& width, std::uint32_t& depth,
                                        std::uint32_t& size) {
    LYR_FORWARD_ISOLATED(read_mif, mif_file, continuous, width, depth, size);
    const OPERATION& row = operation(OPERATION_ID::READ_MIF);
    CALL call;
    call.make_arguments = [&] {
        return TUPLE_BUILDER(2, "pArgs != NULL")
            .add(make_text(mif_file), "pArg != NULL", "PyTuple_SetItem(pArgs, 0, pArg) == 0")
            .add(make_bool(continuous), "pArg != NULL",
                 "PyTuple_SetItem(pArgs, 1, continuous ? Py_True : Py_False) == 0")
            .finish();
    };
    BYTE_BUFFER contents;
    call.read_result = [&](PyObject* result, PyObject*) {
        // Each item is owned before any is converted: a width's __index__
        // may empty the list and free the depth.
        const std::vector<PY_REF> items = own_list_items(result);  // none: not a list
        LYR_REQUIRE(items.size() == 3, "return_size == 3");
        // Even an empty bytearray gives a buffer here, unlike elsewhere.
        if (!read_bytearray(row.function_name, items[0].get(), contents, true)) return false;
        size = contents.size;
        width = read_int32(items[1].get());
        depth = read_int32(items[2].get());
        return true;
    };
    return call_module_function(row, call).accepted ? contents.data.release() : nullptr;
}
