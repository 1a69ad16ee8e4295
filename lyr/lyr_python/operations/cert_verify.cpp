// verify_compact_cert_keychain: a compact certificate's key chain checked by
// ccert_signer or by a script the caller names. A failed check raises.
#include "lyr_python_mgr.h"

#include "core/py_values.h"
#include "operations/operation_table.h"
#include "reporting/internal_error.h"
#include "isolated/operation_codec.h"

using namespace lyr_python;

namespace {

// Bad content throws, so the function never returns false; the true only lets a check lambda
// return it directly. A size of 16 passes, 12 fails because 12 % 8 is 4, and 0 is refused
// separately because 0 % 8 is also 0.
bool check_content(const unsigned char* content, std::uint32_t content_size) {
    LYR_REQUIRE(content != nullptr && content_size > 0 && (content_size % 8) == 0,
                "content != nullptr && content_size > 0 && (content_size % 8) == 0");
    return true;
}

// The condition texts reported on failure, which the two overloads spell differently (NULL and
// nullptr).
struct TUPLE_TEXTS {
    const char* tuple;
    const char* item;
};

std::function<PY_REF()> hex_argument(const unsigned char* content, std::uint32_t content_size,
                                     TUPLE_TEXTS texts) {
    // Captures by value because the lambda outlives this function's parameters. Only the pointers
    // are copied, so the content must stay alive until the call has built its tuple.
    return [=] {
        return TUPLE_BUILDER(1, texts.tuple)
            .add(make_hex_text(content, content_size), texts.item,
                 "PyTuple_SetItem(pArgs, 0, pArg) == 0")
            .finish();
    };
}

}  // namespace

bool LYR_PYTHON_MGR::verify_compact_cert_keychain(unsigned char* content,
                                                  std::uint32_t content_size) {
    LYR_FORWARD_ISOLATED(verify_compact_cert_keychain, content, content_size);
    CALL call;
    call.check = [&] { return check_content(content, content_size); };
    call.make_arguments = hex_argument(content, content_size, {"pArgs != NULL", "pArg != NULL"});
    // No read_result is set: the verdict is whether the function returned at all, not what it
    // returned.
    return call_module_function(operation(OPERATION_ID::VERIFY_COMPACT_CERT_KEYCHAIN), call)
        .returned;
}

bool LYR_PYTHON_MGR::verify_compact_cert_keychain(std::string script, unsigned char* content,
                                                  std::uint32_t content_size) {
    // Comes before the move that empties `script`.
    LYR_FORWARD_ISOLATED(verify_compact_cert_keychain, script, content, content_size);
    CALL call;
    call.script = std::move(script);
    call.check = [&] {
        // The script is tested before the content, so when both are bad the script's condition is
        // the one reported.
        LYR_REQUIRE(!call.script.empty(), "!script.empty()");
        return check_content(content, content_size);
    };
    call.make_arguments =
        hex_argument(content, content_size, {"pArgs != nullptr", "pArg != nullptr"});
    return call_module_function(operation(OPERATION_ID::VERIFY_CCERT_WITH_SCRIPT), call).returned;
}
