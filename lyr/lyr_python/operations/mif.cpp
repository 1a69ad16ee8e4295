// read_mif: a memory-initialization file read by the common-function script.
#include "lyr_python_mgr.h"

#include "core/internal_error.h"
#include "core/py_values.h"
#include "host/ozk_py.h"
#include "operations/common_function.h"
#include "isolated/operation_codec.h"

using namespace lyr_python;

unsigned char* LYR_PYTHON_MGR::read_mif(std::string mif_file, bool continuous,
                                        std::uint32_t& width, std::uint32_t& depth,
                                        std::uint32_t& size) {
    LYR_FORWARD_ISOLATED(read_mif, mif_file, continuous, width, depth, size);
    PY_CALL_LOCK lock;
    MODULE_CALL call = common_function_call("read_mif");
    call.make_arguments = [&] {
        return TUPLE_BUILDER(2, "pArgs != NULL")
            .add(make_text(mif_file), "pArg != NULL", "PyTuple_SetItem(pArgs, 0, pArg) == 0")
            .add(make_bool(continuous), "pArg != NULL",
                 "PyTuple_SetItem(pArgs, 1, continuous ? Py_True : Py_False) == 0")
            .finish();
    };
    BYTE_BUFFER contents;
    call.read_result = [&](PyObject* result, PyObject*) {
        const Py_ssize_t return_size = PyList_Size(result);
        if (return_size < 0) PyErr_Clear();  // not a list
        LYR_REQUIRE(return_size == 3, "return_size == 3");
        // Even an empty bytearray gives a buffer here, unlike elsewhere.
        if (!read_bytearray(call.function_name, PyList_GetItem(result, 0), contents, true))
            return false;
        PyObject* width_object = PyList_GetItem(result, 1);
        LYR_REQUIRE(width_object != NULL, "width_object != NULL");
        PyObject* depth_object = PyList_GetItem(result, 2);
        LYR_REQUIRE(depth_object != NULL, "depth_object != NULL");
        size = contents.size;
        width = read_int32(width_object);
        depth = read_int32(depth_object);
        return true;
    };
    return call_module_function(call).accepted ? contents.data.release() : nullptr;
}
