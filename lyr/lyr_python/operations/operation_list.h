// Every operation described once. Each public member of LYR_PYTHON_MGR but
// the script runner is one entry of LYR_OPERATIONS, and its parameters, in
// the order of its signature, are the entries of LYR_PARAMETERS_<ID>. What
// this gives:
//  - the member's definition, which dispatches to the isolated lifetime or
//    to the operation's body (lyr_python_mgr.cpp);
//  - the Python side of the call: the argument tuple, the caller's script
//    and function names, sys.argv's options (operations/operation_body.h);
//  - both sides of the isolated call, written and read by one fold over the
//    parameters, so their order is one (isolated/operation_codec.cpp);
//  - lyr-python --call's options and outputs (tools/lyr-python).
// The header is plain C++: the command includes it without Python's.
//
// Adding an operation: its member's declaration in lyr_python_mgr.h; its
// entry and parameter list here; its row in operation_table.cpp, at the
// same place; its body, run_operation<ID>, beside its family's. The tests
// refuse an operation without its row of failures (test_operation_failures)
// and of names (test_isolated).
//
// An operation:  OPERATION(ID, RESULT, member, ARGUMENT_TEXTS, summary)
//   RESULT          the member's return type
//   ARGUMENT_TEXTS  how the argument tuple's internal errors are spelled
//                   (see ARGUMENT_TEXTS)
//   summary         what the member calls, as lyr-python --call lists it;
//                   null for an overload the command reaches through the
//                   entry before it, of the same member
// A parameter:   PARAMETER(KIND, TYPE, name, option, help)
//   KIND            what the parameter is to the call (see KIND)
//   TYPE            its type exactly as lyr_python_mgr.h declares it
//   option, help    its lyr-python --call option and the option's help; ""
//                   for a parameter the command does not take
#ifndef LYR_PYTHON_OPERATIONS_OPERATION_LIST_H
#define LYR_PYTHON_OPERATIONS_OPERATION_LIST_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace lyr_python {

/// A type with no comma in it, for the parameter lists.
using TEXT_MAP = std::map<std::string, std::string>;

/// What a parameter is to the call.
enum class KIND {
    /// A str argument (a std::string); the command requires it.
    TEXT,
    /// A str argument; the command's option may be left out (empty text).
    OPTIONAL_TEXT,
    /// An int argument, the 32 bits read as std::int32_t.
    NUMBER,
    /// A bool argument.
    FLAG,
    /// A dict argument of texts.
    MAP,
    /// A content block's pointer, handed on as hex text; its size is the
    /// next parameter, a SIZE.
    HEX_BLOCK,
    /// A block's pointer, handed on as a bytearray; its size is the next
    /// parameter, a SIZE. In the isolated lifetime its bytes are moved into
    /// the script's bytearray instead of copied.
    BYTEARRAY_BLOCK,
    /// The byte count of the block before it.
    SIZE,
    /// The caller's script name (CALL::script); the command requires it.
    SCRIPT,
    /// The caller's function name (CALL::function_name).
    FUNCTION,
    /// The texts after the script path in sys.argv (CALL::options).
    OPTIONS,
    /// A text only the body uses; the command's option may be left out.
    BODY_TEXT,
    /// An out-parameter the member writes whenever it returns.
    OUT,
    /// An out-parameter written only when the function returned a result
    /// that was read.
    OUT_ON_SUCCESS,
    /// An OUT that is also the length of the returned buffer.
    RESULT_SIZE,
    /// An OUT_ON_SUCCESS that is also the length of the returned buffer.
    RESULT_SIZE_ON_SUCCESS,
};

constexpr bool is_argument(KIND kind) {
    return kind == KIND::TEXT || kind == KIND::OPTIONAL_TEXT || kind == KIND::NUMBER ||
           kind == KIND::FLAG || kind == KIND::MAP || kind == KIND::HEX_BLOCK ||
           kind == KIND::BYTEARRAY_BLOCK;
}
constexpr bool is_block(KIND kind) {
    return kind == KIND::HEX_BLOCK || kind == KIND::BYTEARRAY_BLOCK;
}
constexpr bool is_out(KIND kind) {
    return kind == KIND::OUT || kind == KIND::OUT_ON_SUCCESS || kind == KIND::RESULT_SIZE ||
           kind == KIND::RESULT_SIZE_ON_SUCCESS;
}
constexpr bool written_on_success_only(KIND kind) {
    return kind == KIND::OUT_ON_SUCCESS || kind == KIND::RESULT_SIZE_ON_SUCCESS;
}
constexpr bool is_result_size(KIND kind) {
    return kind == KIND::RESULT_SIZE || kind == KIND::RESULT_SIZE_ON_SUCCESS;
}

/// A parameter's kind as a type, for a fold over the parameters.
template <KIND K>
struct KIND_TAG {
    static constexpr KIND kind = K;
};

/// How the internal errors of building the argument tuple are spelled:
/// the null pointer's name, and whether each item's name carries its place
/// ("pArg0 != NULL") or not ("pArg != NULL").
enum class ARGUMENT_TEXTS { NULL_NAMED, NULLPTR_NAMED, NULL_NUMBERED, NULLPTR_NUMBERED };

// clang-format off
#define LYR_OPERATIONS(OPERATION)                                                                \
    OPERATION(QUERY_OPN_ENUM, std::string, query_opn_enum, NULL_NAMED,                           \
        "lyr_python_common_function.query_opn_enum(opn_enum): the OPN name of an enumeration "   \
        "value")                                                                                  \
    OPERATION(QUERY_OPN_NAME, std::uint32_t, query_opn_name, NULL_NAMED,                         \
        "lyr_python_common_function.query_opn_name(opn_name): the enumeration value of an OPN "  \
        "name")                                                                                   \
    OPERATION(GET_USERNAME, std::string, get_username, NULL_NAMED,                               \
        "lyr_python_common_function.get_username(argument)")                                     \
    OPERATION(READ_MIF, unsigned char*, read_mif, NULL_NAMED,                                    \
        "lyr_python_common_function.read_mif(mif_file, continuous): the bytes, width and depth " \
        "of a memory initialization file")                                                       \
    OPERATION(MODIFY_BITSTREAM, unsigned char*, modify_bitstream, NULLPTR_NAMED,                 \
        "function_name(bytearray) of script (a default script name or a .py/.pyc file), with "   \
        "the options after the script path in sys.argv")                                         \
    OPERATION(GENERATE_COMPACT_CERT, unsigned char*, generate_compact_cert, NULL_NUMBERED,       \
        "ccert_signer.external_sign_function(int_arg0, int_arg1, hex, vky, pem) of the "         \
        "unshipped python directory")                                                            \
    OPERATION(SIGN_COMPACT_CCERT, unsigned char*, sign_compact_ccert, NULLPTR_NUMBERED,          \
        "mirel_sign.external_ccert_sign_function(hex) of the common python directory, with "     \
        "--vky=VKY --pem=PEM in sys.argv")                                                        \
    OPERATION(VERIFY_COMPACT_CERT_KEYCHAIN, bool, verify_compact_cert_keychain, NULL_NAMED,      \
        "ccert_signer.external_verify_function(hex) of the unshipped python directory; with "    \
        "--script, SCRIPT.external_verify_ccert_function(hex) of the common python directory")  \
    OPERATION(VERIFY_CCERT_WITH_SCRIPT, bool, verify_compact_cert_keychain, NULLPTR_NAMED,       \
        nullptr)                                                                                  \
    OPERATION(GET_VEK_ROOT_KEY, unsigned char*, get_vek_root_key, NULLPTR_NUMBERED,              \
        "lyr_python_common_function.get_vek_root_key(vek_file, key_argument, bytearray(32)): "   \
        "the 32-byte root key")                                                                  \
    OPERATION(GENERATE_RIM, bool, generate_rim, NULLPTR_NUMBERED,                                \
        "rim_builder.external_make_rim_function(rbf_file, family, int_arg2, output_file)")       \
    OPERATION(GET_NWFMT_DATA, std::vector<unsigned char>, get_nwfmt_data, NULLPTR_NAMED,         \
        "function_name(str_arg0, dict_arg1, dict_arg2, str_arg3, dict_arg4, dict_arg5) of "      \
        "script_file in the nwfmt directory")                                                    \
    OPERATION(EXECUTE_MYSQL, std::string, execute_mysql, NULL_NAMED,                             \
        "mysql() of the unshipped mysql directory, with the arguments after the script path "    \
        "in sys.argv")                                                                            \
    OPERATION(SYNC_P4FILE, std::string, sync_p4file, NULL_NUMBERED,                              \
        "lyr_python_common_internal_function.sync_p4file(folder, p4source) of the unshipped "    \
        "python directory")

#define LYR_PARAMETERS_QUERY_OPN_ENUM(PARAMETER)                                                 \
    PARAMETER(NUMBER, std::uint32_t, opn_enum, "--opn_enum", "the enumeration value")

#define LYR_PARAMETERS_QUERY_OPN_NAME(PARAMETER)                                                 \
    PARAMETER(TEXT, std::string, opn_name, "--opn_name", "the OPN name")

#define LYR_PARAMETERS_GET_USERNAME(PARAMETER)                                                   \
    PARAMETER(OPTIONAL_TEXT, std::string, argument, "--argument",                                \
              "the text handed to the script (default empty)")

#define LYR_PARAMETERS_READ_MIF(PARAMETER)                                                       \
    PARAMETER(TEXT, std::string, mif_file, "--mif_file", "the memory initialization file")       \
    PARAMETER(FLAG, bool, continuous, "--continuous", "hand the script True (default False)")    \
    PARAMETER(OUT_ON_SUCCESS, std::uint32_t&, width, "", "")                                     \
    PARAMETER(OUT_ON_SUCCESS, std::uint32_t&, depth, "", "")                                     \
    PARAMETER(RESULT_SIZE_ON_SUCCESS, std::uint32_t&, size, "", "")

#define LYR_PARAMETERS_MODIFY_BITSTREAM(PARAMETER)                                               \
    PARAMETER(BYTEARRAY_BLOCK, unsigned char const*, data, "--data", "the bitstream")            \
    PARAMETER(SIZE, std::uint32_t, size, "", "")                                                 \
    PARAMETER(RESULT_SIZE_ON_SUCCESS, std::uint32_t&, out_size, "", "")                          \
    PARAMETER(SCRIPT, std::string, script, "--script", "a default script name or a script file") \
    PARAMETER(FUNCTION, std::string, function_name, "--function_name", "the function to call")   \
    PARAMETER(OPTIONS, std::vector<std::string>, options, "--option",                            \
              "one text of sys.argv after the script path, repeatable")

#define LYR_PARAMETERS_GENERATE_COMPACT_CERT(PARAMETER)                                          \
    PARAMETER(RESULT_SIZE, std::uint32_t&, size, "", "")                                         \
    PARAMETER(NUMBER, std::uint32_t, int_arg0, "--int_arg0", "the first number")                 \
    PARAMETER(NUMBER, std::uint32_t, int_arg1, "--int_arg1", "the second number")                \
    PARAMETER(HEX_BLOCK, unsigned char*, content, "--content",                                   \
              "the content block (a multiple of 8 bytes)")                                       \
    PARAMETER(SIZE, std::uint32_t, content_size, "", "")                                         \
    PARAMETER(OPTIONAL_TEXT, std::string, vky, "--vky", "a .vky key file (default none)")        \
    PARAMETER(OPTIONAL_TEXT, std::string, pem, "--pem", "a .pem key file (default none)")

#define LYR_PARAMETERS_SIGN_COMPACT_CCERT(PARAMETER)                                             \
    PARAMETER(RESULT_SIZE, std::uint32_t&, size, "", "")                                         \
    PARAMETER(HEX_BLOCK, unsigned char*, unsign_content, "--unsign_content",                     \
              "the unsigned content block (a multiple of 8 bytes)")                              \
    PARAMETER(SIZE, std::uint32_t, unsign_content_size, "", "")                                  \
    PARAMETER(BODY_TEXT, std::string, vky, "--vky", "a .vky key file (default none)")            \
    PARAMETER(BODY_TEXT, std::string, pem, "--pem", "a .pem key file (default none)")

#define LYR_PARAMETERS_VERIFY_COMPACT_CERT_KEYCHAIN(PARAMETER)                                   \
    PARAMETER(HEX_BLOCK, unsigned char*, content, "--content",                                   \
              "the content block (a multiple of 8 bytes)")                                       \
    PARAMETER(SIZE, std::uint32_t, content_size, "", "")

#define LYR_PARAMETERS_VERIFY_CCERT_WITH_SCRIPT(PARAMETER)                                       \
    PARAMETER(SCRIPT, std::string, script, "--script",                                           \
              "a script below the common python directory (the 3-argument overload)")            \
    PARAMETER(HEX_BLOCK, unsigned char*, content, "--content",                                   \
              "the content block (a multiple of 8 bytes)")                                       \
    PARAMETER(SIZE, std::uint32_t, content_size, "", "")

#define LYR_PARAMETERS_GET_VEK_ROOT_KEY(PARAMETER)                                               \
    PARAMETER(TEXT, std::string, vek_file, "--vek_file", "the VEK file")                         \
    PARAMETER(RESULT_SIZE, std::uint32_t&, size, "", "")                                         \
    PARAMETER(OPTIONAL_TEXT, std::string, key_argument, "--key_argument",                        \
              "the second text (default empty)")

#define LYR_PARAMETERS_GENERATE_RIM(PARAMETER)                                                   \
    PARAMETER(TEXT, std::string, rbf_file, "--rbf_file", "the RBF file")                         \
    PARAMETER(TEXT, std::string, family, "--family", "the device family")                        \
    PARAMETER(NUMBER, std::uint32_t, int_arg2, "--int_arg2", "the number")                       \
    PARAMETER(TEXT, std::string, output_file, "--output_file", "the manifest file to write")

#define LYR_PARAMETERS_GET_NWFMT_DATA(PARAMETER)                                                 \
    PARAMETER(SCRIPT, const std::string&, script_file, "--script_file",                          \
              "a .py/.pyc file of the nwfmt directory")                                          \
    PARAMETER(FUNCTION, const std::string&, function_name, "--function_name",                    \
              "get_bram_chunks, get_bram_hash_and_size, get_xcvr_chunks or "                     \
              "get_xcvr_hash_and_size")                                                          \
    PARAMETER(OPTIONAL_TEXT, const std::string&, str_arg0, "--str_arg0",                         \
              "text item 0 (default empty)")                                                     \
    PARAMETER(MAP, const lyr_python::TEXT_MAP&, dict_arg1, "--dict_arg1",                        \
              "an entry of map item 1, repeatable")                                              \
    PARAMETER(MAP, const lyr_python::TEXT_MAP&, dict_arg2, "--dict_arg2",                        \
              "an entry of map item 2, repeatable")                                              \
    PARAMETER(OPTIONAL_TEXT, const std::string&, str_arg3, "--str_arg3",                         \
              "text item 3 (default empty)")                                                     \
    PARAMETER(MAP, const lyr_python::TEXT_MAP&, dict_arg4, "--dict_arg4",                        \
              "an entry of map item 4, repeatable")                                              \
    PARAMETER(MAP, const lyr_python::TEXT_MAP&, dict_arg5, "--dict_arg5",                        \
              "an entry of map item 5, repeatable")                                              \
    PARAMETER(OUT_ON_SUCCESS, std::uint32_t&, size, "", "")

#define LYR_PARAMETERS_EXECUTE_MYSQL(PARAMETER)                                                  \
    PARAMETER(OPTIONS, std::vector<std::string>, arguments, "--argument",                        \
              "one text of sys.argv after the script path, repeatable")                          \
    PARAMETER(OUT, bool&, script_found, "", "")

#define LYR_PARAMETERS_SYNC_P4FILE(PARAMETER)                                                    \
    PARAMETER(TEXT, std::string, folder, "--folder", "the folder")                               \
    PARAMETER(TEXT, std::string, p4source, "--p4source", "the p4 source")
// clang-format on

// ---- what the lists give --------------------------------------------------------

#define LYR_DROP_FIRST(first, ...) __VA_ARGS__
#define LYR_APPLY(macro, arguments) macro arguments
#define LYR_SIGNATURE_ITEM(kind, type, name, option, help) , type name
#define LYR_NAME_ITEM(kind, type, name, option, help) , name
/// The member's parameter list, as its definition spells it.
#define LYR_SIGNATURE(id) LYR_APPLY(LYR_DROP_FIRST, (~ LYR_PARAMETERS_##id(LYR_SIGNATURE_ITEM)))
/// The member's parameters' names, comma-separated.
#define LYR_NAMES(id) LYR_APPLY(LYR_DROP_FIRST, (~ LYR_PARAMETERS_##id(LYR_NAME_ITEM)))

#define LYR_ID_ITEM(id, result, member, texts, summary) id,
/// One per entry of LYR_OPERATIONS, in its order.
enum class OPERATION_ID : std::size_t { LYR_OPERATIONS(LYR_ID_ITEM) COUNT };
#undef LYR_ID_ITEM

/// What one parameter is, for a fold over an operation's parameters.
struct PARAMETER_INFO {
    const char* name;
    const char* option;
    const char* help;
};

/// One call's parameters: a reference to each, named as in the member's
/// signature (the member's own parameter, or a value the child or the
/// command holds). `each(visit)` calls visit(KIND_TAG, info, parameter) for
/// every parameter in the signature's order.
template <OPERATION_ID ID>
struct ARGS;

#define LYR_FIELD_ITEM(kind, type, name, option, help) std::add_lvalue_reference_t<type> name;
#define LYR_HELD_ITEM(kind, type, name, option, help) std::decay_t<type>& name;
#define LYR_VISIT_ITEM(kind, type, name, option, help) \
    visit(KIND_TAG<KIND::kind>{}, PARAMETER_INFO{#name, option, help}, name);
#define LYR_VALUE_ITEM(kind, type, name, option, help) , std::decay_t<type>
#define LYR_KIND_ITEM(kind, type, name, option, help) KIND::kind,
#define LYR_ARGS_ITEM(id, result, member, texts, summary)                                    \
    template <>                                                                              \
    struct ARGS<OPERATION_ID::id> {                                                          \
        using RESULT = result;                                                               \
        /** A value of each parameter's type, to hold the parameters. */                     \
        using VALUES = std::tuple<LYR_APPLY(LYR_DROP_FIRST,                                  \
                                            (~ LYR_PARAMETERS_##id(LYR_VALUE_ITEM)))>;       \
        static constexpr OPERATION_ID ID = OPERATION_ID::id;                                 \
        static constexpr ARGUMENT_TEXTS TEXTS = ARGUMENT_TEXTS::texts;                       \
        static constexpr const char* NAME = #member;                                         \
        static constexpr const char* SUMMARY = summary;                                      \
        static constexpr KIND KINDS[] = {LYR_PARAMETERS_##id(LYR_KIND_ITEM)};                \
        LYR_PARAMETERS_##id(LYR_FIELD_ITEM)                                                  \
        template <class VISITOR>                                                             \
        void each(VISITOR&& visit) {                                                         \
            LYR_PARAMETERS_##id(LYR_VISIT_ITEM)                                              \
        }                                                                                    \
        /** The same for VALUES that a child or the command holds and fills. */              \
        struct HELD {                                                                        \
            LYR_PARAMETERS_##id(LYR_HELD_ITEM)                                               \
            template <class VISITOR>                                                         \
            void each(VISITOR&& visit) {                                                     \
                LYR_PARAMETERS_##id(LYR_VISIT_ITEM)                                          \
            }                                                                                \
        };                                                                                   \
    };
LYR_OPERATIONS(LYR_ARGS_ITEM)
#undef LYR_ARGS_ITEM
#undef LYR_KIND_ITEM
#undef LYR_VALUE_ITEM
#undef LYR_VISIT_ITEM
#undef LYR_HELD_ITEM
#undef LYR_FIELD_ITEM

/// A block's size comes right after its pointer, and a size only there.
template <std::size_t N>
constexpr bool blocks_paired(const KIND (&kinds)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        const bool after_block = i > 0 && is_block(kinds[i - 1]);
        if ((kinds[i] == KIND::SIZE) != after_block) return false;
    }
    return true;
}
/// How many parameters give the returned buffer's length.
template <std::size_t N>
constexpr int result_sizes(const KIND (&kinds)[N]) {
    int count = 0;
    for (KIND kind : kinds) count += is_result_size(kind);
    return count;
}
#define LYR_PAIRED_ITEM(id, result, member, texts, summary)                                \
    static_assert(blocks_paired(ARGS<OPERATION_ID::id>::KINDS),                            \
                  #member ": a block's size is the parameter right after it");             \
    static_assert(result_sizes(ARGS<OPERATION_ID::id>::KINDS) ==                           \
                      (std::is_same_v<result, unsigned char*> ? 1 : 0),                    \
                  #member ": a returned buffer has one out-parameter for its length");
LYR_OPERATIONS(LYR_PAIRED_ITEM)
#undef LYR_PAIRED_ITEM

/// ARGS referring to each of `values`.
template <OPERATION_ID ID>
ARGS<ID> args_of(typename ARGS<ID>::VALUES& values) {
    return std::apply([](auto&... value) { return ARGS<ID>{value...}; }, values);
}
/// ARGS::HELD referring to each of `values`, to fill them.
template <OPERATION_ID ID>
typename ARGS<ID>::HELD held_of(typename ARGS<ID>::VALUES& values) {
    return std::apply([](auto&... value) { return typename ARGS<ID>::HELD{value...}; }, values);
}

}  // namespace lyr_python

#endif
