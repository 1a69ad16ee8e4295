// generate_rim: a reference integrity manifest made by rim_builder.
#include "operations/operation_body.h"
#include "reporting/internal_error.h"

namespace lyr_python {

using ID = OPERATION_ID;

template <>
bool run_operation(ARGS<ID::GENERATE_RIM>& args) {
    CALL call = described_call(args);
    call.check = [&] {
        LYR_REQUIRE(!args.rbf_file.empty(), "!rbf_file.empty()");
        LYR_REQUIRE(!args.family.empty(), "!family.empty()");
        LYR_REQUIRE(!args.output_file.empty(), "!output_file.empty()");
        return true;
    };
    return call_module_function(operation(ID::GENERATE_RIM), call).returned;
}

}  // namespace lyr_python
