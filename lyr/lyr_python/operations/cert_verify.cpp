// verify_compact_cert_keychain: a compact certificate's key chain checked by
// ccert_signer or by a script the caller names. A failed check raises.
#include "operations/operation_body.h"
#include "reporting/internal_error.h"

namespace lyr_python {

using ID = OPERATION_ID;

namespace {

// Bad content throws, so the function never returns false; the true only lets a check lambda
// return it directly. A size of 16 passes, 12 fails because 12 % 8 is 4, and 0 is refused
// separately because 0 % 8 is also 0.
bool check_content(const unsigned char* content, std::uint32_t content_size) {
    LYR_REQUIRE(content != nullptr && content_size > 0 && (content_size % 8) == 0,
                "content != nullptr && content_size > 0 && (content_size % 8) == 0");
    return true;
}

}  // namespace

template <>
bool run_operation(ARGS<ID::VERIFY_COMPACT_CERT_KEYCHAIN>& args) {
    CALL call = described_call(args);
    call.check = [&] { return check_content(args.content, args.content_size); };
    return call_module_function(operation(ID::VERIFY_COMPACT_CERT_KEYCHAIN), call).returned;
}

template <>
bool run_operation(ARGS<ID::VERIFY_CCERT_WITH_SCRIPT>& args) {
    CALL call = described_call(args);
    call.check = [&] {
        LYR_REQUIRE(!call.script.empty(), "!script.empty()");
        return check_content(args.content, args.content_size);
    };
    return call_module_function(operation(ID::VERIFY_CCERT_WITH_SCRIPT), call).returned;
}

}  // namespace lyr_python
