#include "core/py_values.h"

#include "host/lyr_common.h"
#include "reporting/internal_error.h"

#include <climits>
#include <cstring>

namespace lyr_python {

PY_REF make_text(const std::string& text) {
    PY_REF object = PY_REF::steal(PyUnicode_FromString(text.c_str()));
    // The error is cleared here, so the null reference is the only sign of failure left for the
    // caller.
    if (!object) PyErr_Clear();
    return object;
}

PY_REF make_int32(std::uint32_t value) {
    // Going through std::int32_t makes 4294967295 arrive in Python as -1, whatever the width of
    // long.
    return PY_REF::steal(PyLong_FromLong(static_cast<std::int32_t>(value)));
}

namespace {

BLOCK_MOVES* moves_in_place = nullptr;

// The references to `object` that the call holds: the result's own and
// one for each place it has in the argument tuple, when nothing but the
// call holds the tuple.
Py_ssize_t call_holders(PyObject* object, PyObject* arguments) {
    // The count starts at 1 for the result's own reference. A function that returns its only
    // argument gives 2: the result and one tuple slot. If something else also holds the tuple, its
    // slots are not counted, because the object stays reachable through it.
    Py_ssize_t holders = 1;
    if (arguments && PyTuple_Check(arguments) && Py_REFCNT(arguments) == 1)
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(arguments); ++i)
            if (PyTuple_GET_ITEM(arguments, i) == object) ++holders;
    return holders;
}

}  // namespace

BLOCK_MOVES* BLOCK_MOVES::current() { return moves_in_place; }

BLOCK_MOVES::BLOCK_MOVES() { moves_in_place = this; }

BLOCK_MOVES::~BLOCK_MOVES() {
    if (moves_in_place == this) moves_in_place = nullptr;
}

PY_REF make_bytearray(const unsigned char* data, std::uint32_t size) {
    // Never hand Python uninitialized memory: a null block has no bytes.
    if (!data && size != 0) return PY_REF();
    BLOCK_MOVES* moves = BLOCK_MOVES::current();
    if (!moves || size == 0)
        return PY_REF::steal(PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(data),
                                                           static_cast<Py_ssize_t>(size)));
    PY_REF made = PY_REF::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (made && !moves->fill(data, PyByteArray_AS_STRING(made.get()), size))
        std::memcpy(PyByteArray_AS_STRING(made.get()), data, size);
    return made;
}

PY_REF make_hex_text(const unsigned char* data, std::uint32_t size) {
    return make_text(LYR_COMMON::convert_byte_array_to_standard_hex_string(data, size, true, false));
}

// Py_True and Py_False are shared objects, so the result takes a reference of its own for its
// destructor to drop.
PY_REF make_bool(bool value) { return PY_REF::borrow(value ? Py_True : Py_False); }

PY_REF make_text_dict(const std::map<std::string, std::string>& map, const char* failure_text) {
    PY_REF dict = PY_REF::steal(PyDict_New());
    if (!dict) LYR_INTERNAL_ERROR(failure_text);
    for (const auto& entry : map) {  // std::map iterates in ascending key order
        PY_REF key = PY_REF::steal(Py_BuildValue("s", entry.first.c_str()));
        PY_REF value = PY_REF::steal(Py_BuildValue("s", entry.second.c_str()));
        // PyDict_SetItem adds its own references, so key and value can be released at the end of
        // each turn.
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) {
            PyErr_Clear();
            LYR_INTERNAL_ERROR(failure_text);
        }
    }
    return dict;
}

TUPLE_BUILDER::TUPLE_BUILDER(Py_ssize_t size, const char* missing_tuple_text)
    : tuple_(PY_REF::steal(PyTuple_New(size))) {
    if (!tuple_) {
        PyErr_Clear();
        LYR_INTERNAL_ERROR(missing_tuple_text);
    }
}

// Items go into slots 0, 1, 2 and so on in the order of the calls. One call more than the
// constructor's size fails with insert_failure_text, because the index is then out of range.
TUPLE_BUILDER& TUPLE_BUILDER::add(PY_REF item, const char* missing_item_text,
                                  const char* insert_failure_text) {
    if (!item) {
        PyErr_Clear();
        LYR_INTERNAL_ERROR(missing_item_text);
    }
    // PyTuple_SetItem steals the item even when it fails.
    if (PyTuple_SetItem(tuple_.get(), next_++, item.release()) != 0) {
        PyErr_Clear();
        LYR_INTERNAL_ERROR(insert_failure_text);
    }
    return *this;
}

// Moves the tuple out and leaves the builder empty, so this must be the last call on it.
PY_REF TUPLE_BUILDER::finish() { return std::move(tuple_); }

std::vector<PY_REF> own_list_items(PyObject* list) {
    std::vector<PY_REF> items;
    const Py_ssize_t count = PyList_Size(list);
    // PyList_Size returns -1 with an error pending for an object that is not a list; clearing it
    // makes that case look like an empty list.
    if (count < 0) {
        PyErr_Clear();
        return items;
    }
    items.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t index = 0; index < count; ++index)
        items.push_back(PY_REF::borrow(PyList_GET_ITEM(list, index)));
    return items;
}

void report_unreadable_result(const std::string& function_name, PyObject* result,
                              const char* expected) {
    LYR_COMMON_MSG::print_msg(LYR_MSG_ERROR, 0,
                              "Python function %s returned an object of type %s where %s was "
                              "expected",
                              function_name.c_str(), Py_TYPE(result)->tp_name, expected);
}

std::uint32_t read_int32(PyObject* object) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
    // -1 is also a valid value, so only a pending error marks it as a failure. Overflow raises no
    // error and needs its own test. For example, 2147483648 fits long long but is refused here,
    // while -2147483648 passes and is returned as 2147483648.
    if ((value == -1 && PyErr_Occurred()) || overflow != 0 || value < INT32_MIN ||
        value > INT32_MAX) {
        PyErr_Clear();
        return 4294967295u;
    }
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
}

bool read_bytearray(const std::string& function_name, PyObject* object, BYTE_BUFFER& out,
                    bool allocate_when_empty, PyObject* arguments) {
    BLOCK_MOVES* moves = BLOCK_MOVES::current();
    if (moves) moves->last_read_taken_ = false;
    if (!PyByteArray_Check(object)) {
        report_unreadable_result(function_name, object, "a bytearray");
        return false;
    }
    const Py_ssize_t length = PyByteArray_Size(object);
    if (length > static_cast<Py_ssize_t>(UINT32_MAX)) {
        // Sizes are 32-bit: a longer block cannot be handed back whole.
        LYR_COMMON_MSG::print_msg(LYR_MSG_ERROR, 0,
                                  "Python function %s returned a bytearray of %zd bytes; a "
                                  "result holds at most 4294967295",
                                  function_name.c_str(), length);
        return false;
    }
    const auto size = static_cast<std::uint32_t>(length);
    out.size = size;
    out.data.reset();
    if (size == 0 && !allocate_when_empty) return true;
    if (moves && moves->take(object, call_holders(object, arguments))) {
        moves->last_read_taken_ = true;
        return true;
    }
    out.data.reset(new unsigned char[size]());
    std::memcpy(out.data.get(), PyByteArray_AsString(object), size);
    return true;
}

bool append_bytearray(const std::string& function_name, PyObject* object,
                      std::vector<unsigned char>& out) {
    if (!PyByteArray_Check(object)) {
        report_unreadable_result(function_name, object, "a bytearray");
        return false;
    }
    // The pointer is into the bytearray's own storage; no Python code runs before insert has
    // copied from it.
    const auto* bytes = reinterpret_cast<const unsigned char*>(PyByteArray_AsString(object));
    out.insert(out.end(), bytes, bytes + PyByteArray_Size(object));
    return true;
}

namespace {

bool utf8_of(const std::string& function_name, PyObject* object, std::string& out) {
    const char* text = PyUnicode_AsUTF8(object);
    if (!text) {  // a lone surrogate has no UTF-8 form
        PyErr_Clear();
        report_unreadable_result(function_name, object, "a str with a UTF-8 form");
        return false;
    }
    // The text belongs to the str object, so it is copied. The assignment stops at the first zero
    // byte: "ab\0cd" is read as "ab".
    out = text;
    return true;
}

}  // namespace

bool read_str(const std::string& function_name, PyObject* object, std::string& out) {
    if (!PyUnicode_Check(object)) {
        report_unreadable_result(function_name, object, "a str");
        return false;
    }
    return utf8_of(function_name, object, out);
}

bool read_str_or_bytes(const std::string& function_name, PyObject* object, std::string& out) {
    // An instance of a str subclass fails this exact test and is reported below as unreadable,
    // although read_str accepts it.
    if (PyUnicode_CheckExact(object)) return utf8_of(function_name, object, out);
    if (!PyBytes_Check(object)) {
        report_unreadable_result(function_name, object, "a str or bytes");
        return false;
    }
    // Bytes are copied as they are, with no check that they form UTF-8.
    out = PyBytes_AsString(object);
    return true;
}

}  // namespace lyr_python
