// One entry per public member: the host side (forward_...) and the child
// side (child_...) of the same member, side by side, so that what one writes
// is visibly what the other reads.
#include "isolated/operation_codec.h"

#include "isolated/isolated_call.h"

#include "core/py_values.h"

#include <cstring>
#include <iterator>
#include <memory>

namespace lyr_python::isolated {

namespace {

using W = WIRE_WRITER;
using R = WIRE_READER;

using ID = OPERATION_ID;

// A row's script as the line about a call that did not return names it:
// its file name without directory or extension ("%s/python/mirel_sign.py"
// gives "mirel_sign").
std::string script_name(const char* path_format) {
    std::string name(path_format);
    name.erase(0, name.rfind('/') + 1);
    return name.substr(0, name.rfind('.'));
}

// One row's call in a child: the row gives the operation and the names.
void run_row(ID id, const CALL_NAMES& callers, std::function<void(W&)> write_arguments,
             std::function<void(R&)> read_result, std::function<void(R&)> read_outputs) {
    run_isolated({code_of(id), call_names(id, callers), std::move(write_arguments),
                  std::move(read_result), std::move(read_outputs)});
}

// A returned block as the caller's new[] buffer, or null.
unsigned char* new_buffer(R& r) {
    std::size_t size = 0;
    return r.new_block_buffer(size);
}

// A pointer the member may read: a present block of size 0 is still a
// non-null pointer, as the caller's was.
const unsigned char* block_pointer(const BLOCK& block) {
    static const unsigned char nothing = 0;
    if (!block.present) return nullptr;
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
    explicit WRITE_ON_EXIT(std::function<void()> write) : write_(std::move(write)) {}
    ~WRITE_ON_EXIT() { write_(); }
    WRITE_ON_EXIT(const WRITE_ON_EXIT&) = delete;
    WRITE_ON_EXIT& operator=(const WRITE_ON_EXIT&) = delete;

private:
    std::function<void()> write_;
};

}  // namespace

CALL_NAMES call_names(OPERATION_ID id, const CALL_NAMES& callers) {
    const OPERATION& row = operation(id);
    CALL_NAMES names;
    const bool caller_names_script =
        row.root == SCRIPT_ROOT::CATALOGUE || row.root == SCRIPT_ROOT::COMMON_CALLER_NAMED;
    names.script = caller_names_script ? callers.script : script_name(row.path_format);
    names.function = row.function_name ? row.function_name : callers.function;
    return names;
}

// ---- run_python_file --------------------------------------------------------------

bool forward_run_python_file(int argc, char const** argv) {
    bool result = false;
    CALL_NAMES names;
    if (argc > 0 && argv && argv[0] && std::strcmp(argv[0], "-c") != 0) names.script = argv[0];
    run_isolated({SCRIPT_RUNNER, names, [&](W& w) { w.argv(argc, argv); },
                  [&](R& r) { result = r.boolean(); }, nullptr});
    return result;
}

static void child_run_python_file(R& in, W& out, W&) {
    std::vector<const char*> elements;
    const int argc = in.argv(elements);
    out.boolean(LYR_PYTHON_MGR::run_python_file(argc, elements.empty() ? nullptr : elements.data()));
}

// ---- modify_bitstream ---------------------------------------------------------------

unsigned char* forward_modify_bitstream(unsigned char const* data, std::uint32_t size,
                                        std::uint32_t& out_size, const std::string& script,
                                        const std::string& function_name,
                                        const std::vector<std::string>& options) {
    unsigned char* result = nullptr;
    run_row(ID::MODIFY_BITSTREAM, {script, function_name},
            [&](W& w) {
                w.movable_block(data, data ? size : 0, data != nullptr);
                w.u32(size);
                w.u32(out_size);
                w.text(script);
                w.text(function_name);
                w.texts(options);
            },
            [&](R& r) { result = new_buffer(r); },
            [&](R& r) { out_size = r.u32(); });
    return result;
}

static void child_modify_bitstream(R& in, W& out, W& outputs) {
    // Read straight into the script's bytearray (see CHILD_CALL_MOVES).
    const BLOCK data = in.movable_block();
    const std::uint32_t size = in.u32();
    std::uint32_t out_size = in.u32();
    std::string script = in.text();
    std::string function_name = in.text();
    std::vector<std::string> options = in.texts();
    WRITE_ON_EXIT save_outputs([&] { outputs.u32(out_size); });
    unsigned char* result = LYR_PYTHON_MGR::modify_bitstream(
        block_pointer(data), size, out_size, std::move(script), std::move(function_name),
        std::move(options));
    write_owned_buffer(out, result, out_size);
}

// ---- generate_compact_cert, sign_compact_ccert ------------------------------------------

unsigned char* forward_generate_compact_cert(std::uint32_t& size, std::uint32_t int_arg0,
                                             std::uint32_t int_arg1, const unsigned char* content,
                                             std::uint32_t content_size, const std::string& vky,
                                             const std::string& pem) {
    unsigned char* result = nullptr;
    run_row(ID::GENERATE_COMPACT_CERT, {},
            [&](W& w) {
                w.u32(size);
                w.u32(int_arg0);
                w.u32(int_arg1);
                w.block(content, content ? content_size : 0, content != nullptr);
                w.u32(content_size);
                w.text(vky);
                w.text(pem);
            },
            [&](R& r) { result = new_buffer(r); },
            [&](R& r) { size = r.u32(); });
    return result;
}

static void child_generate_compact_cert(R& in, W& out, W& outputs) {
    std::uint32_t size = in.u32();
    const std::uint32_t int_arg0 = in.u32();
    const std::uint32_t int_arg1 = in.u32();
    const BLOCK content = in.block();
    const std::uint32_t content_size = in.u32();
    std::string vky = in.text();
    std::string pem = in.text();
    WRITE_ON_EXIT save_outputs([&] { outputs.u32(size); });
    unsigned char* result = LYR_PYTHON_MGR::generate_compact_cert(
        size, int_arg0, int_arg1, const_cast<unsigned char*>(block_pointer(content)), content_size,
        std::move(vky), std::move(pem));
    write_owned_buffer(out, result, size);
}

unsigned char* forward_sign_compact_ccert(std::uint32_t& size, const unsigned char* content,
                                          std::uint32_t content_size, const std::string& vky,
                                          const std::string& pem) {
    unsigned char* result = nullptr;
    run_row(ID::SIGN_COMPACT_CCERT, {},
            [&](W& w) {
                w.u32(size);
                w.block(content, content ? content_size : 0, content != nullptr);
                w.u32(content_size);
                w.text(vky);
                w.text(pem);
            },
            [&](R& r) { result = new_buffer(r); },
            [&](R& r) { size = r.u32(); });
    return result;
}

static void child_sign_compact_ccert(R& in, W& out, W& outputs) {
    std::uint32_t size = in.u32();
    const BLOCK content = in.block();
    const std::uint32_t content_size = in.u32();
    std::string vky = in.text();
    std::string pem = in.text();
    WRITE_ON_EXIT save_outputs([&] { outputs.u32(size); });
    unsigned char* result = LYR_PYTHON_MGR::sign_compact_ccert(
        size, const_cast<unsigned char*>(block_pointer(content)), content_size, std::move(vky),
        std::move(pem));
    write_owned_buffer(out, result, size);
}

// ---- verify_compact_cert_keychain (both) ------------------------------------------------

bool forward_verify_compact_cert_keychain(const unsigned char* content,
                                          std::uint32_t content_size) {
    bool result = false;
    run_row(ID::VERIFY_COMPACT_CERT_KEYCHAIN, {},
            [&](W& w) {
                w.block(content, content ? content_size : 0, content != nullptr);
                w.u32(content_size);
            },
            [&](R& r) { result = r.boolean(); }, nullptr);
    return result;
}

static void child_verify_compact_cert_keychain(R& in, W& out, W&) {
    const BLOCK content = in.block();
    const std::uint32_t content_size = in.u32();
    out.boolean(LYR_PYTHON_MGR::verify_compact_cert_keychain(
        const_cast<unsigned char*>(block_pointer(content)), content_size));
}

bool forward_verify_compact_cert_keychain(const std::string& script, const unsigned char* content,
                                          std::uint32_t content_size) {
    bool result = false;
    run_row(ID::VERIFY_CCERT_WITH_SCRIPT, {script, {}},
            [&](W& w) {
                w.text(script);
                w.block(content, content ? content_size : 0, content != nullptr);
                w.u32(content_size);
            },
            [&](R& r) { result = r.boolean(); }, nullptr);
    return result;
}

static void child_verify_compact_cert_keychain_script(R& in, W& out, W&) {
    std::string script = in.text();
    const BLOCK content = in.block();
    const std::uint32_t content_size = in.u32();
    out.boolean(LYR_PYTHON_MGR::verify_compact_cert_keychain(
        std::move(script), const_cast<unsigned char*>(block_pointer(content)), content_size));
}

// ---- get_vek_root_key ---------------------------------------------------------------
// The key crosses in the result frame only (32 bytes never go to a memory
// file); the frame buffers on both sides are wiped before they are freed.

unsigned char* forward_get_vek_root_key(const std::string& vek_file, std::uint32_t& size,
                                        const std::string& key_argument) {
    unsigned char* result = nullptr;
    run_row(ID::GET_VEK_ROOT_KEY, {},
            [&](W& w) {
                w.text(vek_file);
                w.u32(size);
                w.text(key_argument);
            },
            [&](R& r) { result = new_buffer(r); },
            [&](R& r) { size = r.u32(); });
    return result;
}

static void child_get_vek_root_key(R& in, W& out, W& outputs) {
    std::string vek_file = in.text();
    std::uint32_t size = in.u32();
    std::string key_argument = in.text();
    WRITE_ON_EXIT save_outputs([&] { outputs.u32(size); });
    unsigned char* key = LYR_PYTHON_MGR::get_vek_root_key(std::move(vek_file), size,
                                                           std::move(key_argument));
    std::unique_ptr<unsigned char[]> owned(key);
    out.block(key, key ? size : 0, key != nullptr);
    if (key) wipe(key, size);
}

// ---- generate_rim -----------------------------------------------------------------------

bool forward_generate_rim(const std::string& rbf_file, const std::string& family,
                          std::uint32_t int_arg2, const std::string& output_file) {
    bool result = false;
    run_row(ID::GENERATE_RIM, {},
            [&](W& w) {
                w.text(rbf_file);
                w.text(family);
                w.u32(int_arg2);
                w.text(output_file);
            },
            [&](R& r) { result = r.boolean(); }, nullptr);
    return result;
}

static void child_generate_rim(R& in, W& out, W&) {
    std::string rbf_file = in.text();
    std::string family = in.text();
    const std::uint32_t int_arg2 = in.u32();
    std::string output_file = in.text();
    out.boolean(LYR_PYTHON_MGR::generate_rim(std::move(rbf_file), std::move(family), int_arg2,
                                             std::move(output_file)));
}

// ---- queries ------------------------------------------------------------------------------

std::string forward_query_opn_enum(std::uint32_t opn_enum) {
    std::string result;
    run_row(ID::QUERY_OPN_ENUM, {},
            [&](W& w) { w.u32(opn_enum); }, [&](R& r) { result = r.text(); }, nullptr);
    return result;
}

static void child_query_opn_enum(R& in, W& out, W&) {
    out.text(LYR_PYTHON_MGR::query_opn_enum(in.u32()));
}

std::uint32_t forward_query_opn_name(const std::string& opn_name) {
    std::uint32_t result = 4294967295u;
    run_row(ID::QUERY_OPN_NAME, {},
            [&](W& w) { w.text(opn_name); }, [&](R& r) { result = r.u32(); }, nullptr);
    return result;
}

static void child_query_opn_name(R& in, W& out, W&) {
    out.u32(LYR_PYTHON_MGR::query_opn_name(in.text()));
}

std::string forward_get_username(const std::string& argument) {
    std::string result;
    run_row(ID::GET_USERNAME, {},
            [&](W& w) { w.text(argument); }, [&](R& r) { result = r.text(); }, nullptr);
    return result;
}

static void child_get_username(R& in, W& out, W&) {
    out.text(LYR_PYTHON_MGR::get_username(in.text()));
}

// ---- read_mif -------------------------------------------------------------------------------

unsigned char* forward_read_mif(const std::string& mif_file, bool continuous, std::uint32_t& width,
                                std::uint32_t& depth, std::uint32_t& size) {
    unsigned char* result = nullptr;
    run_row(ID::READ_MIF, {},
            [&](W& w) {
                w.text(mif_file);
                w.boolean(continuous);
                w.u32(width);
                w.u32(depth);
                w.u32(size);
            },
            [&](R& r) { result = new_buffer(r); },
            [&](R& r) {
                width = r.u32();
                depth = r.u32();
                size = r.u32();
            });
    return result;
}

static void child_read_mif(R& in, W& out, W& outputs) {
    std::string mif_file = in.text();
    const bool continuous = in.boolean();
    std::uint32_t width = in.u32();
    std::uint32_t depth = in.u32();
    std::uint32_t size = in.u32();
    WRITE_ON_EXIT save_outputs([&] {
        outputs.u32(width);
        outputs.u32(depth);
        outputs.u32(size);
    });
    unsigned char* result = LYR_PYTHON_MGR::read_mif(std::move(mif_file), continuous, width, depth, size);
    write_owned_buffer(out, result, size);
}

// ---- get_nwfmt_data ---------------------------------------------------------------------------

std::vector<unsigned char> forward_get_nwfmt_data(
    const std::string& script_file, const std::string& function_name, const std::string& str_arg0,
    const std::map<std::string, std::string>& dict_arg1,
    const std::map<std::string, std::string>& dict_arg2, const std::string& str_arg3,
    const std::map<std::string, std::string>& dict_arg4,
    const std::map<std::string, std::string>& dict_arg5, std::uint32_t& size) {
    std::vector<unsigned char> result;
    run_row(ID::GET_NWFMT_DATA, {script_file, function_name},
            [&](W& w) {
                w.text(script_file);
                w.text(function_name);
                w.text(str_arg0);
                w.text_map(dict_arg1);
                w.text_map(dict_arg2);
                w.text(str_arg3);
                w.text_map(dict_arg4);
                w.text_map(dict_arg5);
                w.u32(size);
            },
            [&](R& r) {
                const BLOCK data = r.block();
                if (data.present) result.assign(data.data, data.data + data.size);
            },
            [&](R& r) { size = r.u32(); });
    return result;
}

static void child_get_nwfmt_data(R& in, W& out, W& outputs) {
    const std::string script_file = in.text();
    const std::string function_name = in.text();
    const std::string str_arg0 = in.text();
    const auto dict_arg1 = in.text_map();
    const auto dict_arg2 = in.text_map();
    const std::string str_arg3 = in.text();
    const auto dict_arg4 = in.text_map();
    const auto dict_arg5 = in.text_map();
    std::uint32_t size = in.u32();
    WRITE_ON_EXIT save_outputs([&] { outputs.u32(size); });
    const std::vector<unsigned char> data = LYR_PYTHON_MGR().get_nwfmt_data(
        script_file, function_name, str_arg0, dict_arg1, dict_arg2, str_arg3, dict_arg4, dict_arg5,
        size);
    out.block(data.data(), data.size(), true);
}

// ---- execute_mysql, sync_p4file ------------------------------------------------------------------

std::string forward_execute_mysql(const std::vector<std::string>& arguments, bool& script_found) {
    std::string result;
    run_row(ID::EXECUTE_MYSQL, {},
            [&](W& w) {
                w.texts(arguments);
                w.boolean(script_found);
            },
            [&](R& r) { result = r.text(); },
            [&](R& r) { script_found = r.boolean(); });
    return result;
}

static void child_execute_mysql(R& in, W& out, W& outputs) {
    std::vector<std::string> arguments = in.texts();
    bool script_found = in.boolean();
    WRITE_ON_EXIT save_outputs([&] { outputs.boolean(script_found); });
    out.text(LYR_PYTHON_MGR::execute_mysql(std::move(arguments), script_found));
}

std::string forward_sync_p4file(const std::string& folder, const std::string& p4source) {
    std::string result;
    run_row(ID::SYNC_P4FILE, {},
            [&](W& w) {
                w.text(folder);
                w.text(p4source);
            },
            [&](R& r) { result = r.text(); }, nullptr);
    return result;
}

static void child_sync_p4file(R& in, W& out, W&) {
    std::string folder = in.text();
    std::string p4source = in.text();
    out.text(LYR_PYTHON_MGR::sync_p4file(std::move(folder), std::move(p4source)));
}

// ---- the child's table ------------------------------------------------------------------------

namespace {

struct CHILD_ENTRY {
    OPERATION_CODE operation;
    void (*run)(R& in, W& out, W& outputs);
};

constexpr CHILD_ENTRY CHILD_ENTRIES[] = {
    {SCRIPT_RUNNER, child_run_python_file},
    {code_of(ID::MODIFY_BITSTREAM), child_modify_bitstream},
    {code_of(ID::GENERATE_COMPACT_CERT), child_generate_compact_cert},
    {code_of(ID::SIGN_COMPACT_CCERT), child_sign_compact_ccert},
    {code_of(ID::VERIFY_COMPACT_CERT_KEYCHAIN), child_verify_compact_cert_keychain},
    {code_of(ID::VERIFY_CCERT_WITH_SCRIPT), child_verify_compact_cert_keychain_script},
    {code_of(ID::GET_VEK_ROOT_KEY), child_get_vek_root_key},
    {code_of(ID::GENERATE_RIM), child_generate_rim},
    {code_of(ID::QUERY_OPN_ENUM), child_query_opn_enum},
    {code_of(ID::QUERY_OPN_NAME), child_query_opn_name},
    {code_of(ID::GET_USERNAME), child_get_username},
    {code_of(ID::READ_MIF), child_read_mif},
    {code_of(ID::GET_NWFMT_DATA), child_get_nwfmt_data},
    {code_of(ID::EXECUTE_MYSQL), child_execute_mysql},
    {code_of(ID::SYNC_P4FILE), child_sync_p4file},
};

// Every row has its child side, and the script runner too.
constexpr bool every_operation_once() {
    for (OPERATION_CODE code = 0; code <= SCRIPT_RUNNER; ++code) {
        int found = 0;
        for (const CHILD_ENTRY& entry : CHILD_ENTRIES) found += entry.operation == code;
        if (found != 1) return false;
    }
    return std::size(CHILD_ENTRIES) == SCRIPT_RUNNER + 1;
}
static_assert(every_operation_once(), "one child entry per operation");

}  // namespace

void run_operation_in_child(OPERATION_CODE operation, R& in, W& result, W& outputs) {
    CHILD_CALL_MOVES moves;
    for (const CHILD_ENTRY& entry : CHILD_ENTRIES)
        if (entry.operation == operation) return entry.run(in, result, outputs);
    throw WIRE_ERROR("unknown operation " + std::to_string(static_cast<unsigned>(operation)));
}

}  // namespace lyr_python::isolated
