// Both sides of every operation's isolated call, from its description: one
// fold over its parameters writes them on the host and reads them in the
// child, in the one order of its signature. What is special stays in view:
// the script runner's argument vector, a bitstream's block written by the
// host straight into the script's bytearray, a returned bytearray lent as it is, and the root key,
// which crosses in the result frame only and is wiped.
#include "isolated/operation_codec.h"

#include "isolated/isolated_call.h"

#include "core/py_values.h"
#include "operations/operation_body.h"
#include "operations/operation_table.h"

#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>

namespace lyr_python::isolated {

namespace {

using W = WIRE_WRITER;
using R = WIRE_READER;


// A row's script as the line about a call that did not return names it:
// its file name without directory or extension ("%s/python/mirel_sign.py"
// gives "mirel_sign").
std::string script_name(const char* path_format) {
    // path_format must not be null, since std::string cannot be built from a null pointer. For
    // "%s/python/mirel_sign.py" the last slash is at index 9, so the first 10 characters go and
    // "mirel_sign.py" remains.
    std::string name(path_format);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so nothing is erased.
    name.erase(0, name.rfind('/') + 1);
    // Without a dot the length is npos and substr keeps the whole name. With several dots only the
    // part after the last one is dropped.
    return name.substr(0, name.rfind('.'));
}

// A returned block as the caller's new[] buffer, or null.
unsigned char* new_buffer(R& r) {
    // The block's own size is dropped here: the caller learns the size from the member's
    // out-parameter, which read_outputs sets separately. The caller owns the buffer and releases
    // it with delete[].
    std::size_t size = 0;
    return r.new_block_buffer(size);
}

// A pointer the member may read: a present block of size 0 is still a
// non-null pointer, as the caller's was.
const unsigned char* block_pointer(const BLOCK& block) {
    // Static, so the address stays valid after the function returns. It stands for zero bytes, so
    // a caller may compare the pointer with null but must not read through it.
    static const unsigned char nothing = 0;
    if (!block.present) return nullptr;
    // Three cases: an absent block gives null, a present one with bytes gives its data, and a
    // present one without data gives the address of the placeholder byte.
    return block.data ? block.data : &nothing;
}

// The member's new[] result, written as a block and released; a large one
// is lent to the host, which copies it straight out of this process, so it
// stays until the process ends. A bytearray taken instead of a copy is lent
// the same way.
void write_owned_buffer(W& out, unsigned char* buffer, std::uint32_t size) {
    const CHILD_CALL_MOVES* moves = CHILD_CALL_MOVES::current();
    if (!buffer && moves && moves->last_read_taken()) return out.lent_block(moves->taken_bytes(), size);
    if (buffer && size > BLOCK_IN_MEMORY_FILE) return out.lent_block(buffer, size);
    std::unique_ptr<unsigned char[]> owned(buffer);
    out.block(buffer, buffer ? size : 0, buffer != nullptr);
}

// Writes the out-parameters when the entry's scope ends, after the member
// returned or while its internal error unwinds, before they are destroyed.
class WRITE_ON_EXIT {
public:
    // The callable captures the entry's out-parameters by reference. An entry must therefore
    // declare this object after those variables: locals are destroyed in reverse order, so the
    // write still finds them alive and sees their final values.
    explicit WRITE_ON_EXIT(std::function<void()> write) : write_(std::move(write)) {}
    // Destructors are noexcept by default, so an exception that leaves write_ ends the process
    // through std::terminate instead of reaching the caller.
    ~WRITE_ON_EXIT() { write_(); }
    // A copy would write the same out-parameters a second time, and the host reads them once.
    WRITE_ON_EXIT(const WRITE_ON_EXIT&) = delete;
    WRITE_ON_EXIT& operator=(const WRITE_ON_EXIT&) = delete;

private:
    std::function<void()> write_;
};

// ---- one value of each parameter type ------------------------------------------

void write_value(W& w, const std::string& value) { w.text(value); }
void write_value(W& w, std::uint32_t value) { w.u32(value); }
void write_value(W& w, bool value) { w.boolean(value); }
void write_value(W& w, const std::vector<std::string>& value) { w.texts(value); }
void write_value(W& w, const TEXT_MAP& value) { w.text_map(value); }

void read_value(R& r, std::string& value) { value = r.text(); }
void read_value(R& r, std::uint32_t& value) { value = r.u32(); }
void read_value(R& r, bool& value) { value = r.boolean(); }
void read_value(R& r, std::vector<std::string>& value) { value = r.texts(); }
void read_value(R& r, TEXT_MAP& value) { value = r.text_map(); }

template <OPERATION_ID ID>
constexpr bool has_outputs() {
    for (KIND kind : ARGS<ID>::KINDS)
        if (is_out(kind)) return true;
    return false;
}

// ---- the one order in which parameters cross ---------------------------------------

// Writes what crosses: the host's arguments, the child's out-parameters.
class WRITING {
public:
    explicit WRITING(W& w) : w_(w) {}
    template <class VALUE>
    void value(const VALUE& value) {
        write_value(w_, value);
    }
    void pointer(const unsigned char* data, bool movable) {
        block_ = data;
        movable_ = movable;
    }
    void sized_block(std::uint32_t size) {
        if (movable_)
            w_.movable_block(block_, block_ ? size : 0, block_ != nullptr);
        else
            w_.block(block_, block_ ? size : 0, block_ != nullptr);
        w_.u32(size);
    }

private:
    W& w_;
    const unsigned char* block_ = nullptr;
    bool movable_ = false;
};

// Reads what WRITING wrote into the parameters it came from.
class READING {
public:
    explicit READING(R& r) : r_(r) {}
    template <class VALUE>
    void value(VALUE& value) {
        read_value(r_, value);
    }
    template <class POINTER>
    void pointer(POINTER& data, bool movable) {
        set_pointer_ = [&data](const unsigned char* bytes) { data = const_cast<POINTER>(bytes); };
        movable_ = movable;
    }
    void sized_block(std::uint32_t& size) {
        // A movable block goes straight into the script's bytearray, written
        // there by the host (see CHILD_CALL_MOVES).
        set_pointer_(block_pointer(movable_ ? r_.movable_block() : r_.block()));
        read_value(r_, size);
    }

private:
    R& r_;
    std::function<void(const unsigned char*)> set_pointer_;
    bool movable_ = false;
};

// Every parameter in the signature's order, out-parameters with their
// current values (one the body leaves alone comes back as it was). A block
// goes with its size, which follows its pointer; a bitstream's block may be
// moved by the child instead of copied.
template <class SIDE, class PARAMETERS>
void cross_arguments(SIDE& side, PARAMETERS&& parameters) {
    parameters.each([&](auto tag, const PARAMETER_INFO&, auto& value) {
        constexpr KIND kind = decltype(tag)::kind;
        if constexpr (is_block(kind))
            side.pointer(value, kind == KIND::BYTEARRAY_BLOCK);
        else if constexpr (kind == KIND::SIZE)
            side.sized_block(value);
        else
            side.value(value);
    });
}

// The out-parameters as the body left them, back from the child.
template <class SIDE, class PARAMETERS>
void cross_outputs(SIDE& side, PARAMETERS&& parameters) {
    parameters.each([&](auto tag, const PARAMETER_INFO&, auto& value) {
        if constexpr (is_out(decltype(tag)::kind)) side.value(value);
    });
}

// ---- the host side -------------------------------------------------------------------

// The caller's script and function, for the line about a call that did not
// return.
template <OPERATION_ID ID>
CALL_NAMES callers_of(ARGS<ID>& args) {
    CALL_NAMES names;
    args.each([&](auto tag, const PARAMETER_INFO&, auto& value) {
        if constexpr (decltype(tag)::kind == KIND::SCRIPT) names.script = value;
        if constexpr (decltype(tag)::kind == KIND::FUNCTION) names.function = value;
    });
    return names;
}

// The member's result; the failure value when the child gave none.
void read_result(R& r, unsigned char*& result) { result = new_buffer(r); }
void read_result(R& r, std::vector<unsigned char>& result) {
    const BLOCK data = r.block();
    if (data.present) result.assign(data.data, data.data + data.size);
}
void read_result(R& r, std::string& result) { result = r.text(); }
void read_result(R& r, std::uint32_t& result) { result = r.u32(); }
void read_result(R& r, bool& result) { result = r.boolean(); }

template <class RESULT>
RESULT failure_value() {
    if constexpr (std::is_same_v<RESULT, std::uint32_t>)
        return 4294967295u;
    else
        return RESULT{};
}

// ---- the child side --------------------------------------------------------------------

template <OPERATION_ID ID>
std::uint32_t result_size(ARGS<ID>& args) {
    std::uint32_t size = 0;
    args.each([&](auto tag, const PARAMETER_INFO&, auto& value) {
        if constexpr (is_result_size(decltype(tag)::kind)) size = value;
    });
    return size;
}

// The root key is never lent and never goes to a memory file (32 bytes
// cross in the result frame, whose buffers both sides wipe), and the
// child's copy is wiped before it is freed.
void write_key(W& out, unsigned char* key, std::uint32_t size) {
    std::unique_ptr<unsigned char[]> owned(key);
    out.block(key, key ? size : 0, key != nullptr);
    if (key) wipe(key, size);
}

template <OPERATION_ID ID>
void write_result(W& out, ARGS<ID>& args, typename ARGS<ID>::RESULT& result) {
    using RESULT = typename ARGS<ID>::RESULT;
    if constexpr (ID == OPERATION_ID::GET_VEK_ROOT_KEY)
        write_key(out, result, result_size(args));
    else if constexpr (std::is_same_v<RESULT, unsigned char*>)
        write_owned_buffer(out, result, result_size(args));
    else if constexpr (std::is_same_v<RESULT, std::vector<unsigned char>>)
        out.block(result.data(), result.size(), true);
    else
        write_value(out, result);
}

template <OPERATION_ID ID>
void run_child(R& in, W& out, W& outputs) {
    typename ARGS<ID>::VALUES values{};
    READING reading(in);
    cross_arguments(reading, held_of<ID>(values));
    ARGS<ID> args = args_of<ID>(values);
    WRITE_ON_EXIT save_outputs([&] {
        WRITING writing(outputs);
        cross_outputs(writing, args);
    });
    typename ARGS<ID>::RESULT result = run_operation(args);
    write_result(out, args, result);
}

void child_run_python_file(R& in, W& out, W&) {
    std::vector<const char*> elements;
    const int argc = in.argv(elements);
    char const** argv = elements.empty() ? nullptr : elements.data();
    out.boolean(command_line_is_usable(argc, argv) && run_script_runner(argc, argv));
}

struct CHILD_ENTRY {
    OPERATION_CODE operation;
    void (*run)(R& in, W& out, W& outputs);
};

#define LYR_CHILD_ENTRY(id, result, member, texts, summary) \
    {code_of(OPERATION_ID::id), run_child<OPERATION_ID::id>},
const CHILD_ENTRY CHILD_ENTRIES[] = {LYR_OPERATIONS(LYR_CHILD_ENTRY){SCRIPT_RUNNER,
                                                                     child_run_python_file}};
#undef LYR_CHILD_ENTRY

}  // namespace

template <OPERATION_ID ID>
typename ARGS<ID>::RESULT run_in_child(ARGS<ID>& args) {
    auto result = failure_value<typename ARGS<ID>::RESULT>();
    std::function<void(R&)> outputs;
    if constexpr (has_outputs<ID>())
        outputs = [&](R& r) {
            READING reading(r);
            cross_outputs(reading, args);
        };
    auto write_arguments = [&](W& w) {
        WRITING writing(w);
        cross_arguments(writing, args);
    };
    run_isolated({code_of(ID), call_names(ID, callers_of(args)), write_arguments,
                  [&](R& r) { read_result(r, result); }, std::move(outputs)});
    return result;
}

#define LYR_INSTANTIATE(id, result, member, texts, summary) \
    template result run_in_child<OPERATION_ID::id>(ARGS<OPERATION_ID::id>&);
LYR_OPERATIONS(LYR_INSTANTIATE)
#undef LYR_INSTANTIATE

bool run_script_runner_in_child(int argc, char const** argv) {
    bool result = false;
    CALL_NAMES names;
    if (argc > 0 && argv && argv[0] && std::strcmp(argv[0], "-c") != 0) names.script = argv[0];
    run_isolated({SCRIPT_RUNNER, names, [&](W& w) { w.argv(argc, argv); },
                  [&](R& r) { result = r.boolean(); }, nullptr});
    return result;
}

// Chooses script and function independently: each comes either from the operation's row or from
// what the caller passed. A row with the path "%s/python/mirel_sign.py" and no function name,
// whose root does not let the caller name the script, gives "mirel_sign" plus the caller's
// function.
CALL_NAMES call_names(OPERATION_ID id, const CALL_NAMES& callers) {
    const OPERATION& row = operation(id);
    CALL_NAMES names;
    const bool caller_names_script =
        row.root == SCRIPT_ROOT::CATALOGUE || row.root == SCRIPT_ROOT::COMMON_CALLER_NAMED;
    // For caller-named scripts path_format is not looked at, so the caller's text is used
    // unchanged, without stripping a directory or extension.
    names.script = caller_names_script ? callers.script : script_name(row.path_format);
    names.function = row.function_name ? row.function_name : callers.function;
    return names;
}

void run_operation_in_child(OPERATION_CODE operation, R& in, W& result, W& outputs,
                            std::function<int()> host_socket) {
    CHILD_CALL_MOVES moves(std::move(host_socket));
    for (const CHILD_ENTRY& entry : CHILD_ENTRIES)
        if (entry.operation == operation) return entry.run(in, result, outputs);
    throw WIRE_ERROR("unknown operation " + std::to_string(static_cast<unsigned>(operation)));
}

}  // namespace lyr_python::isolated
