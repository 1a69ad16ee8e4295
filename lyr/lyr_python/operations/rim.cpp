// generate_rim: a reference integrity manifest made by rim_builder.
#include "lyr_python_mgr.h"

#include "core/py_values.h"
#include "operations/operation_table.h"
#include "reporting/internal_error.h"
#include "isolated/operation_codec.h"

using namespace lyr_python;

bool LYR_PYTHON_MGR::generate_rim(std::string rbf_file, std::string family,
                                  std::uint32_t int_arg2, std::string output_file) {
    LYR_FORWARD_ISOLATED(generate_rim, rbf_file, family, int_arg2, output_file);
    CALL call;
    call.check = [&] {
        // Only the three texts are checked; int_arg2 goes on with any value, 0 included.
        LYR_REQUIRE(!rbf_file.empty(), "!rbf_file.empty()");
        LYR_REQUIRE(!family.empty(), "!family.empty()");
        LYR_REQUIRE(!output_file.empty(), "!output_file.empty()");
        return true;
    };
    call.make_arguments = [&] {
        // The arguments are positional: the order of the add calls has to match the indexes 0 to 3
        // in their texts, and the size given first has to match their number.
        return TUPLE_BUILDER(4, "pArgs != nullptr")
            .add(make_text(rbf_file), "pArg0 != nullptr", "PyTuple_SetItem(pArgs, 0, pArg0) == 0")
            .add(make_text(family), "pArg1 != nullptr", "PyTuple_SetItem(pArgs, 1, pArg1) == 0")
            .add(make_int32(int_arg2), "pArg2 != nullptr", "PyTuple_SetItem(pArgs, 2, pArg2) == 0")
            .add(make_text(output_file), "pArg3 != nullptr",
                 "PyTuple_SetItem(pArgs, 3, pArg3) == 0")
            .finish();
    };
    // No read_result is set, so the answer is the `returned` field alone, and the value that the
    // script hands back is not examined here.
    return call_module_function(operation(OPERATION_ID::GENERATE_RIM), call).returned;
}
