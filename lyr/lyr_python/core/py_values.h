// Conversions between the library's values and Python objects.
//
// Readers check an object's type before they read it: an object of another
// type is reported once (naming the function and the type it returned) and
// read as nothing.
#ifndef LYR_PYTHON_CORE_PY_VALUES_H
#define LYR_PYTHON_CORE_PY_VALUES_H

#include "host/py_ref.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lyr_python {

// ---- values to Python --------------------------------------------------------

/// The text up to its first zero character; null when it is not UTF-8.
PY_REF make_text(const std::string& text);
/// The 32 bits read as std::int32_t.
PY_REF make_int32(std::uint32_t value);
PY_REF make_bytearray(const unsigned char* data, std::uint32_t size);
PY_REF make_hex_text(const unsigned char* data, std::uint32_t size);
PY_REF make_bool(bool value);
/// A dict filled in ascending key order; raises `failure_text` when a key
/// or value is not UTF-8.
PY_REF make_text_dict(const std::map<std::string, std::string>& map, const char* failure_text);

/// Builds an argument tuple, checking every step with the operation's texts.
class TUPLE_BUILDER {
public:
    TUPLE_BUILDER(Py_ssize_t size, const char* missing_tuple_text);
    /// Raises `missing_item_text` when `item` is null, `insert_failure_text`
    /// when it cannot be inserted.
    TUPLE_BUILDER& add(PY_REF item, const char* missing_item_text,
                       const char* insert_failure_text);
    PY_REF finish();

private:
    PY_REF tuple_;
    Py_ssize_t next_ = 0;
};

// ---- Python to values --------------------------------------------------------

/// An owned reference to each item of a list, in order; none for anything
/// but a list. Conversions run Python code (__index__, for one) that may
/// empty the list, so a reader owns every item before it converts any.
std::vector<PY_REF> own_list_items(PyObject* list);

/// Prints the one error of a result whose type the operation cannot read.
void report_unreadable_result(const std::string& function_name, PyObject* result,
                              const char* expected);

/// The int as its 32 bits; 4294967295 when it is not an int in the
/// std::int32_t range (the Python error is cleared).
std::uint32_t read_int32(PyObject* object);

/// A caller-owned byte buffer: null for an empty bytearray.
struct BYTE_BUFFER {
    std::unique_ptr<unsigned char[]> data;
    std::uint32_t size = 0;
};
/// Copies a bytearray into a new zero-filled buffer of exactly its length.
/// False (and reported) when `object` is not a bytearray or is longer than
/// a 32-bit size can say. `arguments`, the call's argument tuple, tells
/// which references to `object` the call itself holds.
bool read_bytearray(const std::string& function_name, PyObject* object, BYTE_BUFFER& out,
                    bool allocate_when_empty = false, PyObject* arguments = nullptr);
/// Appends a bytearray's bytes. False (and reported) for another type.
bool append_bytearray(const std::string& function_name, PyObject* object,
                      std::vector<unsigned char>& out);

/// What one call moves instead of copying, in a process that hands its large
/// blocks on to another: the isolated lifetime's child makes one for its
/// call (isolated/child_call_moves.h). While one is in place, make_bytearray
/// fills a new bytearray through fill() and read_bytearray offers the
/// bytearray it reads to take(); with none, both copy. One is in place at a
/// time, from its construction to its destruction.
class BLOCK_MOVES {
public:
    /// The one in place, or null.
    static BLOCK_MOVES* current();

    /// Fills a new bytearray with the `size` bytes that `data` stands for,
    /// reading them from where they arrived; false for data it does not know.
    virtual bool fill(const unsigned char* data, char* bytes, std::size_t size) = 0;
    /// Keeps a returned bytearray that nothing but the call's `holders`
    /// references reaches, so nothing can read or change it any more, in
    /// place of a copy; false when it does not.
    virtual bool take(PyObject* bytearray, Py_ssize_t holders) = 0;

    /// Whether the last read_bytearray gave its bytearray to take() (`out`
    /// then has its size and no data).
    bool last_read_taken() const { return last_read_taken_; }

    BLOCK_MOVES(const BLOCK_MOVES&) = delete;
    BLOCK_MOVES& operator=(const BLOCK_MOVES&) = delete;

protected:
    BLOCK_MOVES();
    virtual ~BLOCK_MOVES();

private:
    friend bool read_bytearray(const std::string&, PyObject*, BYTE_BUFFER&, bool, PyObject*);
    bool last_read_taken_ = false;
};

/// A str's UTF-8 form up to its first zero byte.
bool read_str(const std::string& function_name, PyObject* object, std::string& out);
/// An exact str as UTF-8, anything else as bytes, up to the first zero byte.
bool read_str_or_bytes(const std::string& function_name, PyObject* object, std::string& out);

}  // namespace lyr_python

#endif
