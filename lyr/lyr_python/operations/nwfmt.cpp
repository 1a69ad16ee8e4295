// get_nwfmt_data: block-RAM and transceiver data from the network-format
// scripts.
#include "lyr_python_mgr.h"

#include "core/py_values.h"
#include "isolated/operation_codec.h"
#include "operations/operation_table.h"
#include "reporting/internal_error.h"

#include <cstring>

using namespace lyr_python;

namespace {

// Selects which reader get_nwfmt_data applies to the Python result, and so what shape of list is
// expected.
enum class NWFMT_KIND { CHUNKS, HASH_AND_SIZE };

struct NWFMT_FUNCTION {
    const char* name;
    NWFMT_KIND kind;
};

// Doubles as the list of permitted names: a function that is not here is refused before any Python
// runs. A new entry needs the kind that matches what its script returns.
constexpr NWFMT_FUNCTION SUPPORTED_NWFMT_FUNCTIONS[] = {
    {"get_bram_chunks", NWFMT_KIND::CHUNKS},
    {"get_bram_hash_and_size", NWFMT_KIND::HASH_AND_SIZE},
    {"get_xcvr_chunks", NWFMT_KIND::CHUNKS},
    {"get_xcvr_hash_and_size", NWFMT_KIND::HASH_AND_SIZE},
};

// Exact, case-sensitive match. The pointer leads into the constant table, so it stays valid after
// the call; null means the name is not supported.
const NWFMT_FUNCTION* find_nwfmt_function(const std::string& name) {
    for (const NWFMT_FUNCTION& function : SUPPORTED_NWFMT_FUNCTIONS)
        if (name == function.name) return &function;
    return nullptr;
}

// The "s" format reads a C string as UTF-8, so the text ends at its first NUL byte. Text that is
// not valid UTF-8 gives a null reference, which the tuple builder is handed together with its
// failure text.
PY_REF build_text(const std::string& text) {
    return PY_REF::steal(Py_BuildValue("s", text.c_str()));
}

// The position in the tuple is the script's parameter order: text, two dictionaries, text, two
// dictionaries. The index inside each condition text has to follow its position.
PY_REF build_nwfmt_args(const std::string& str_arg0,
                        const std::map<std::string, std::string>& dict_arg1,
                        const std::map<std::string, std::string>& dict_arg2,
                        const std::string& str_arg3,
                        const std::map<std::string, std::string>& dict_arg4,
                        const std::map<std::string, std::string>& dict_arg5) {
    const char* missing = "pArg != nullptr";
    return TUPLE_BUILDER(6, "pArgs != nullptr")
        .add(build_text(str_arg0), missing, "PyTuple_SetItem(pArgs, 0, pArg) == 0")
        .add(make_text_dict(dict_arg1, missing), missing, "PyTuple_SetItem(pArgs, 1, pArg) == 0")
        .add(make_text_dict(dict_arg2, missing), missing, "PyTuple_SetItem(pArgs, 2, pArg) == 0")
        .add(build_text(str_arg3), missing, "PyTuple_SetItem(pArgs, 3, pArg) == 0")
        .add(make_text_dict(dict_arg4, missing), missing, "PyTuple_SetItem(pArgs, 4, pArg) == 0")
        .add(make_text_dict(dict_arg5, missing), missing, "PyTuple_SetItem(pArgs, 5, pArg) == 0")
        .finish();
}

// A chunk function's list of bytearrays, joined in list order. Anything but
// a list adds nothing.
bool read_chunks(const std::string& function_name, PyObject* result,
                 std::vector<unsigned char>& data) {
    // Counts as success, so the caller gets an empty vector and `size` keeps its value.
    if (!PyList_Check(result)) return true;
    for (const PY_REF& item : own_list_items(result)) {
        if (!append_bytearray(function_name, item.get(), data)) {
            // Drops the chunks already joined, so a bad third item does not leave the first two
            // behind as a seemingly complete result.
            data.clear();
            return false;
        }
    }
    return true;
}

bool read_hash_and_size(const std::string& function_name, PyObject* result,
                        std::vector<unsigned char>& data, std::uint32_t& size) {
    const Py_ssize_t list_size = PyList_Size(result);
    // PyList_Size returns -1 and sets a Python exception for a non-list. It is cleared before the
    // requirement below throws, so that it does not stay pending in the interpreter.
    if (list_size < 0) PyErr_Clear();  // not a list
    // Also guards the indexing of items 0 and 1 below.
    LYR_REQUIRE(list_size == 2, "list_size == 2");
    // Both owned before the size's conversion runs Python code.
    const std::vector<PY_REF> items = own_list_items(result);
    if (!append_bytearray(function_name, items[0].get(), data)) {
        data.clear();
        return false;
    }
    // Written last, so a first item that cannot be read leaves the caller's `size` untouched.
    size = read_int32(items[1].get());
    return true;
}

}  // namespace

std::vector<unsigned char> LYR_PYTHON_MGR::get_nwfmt_data(
    const std::string& script_file, const std::string& function_name,
    const std::string& str_arg0, const std::map<std::string, std::string>& dict_arg1,
    const std::map<std::string, std::string>& dict_arg2, const std::string& str_arg3,
    const std::map<std::string, std::string>& dict_arg4,
    const std::map<std::string, std::string>& dict_arg5, std::uint32_t& size) {
    LYR_FORWARD_ISOLATED(get_nwfmt_data, script_file, function_name, str_arg0, dict_arg1,
                         dict_arg2, str_arg3, dict_arg4, dict_arg5, size);
    std::vector<unsigned char> data;
    CALL call;
    call.script = script_file;
    call.function_name = function_name;
    call.check = [&] {
        LYR_REQUIRE(!script_file.empty(), "Python file must be specified");
        return true;
    };
    // Set by before_interpreter and dereferenced by read_result, so the lookup has to come first;
    // an unknown name throws there and never reaches the reader.
    const NWFMT_FUNCTION* function = nullptr;
    call.before_interpreter = [&] {
        function = find_nwfmt_function(function_name);
        if (!function) LYR_INTERNAL_ERROR_WITH("Function %s is not supported", function_name.c_str());
    };
    call.make_arguments = [&] {
        return build_nwfmt_args(str_arg0, dict_arg1, dict_arg2, str_arg3, dict_arg4, dict_arg5);
    };
    call.read_result = [&](PyObject* result, PyObject*) {
        return function->kind == NWFMT_KIND::CHUNKS
                   ? read_chunks(function_name, result, data)
                   : read_hash_and_size(function_name, result, data, size);
    };
    // The outcome can be ignored because `data` starts empty and both readers clear it when they
    // fail, so a failed call returns an empty vector.
    call_module_function(operation(OPERATION_ID::GET_NWFMT_DATA), call);
    return data;
}
