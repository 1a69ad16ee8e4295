#include "operations/operation_table.h"

namespace lyr_python {

namespace {

// The id serves only the compile-time order check; operation() hands out the shape alone.
struct ROW {
    OPERATION_ID id;
    OPERATION shape;
};

// The scripts of the common-function family.
constexpr const char* COMMON_FUNCTION = "%s/python/lyr_python_common_function.pyc";
// Shared by signing and key-chain verification, whose rows differ only in the function name.
constexpr const char* CCERT_SIGNER = "%s/python/ccert_signer.pyc";

// The lambda starts from the default variant and changes only what differs, while the result
// remains a compile-time constant.
constexpr PROTOCOL_VARIANT NWFMT_PROTOCOL = [] {
    PROTOCOL_VARIANT variant;
    variant.argument_vector = false;
    variant.standard_search_path = false;
    variant.arguments_before_lookup = true;
    return variant;
}();

// The database script is optional: without it there is simply no answer.
constexpr PROTOCOL_VARIANT MYSQL_PROTOCOL = [] {
    PROTOCOL_VARIANT variant;
    variant.standard_search_path = false;
    variant.script_may_be_absent = true;
    variant.empty_module_text = "mysql_file.size()";
    variant.missing_function_text = "Fail to find mysql function";
    return variant;
}();

using R = SCRIPT_ROOT;
using L = LISTENER;
using E = ON_RAISE;
using ID = OPERATION_ID;

constexpr ROW TABLE[] = {
    {ID::QUERY_OPN_ENUM, {R::COMMON, COMMON_FUNCTION, "query_opn_enum", L::NONE, E::POST_FAILURE}},
    {ID::QUERY_OPN_NAME, {R::COMMON, COMMON_FUNCTION, "query_opn_name", L::NONE, E::POST_FAILURE}},
    {ID::GET_USERNAME, {R::COMMON, COMMON_FUNCTION, "get_username", L::NONE, E::POST_FAILURE}},
    {ID::READ_MIF, {R::COMMON, COMMON_FUNCTION, "read_mif", L::NONE, E::POST_FAILURE}},
    {ID::MODIFY_BITSTREAM,
     {R::CATALOGUE, nullptr, nullptr, L::AROUND_INTERPRETER, E::LISTENER_REPORTS}},
    {ID::GENERATE_COMPACT_CERT,
     {R::UNSHIPPED, CCERT_SIGNER, "external_sign_function", L::AROUND_CALL, E::LISTENER_REPORTS}},
    {ID::SIGN_COMPACT_CCERT,
     {R::COMMON, "%s/python/mirel_sign.py", "external_ccert_sign_function", L::AROUND_INTERPRETER,
      E::LISTENER_REPORTS}},
    {ID::VERIFY_COMPACT_CERT_KEYCHAIN,
     {R::UNSHIPPED, CCERT_SIGNER, "external_verify_function", L::AROUND_CALL,
      E::LISTENER_REPORTS}},
    {ID::VERIFY_CCERT_WITH_SCRIPT,
     {R::COMMON_CALLER_NAMED, "%s/python/%s", "external_verify_ccert_function",
      L::AROUND_INTERPRETER, E::LISTENER_REPORTS}},
    {ID::GET_VEK_ROOT_KEY,
     {R::COMMON, COMMON_FUNCTION, "get_vek_root_key", L::AROUND_INTERPRETER,
      E::LISTENER_REPORTS}},
    {ID::GENERATE_RIM,
     {R::COMMON, "%s/python/rim_builder.pyc", "external_make_rim_function",
      L::AROUND_INTERPRETER, E::LISTENER_REPORTS}},
    // No separator after the directory: the directory text carries its own.
    {ID::GET_NWFMT_DATA,
     {R::COMMON_CALLER_NAMED, "%snwfmt/%s", nullptr, L::AROUND_CALL, E::PRINT,
      "Fail to call nwfmt function", NWFMT_PROTOCOL}},
    {ID::EXECUTE_MYSQL,
     {R::UNSHIPPED, "%s/mysql/mysql.pyc", "mysql", L::NONE, E::PRINT,
      "Fail to call mysql function", MYSQL_PROTOCOL}},
    {ID::SYNC_P4FILE,
     {R::UNSHIPPED, "%s/python/lyr_python_common_internal_function.pyc", "sync_p4file",
      L::AROUND_CALL, E::LISTENER_REPORTS}},
};

// Compares each row's id with its position. If the rows of QUERY_OPN_ENUM (7) and QUERY_OPN_NAME
// (8) were swapped, position 7 would hold id 8 and the build would stop.
constexpr bool rows_in_id_order() {
    std::size_t index = 0;
    for (const ROW& row : TABLE)
        if (static_cast<std::size_t>(row.id) != index++) return false;
    // Catches rows missing at the end, which the loop cannot see: without SYNC_P4FILE the index
    // stops at 13 while COUNT is 14.
    return index == static_cast<std::size_t>(OPERATION_ID::COUNT);
}
static_assert(rows_in_id_order(), "one row per operation, in the order of OPERATION_ID");

}  // namespace

// Indexes without a range check, so `id` must be a real operation and not COUNT. The reference is
// to static data and may be kept.
const OPERATION& operation(OPERATION_ID id) { return TABLE[static_cast<std::size_t>(id)].shape; }

}  // namespace lyr_python
