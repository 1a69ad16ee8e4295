// get_nwfmt_data: block-RAM and transceiver data from the network-format
// scripts.
#include "core/py_values.h"
#include "operations/operation_body.h"
#include "reporting/internal_error.h"

namespace lyr_python {

using ID = OPERATION_ID;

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

template <>
std::vector<unsigned char> run_operation(ARGS<ID::GET_NWFMT_DATA>& args) {
    std::vector<unsigned char> data;
    CALL call = described_call(args);
    call.check = [&] {
        LYR_REQUIRE(!args.script_file.empty(), "Python file must be specified");
        return true;
    };
    const NWFMT_FUNCTION* function = nullptr;
    call.before_interpreter = [&] {
        function = find_nwfmt_function(args.function_name);
        if (!function)
            LYR_INTERNAL_ERROR_WITH("Function %s is not supported", args.function_name.c_str());
    };
    call.read_result = [&](PyObject* result, PyObject*) {
        return function->kind == NWFMT_KIND::CHUNKS
                   ? read_chunks(args.function_name, result, data)
                   : read_hash_and_size(args.function_name, result, data, args.size);
    };
    call_module_function(operation(ID::GET_NWFMT_DATA), call);
    return data;
}

}  // namespace lyr_python
