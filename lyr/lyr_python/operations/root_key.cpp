// get_vek_root_key: the 32-byte root key of an encryption-key file.
//
// The key never passes through a text. The script fills the bytearray it is
// given; the library copies the 32 bytes once into the caller's buffer and
// wipes the bytearray before it is released, on every path. The library's
// own buffer is wiped too when it is not handed to the caller.
#include "core/py_values.h"
#include "host/lyr_common.h"
#include "host/ozk_mem.h"
#include "operations/operation_body.h"
#include "reporting/internal_error.h"

#include <cstring>
#include <memory>

namespace lyr_python {

using ID = OPERATION_ID;

namespace {

constexpr std::uint32_t KEY_SIZE = 32;

class KEY_BUFFER {
public:
    KEY_BUFFER() : bytes_(new unsigned char[KEY_SIZE]()) {}
    ~KEY_BUFFER() {
        if (bytes_) ozk_mem::wipe(bytes_.get(), KEY_SIZE);
    }
    KEY_BUFFER(const KEY_BUFFER&) = delete;
    KEY_BUFFER& operator=(const KEY_BUFFER&) = delete;
    unsigned char* data() { return bytes_.get(); }
    unsigned char* release() { return bytes_.release(); }

private:
    std::unique_ptr<unsigned char[]> bytes_;
};

void wipe_bytearray(PyObject* bytearray) {
    ozk_mem::wipe(PyByteArray_AsString(bytearray), static_cast<std::size_t>(PyByteArray_Size(bytearray)));
}

}  // namespace

template <>
unsigned char* run_operation(ARGS<ID::GET_VEK_ROOT_KEY>& args) {
    KEY_BUFFER key;
    CALL call = described_call(args);
    call.check = [&] {
        LYR_REQUIRE(!args.vek_file.empty(), "No VEK file is specified");
        args.size = 0;
        return true;
    };
    // The script fills a third argument of its own, the key's bytearray.
    call.make_arguments = [&] {
        std::vector<PY_REF> key_bytes;
        key_bytes.push_back(make_bytearray(key.data(), KEY_SIZE));
        return described_arguments(args, std::move(key_bytes));
    };
    call.read_result = [&](PyObject* result, PyObject* arguments) {
        LYR_REQUIRE(PyBool_Check(result), "PyBool_Check(pResult)");
        LYR_REQUIRE(result == Py_True, "pResult == Py_True");
        PyObject* key_object = PyTuple_GET_ITEM(arguments, 2);
        const Py_ssize_t length = PyByteArray_Size(key_object);
        if (length != KEY_SIZE) {
            LYR_COMMON_MSG::print_msg(LYR_MSG_ERROR, 0,
                                      "Python function get_vek_root_key changed the length of "
                                      "its key bytearray from 32 to %zd bytes",
                                      length);
            return false;
        }
        std::memcpy(key.data(), PyByteArray_AsString(key_object), KEY_SIZE);
        return true;
    };
    call.after_call = [](PyObject* arguments) { wipe_bytearray(PyTuple_GET_ITEM(arguments, 2)); };
    if (!call_module_function(operation(ID::GET_VEK_ROOT_KEY), call).accepted) return nullptr;
    args.size = KEY_SIZE;
    return key.release();
}

}  // namespace lyr_python
