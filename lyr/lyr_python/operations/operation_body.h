// What an operation's body starts from: the parts of its call that its
// description gives (operations/operation_list.h), so that the body holds
// only what this operation does and no other: its checks, the reading of
// its result, its own steps.
//
// The body runs in the process that makes the call: the host's in the
// resident and fresh lifetimes, a call's child in the isolated one. The
// member's definition, not the body, chooses (lyr_python_mgr.cpp).
#ifndef LYR_PYTHON_OPERATIONS_OPERATION_BODY_H
#define LYR_PYTHON_OPERATIONS_OPERATION_BODY_H

#include "core/call_protocol.h"
#include "core/py_values.h"
#include "operations/operation_list.h"
#include "operations/operation_table.h"

#include <string>
#include <vector>

namespace lyr_python {

/// The body of operation `ID`, one per operation, each in its operation's
/// source. It is handed the member's own parameters.
template <OPERATION_ID ID>
typename ARGS<ID>::RESULT run_operation(ARGS<ID>& args);

/// run_python_file's body, for a command line that command_line_is_usable()
/// accepted.
bool run_script_runner(int argc, char const** argv);
/// A bad command line is answered in the host, whatever the lifetime: an
/// isolated call would first copy every argument it is given, null ones too.
bool command_line_is_usable(int argc, char const** argv);

// ---- the argument tuple -----------------------------------------------------------

/// The internal error of a tuple that cannot be made, e.g. "pArgs != NULL".
std::string tuple_text(ARGUMENT_TEXTS texts);
/// The internal errors of item `index`: one that cannot be made ("pArg0 !=
/// NULL") and one that cannot be inserted. A flag's insertion names the
/// flag (`flag`, null for other items).
std::string missing_item_text(ARGUMENT_TEXTS texts, Py_ssize_t index);
std::string insert_text(ARGUMENT_TEXTS texts, Py_ssize_t index, const char* flag = nullptr);

template <OPERATION_ID ID>
constexpr Py_ssize_t argument_count() {
    Py_ssize_t count = 0;
    for (KIND kind : ARGS<ID>::KINDS) count += is_argument(kind);
    return count;
}

/// The tuple of the operation's arguments in the order of its parameters,
/// each converted as its kind says, then `extra` (items only the body
/// knows). Each item is made and inserted before the next is made.
template <OPERATION_ID ID>
PY_REF described_arguments(ARGS<ID>& args, std::vector<PY_REF> extra = {}) {
    constexpr ARGUMENT_TEXTS texts = ARGS<ID>::TEXTS;
    TUPLE_BUILDER tuple(argument_count<ID>() + static_cast<Py_ssize_t>(extra.size()),
                        tuple_text(texts).c_str());
    Py_ssize_t index = 0;
    auto add = [&](PY_REF item, const char* flag = nullptr) {
        tuple.add(std::move(item), missing_item_text(texts, index).c_str(),
                  insert_text(texts, index, flag).c_str());
        ++index;
    };
    const unsigned char* block = nullptr;
    bool block_as_hex = false;
    args.each([&](auto tag, const PARAMETER_INFO& info, auto& value) {
        constexpr KIND kind = decltype(tag)::kind;
        if constexpr (kind == KIND::TEXT || kind == KIND::OPTIONAL_TEXT) {
            add(make_text(value));
        } else if constexpr (kind == KIND::NUMBER) {
            add(make_int32(value));
        } else if constexpr (kind == KIND::FLAG) {
            add(make_bool(value), info.name);
        } else if constexpr (kind == KIND::MAP) {
            add(make_text_dict(value, missing_item_text(texts, index).c_str()));
        } else if constexpr (is_block(kind)) {
            block = value;
            block_as_hex = kind == KIND::HEX_BLOCK;
        } else if constexpr (kind == KIND::SIZE) {
            add(block_as_hex ? make_hex_text(block, value) : make_bytearray(block, value));
        }
    });
    for (PY_REF& item : extra) add(std::move(item));
    return tuple.finish();
}

/// The call as the description gives it: the caller's script and function
/// names, the options, and the argument tuple (none for an operation
/// without arguments). `args` must outlive the call.
template <OPERATION_ID ID>
CALL described_call(ARGS<ID>& args) {
    CALL call;
    args.each([&](auto tag, const PARAMETER_INFO&, auto& value) {
        constexpr KIND kind = decltype(tag)::kind;
        if constexpr (kind == KIND::SCRIPT) call.script = value;
        if constexpr (kind == KIND::FUNCTION) call.function_name = value;
        if constexpr (kind == KIND::OPTIONS) call.options = value;
    });
    if constexpr (argument_count<ID>() > 0)
        call.make_arguments = [&args] { return described_arguments(args); };
    return call;
}

}  // namespace lyr_python

#endif
