// modify_bitstream: a bitstream handed to a signing or encryption script.
#include "lyr_python_mgr.h"

#include "core/py_values.h"
#include "host/lyr_common.h"
#include "operations/operation_table.h"
#include "reporting/internal_error.h"
#include "isolated/operation_codec.h"

using namespace lyr_python;

// The signing or encryption step is a generic bytes-in, bytes-out call: the table row leaves the
// script and function open, and the caller's names fill them in. The lambdas capture by reference,
// so they are valid only while this function runs.
unsigned char* LYR_PYTHON_MGR::modify_bitstream(unsigned char const* data, std::uint32_t size,
                                                std::uint32_t& out_size, std::string script,
                                                std::string function_name,
                                                std::vector<std::string> options) {
    // Must stay above the moves below, because it names the same strings and options that they
    // empty.
    LYR_FORWARD_ISOLATED(modify_bitstream, data, size, out_size, script, function_name, options);
    CALL call;
    call.script = std::move(script);
    call.function_name = std::move(function_name);
    call.options = std::move(options);
    // Reads the moved-to copies in `call`, since the parameters no longer hold their texts here.
    call.check = [&] {
        LYR_REQUIRE(!call.script.empty(), "Python file must be specified");
        // Null data with size 0 passes and reaches the script as an empty bytearray.
        if (!data && size != 0) {
            // There are no bytes to hand over, and Python must never see
            // uninitialized memory in their place.
            LYR_COMMON_MSG::print_msg(LYR_MSG_ERROR, 0,
                                      "Bitstream of %lu bytes given without data; %s is not called",
                                      static_cast<unsigned long>(size),
                                      call.function_name.c_str());
            return false;
        }
        return true;
    };
    call.make_arguments = [&] {
        return TUPLE_BUILDER(1, "pArgs != nullptr")
            .add(make_bytearray(data, size), "pArg != nullptr",
                 "PyTuple_SetItem(pArgs, 0, pArg) == 0")
            .finish();
    };
    return call_returning_bytes(operation(OPERATION_ID::MODIFY_BITSTREAM), call, out_size);
}
