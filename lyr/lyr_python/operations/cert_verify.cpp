// verify_compact_cert_keychain: a compact certificate's key chain checked by
// ccert_signer or by a script the caller names. A failed check raises.
#include "lyr_python_mgr.h"

#include "core/call_protocol.h"
#include "core/internal_error.h"
#include "core/py_values.h"
#include "host/lyr_common.h"
#include "host/ozk_py.h"
#include "isolated/operation_codec.h"

using namespace lyr_python;

namespace {

void check_content(const unsigned char* content, std::uint32_t content_size) {
    LYR_REQUIRE(content != nullptr && content_size > 0 && (content_size % 8) == 0,
                "content != nullptr && content_size > 0 && (content_size % 8) == 0");
}

struct TUPLE_TEXTS {
    const char* tuple;
    const char* item;
};

std::function<PY_REF()> hex_argument(const unsigned char* content, std::uint32_t content_size,
                                     TUPLE_TEXTS texts) {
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
    PY_CALL_LOCK lock;
    check_content(content, content_size);
    MODULE_CALL call;
    call.script_path = script_path("%s/python/ccert_signer.pyc",
                                   LYR_COMMON::lyr_get_unshipped_programmer(true));
    call.function_name = "external_verify_function";
    call.listener = LISTENER::AROUND_CALL;
    call.make_arguments = hex_argument(content, content_size, {"pArgs != NULL", "pArg != NULL"});
    return call_module_function(call).returned;
}

bool LYR_PYTHON_MGR::verify_compact_cert_keychain(std::string script, unsigned char* content,
                                                  std::uint32_t content_size) {
    LYR_FORWARD_ISOLATED(verify_compact_cert_keychain, script, content, content_size);
    PY_CALL_LOCK lock;
    LYR_REQUIRE(!script.empty(), "!script.empty()");
    check_content(content, content_size);
    MODULE_CALL call;
    call.script_path =
        script_path("%s/python/%s", LYR_COMMON::lyr_get_common_programmer(), script);
    call.function_name = "external_verify_ccert_function";
    call.listener = LISTENER::AROUND_INTERPRETER;
    call.make_arguments =
        hex_argument(content, content_size, {"pArgs != nullptr", "pArg != nullptr"});
    return call_module_function(call).returned;
}
