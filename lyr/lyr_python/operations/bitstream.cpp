// modify_bitstream: a bitstream handed to a signing or encryption script.
#include "core/py_values.h"
#include "host/lyr_common.h"
#include "operations/operation_body.h"
#include "reporting/internal_error.h"

namespace lyr_python {

using ID = OPERATION_ID;

template <>
unsigned char* run_operation(ARGS<ID::MODIFY_BITSTREAM>& args) {
    CALL call = described_call(args);
    call.check = [&] {
        LYR_REQUIRE(!call.script.empty(), "Python file must be specified");
        if (!args.data && args.size != 0) {
            // There are no bytes to hand over, and Python must never see
            // uninitialized memory in their place.
            LYR_COMMON_MSG::print_msg(LYR_MSG_ERROR, 0,
                                      "Bitstream of %lu bytes given without data; %s is not called",
                                      static_cast<unsigned long>(args.size),
                                      call.function_name.c_str());
            return false;
        }
        return true;
    };
    return call_returning_bytes(operation(ID::MODIFY_BITSTREAM), call, args.out_size);
}

}  // namespace lyr_python
