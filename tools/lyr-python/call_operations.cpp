// The operations of lyr-python --call: one subcommand per public member of
// LYR_PYTHON_MGR, an option per parameter (named as in lyr_python_mgr.h), and
// the call itself, made exactly as a native tool makes it.
#include "call_operations.h"

#include "lyr_python_mgr.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace lyr_cli {

namespace {

// The bytes of a buffer the library returned, none for a null pointer.
BUFFER buffer_bytes(const unsigned char* data, std::uint32_t size) {
    // The null test comes first because size may then still hold UNTOUCHED_SIZE, which must not be
    // used as a length. A non-null pointer with size 0 gives a present but empty string, distinct
    // from none.
    if (!data) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The operations whose failure value and a genuine result can look alike
// (a null buffer for an empty bytearray) preset their size out-parameter to
// this value: the library writes it only when the function returned. No
// bytearray of that length can come back from a command-line call.
constexpr std::uint32_t UNTOUCHED_SIZE = 0xA5A5A5A5u;

// number_result compares against this value, so a call that returns 4294967295 is reported as
// failed while the number itself is still listed among the outputs.
constexpr std::uint32_t NUMBER_FAILED = 4294967295u;

// A 32-bit number as a caller writes it: 0 to 4294967295, 0x hexadecimal, or
// -2147483648 to -1 for the same 32 bits (a script sees -1 for 4294967295).
bool parse_number32(const std::string& text, std::uint32_t& number) {
    const char* first = text.data();
    const char* last = first + text.size();
    // Empty text has to leave here, before *first is read below.
    if (first == last) return false;
    bool negative = false;
    int base = 10;
    if (*first == '-') {
        negative = true;
        ++first;
    } else if (last - first > 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X')) {
        // The branch needs a digit position after the prefix, so a bare "0x" is parsed as decimal
        // and fails at the x. A minus sign excludes this branch, which makes "-0x10" fail the same
        // way.
        base = 16;
        first += 2;
    }
    // A lone "-" has nothing left to parse, and a second sign, as in "--5" or "0x-5", is refused.
    if (first == last || *first == '-' || *first == '+') return false;
    std::uint64_t magnitude = 0;
    const std::from_chars_result parsed = std::from_chars(first, last, magnitude, base);
    // The error code catches magnitudes beyond 64 bits; the end pointer catches trailing
    // characters, as in "12abc", where parsing stops at the a.
    if (parsed.ec != std::errc() || parsed.ptr != last) return false;
    if (negative) {
        // "-0" is refused, and so is everything below -2147483648, which has no 32-bit two's
        // complement form.
        if (magnitude == 0 || magnitude > 2147483648u) return false;
        // The subtraction is done in 64 bits and then narrowed: -1 gives 4294967296 - 1 =
        // 4294967295, and -2147483648 gives 2147483648.
        number = static_cast<std::uint32_t>(0x100000000ull - magnitude);
        return true;
    }
    // The magnitude is kept in 64 bits so that this test can see an excess; 4294967296 narrowed
    // directly would become 0.
    if (magnitude > 0xFFFFFFFFull) return false;
    number = static_cast<std::uint32_t>(magnitude);
    return true;
}

// Rewrites the option's text to the unsigned decimal that CLI11 then stores.
const CLI::Validator NUMBER32(
    [](std::string& text) -> std::string {
        // CLI11 passes the option's text by reference and takes a non-empty return value as the
        // error message. The rewriting takes effect only when the validator is attached with
        // transform(), as add_number does, because check() discards changes to the text.
        std::uint32_t number = 0;
        if (!parse_number32(text, number))
            return "not a 32-bit number: " + text +
                   " (give 0 to 4294967295, 0x... or -2147483648 to -1)";
        // "0x10" becomes "16" and "-1" becomes "4294967295", so the conversion to uint32_t that
        // follows meets only plain decimal digits within range.
        text = std::to_string(number);
        return {};
    },
    "");

// Tests at parse time that the source exists, so a wrong path is a usage error; the file is opened
// later by read_block, which reports its own failure if the file cannot be read by then.
const CLI::Validator FILE_OR_STDIN(
    [](std::string& text) -> std::string {
        // "-" is accepted before the file system is asked, so a file really named "-" has to be
        // given as "./-".
        if (text == "-") return {};
        std::error_code error;
        // The error_code overload does not throw; a path that cannot be examined yields false and
        // gets the same message as a missing one. Directories and pipes are refused too.
        if (!std::filesystem::is_regular_file(text, error)) return "no such file: " + text;
        return {};
    },
    "");

// Requires just one "=" somewhere, the condition to_map needs to split an entry. "=x" passes with
// an empty key and "k=" with an empty value.
const CLI::Validator KEY_VALUE(
    [](std::string& text) -> std::string {
        if (text.find('=') == std::string::npos) return "not KEY=VALUE: " + text;
        return {};
    },
    "");

// CLI11 keeps a reference to target and writes it during parsing, so target must outlive this
// call. The operations below therefore pass strings held by a shared_ptr.
CLI::Option* add_text(CLI::App* command, const char* name, std::string& target,
                      const char* description, bool required) {
    CLI::Option* option = command->add_option(name, target, description)->type_name("TEXT");
    if (required) option->required();
    return option;
}

CLI::Option* add_number(CLI::App* command, const char* name, std::uint32_t& target,
                        const char* description) {
    // transform() rather than check() is essential: NUMBER32 has to replace the text before CLI11
    // converts it.
    return command->add_option(name, target, description)
        ->transform(NUMBER32)
        ->type_name("N")
        ->required();
}

// Stores only the path or "-" in source; the bytes are read by read_block when the operation's
// call runs.
CLI::Option* add_block(CLI::App* command, const char* name, std::string& source,
                       const char* description) {
    return command->add_option(name, source, description)
        ->check(FILE_OR_STDIN)
        ->type_name("FILE|-")
        ->required();
}

CLI::Option* add_list(CLI::App* command, const char* name, std::vector<std::string>& target,
                      const char* description) {
    // expected(1) makes each occurrence take a single text, so the words after it are not
    // swallowed, and take_all() gathers the repeats: "--option a --option b" gives {"a", "b"} in
    // that order.
    return command->add_option(name, target, description)
        ->type_name("TEXT")
        ->take_all()
        ->expected(1);
}

CLI::Option* add_map(CLI::App* command, const char* name, std::vector<std::string>& target,
                     const char* description) {
    // The entries stay unsplit texts here. Splitting waits for to_map, which can then notice a
    // repeated key and name the option in its error. The second type_name replaces the TEXT set by
    // add_list.
    return add_list(command, name, target, description)->check(KEY_VALUE)->type_name("KEY=VALUE");
}

// Reads the whole source into memory and throws INPUT_ERROR if it fails, so a partly read block is
// never returned. Standard input is consumed by this, so it can supply one block per run.
std::vector<unsigned char> read_block(const std::string& source) {
    std::vector<unsigned char> block;
    if (source == "-") {
#if defined(_WIN32)
        // In text mode Windows would turn CR LF into LF and stop at a Ctrl-Z byte, which would
        // corrupt binary input.
        _setmode(_fileno(stdin), _O_BINARY);
#endif
        unsigned char chunk[65536];
        // A short read is not taken as the end; the loop goes on until fread delivers nothing,
        // which can mean end of input or an error.
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, stdin)) != 0;)
            block.insert(block.end(), chunk, chunk + got);
        // Tells the two reasons for a zero read apart, so that truncated input is not handed to
        // the library as complete.
        if (std::ferror(stdin)) throw INPUT_ERROR("cannot read standard input");
        return block;
    }
    std::ifstream in(source, std::ios::binary);
    if (!in) throw INPUT_ERROR("cannot read " + source + ": " + std::strerror(errno));
    // Stream buffer iterators copy every byte, whitespace included, where formatted extraction
    // would skip some.
    block.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reaching the end of the file does not set badbit, so this fires only for a read error.
    if (in.bad()) throw INPUT_ERROR("cannot read " + source);
    return block;
}

// Turns the texts collected by add_map into a map; option is used only to name the culprit in the
// error message.
std::map<std::string, std::string> to_map(const char* option,
                                          const std::vector<std::string>& entries) {
    std::map<std::string, std::string> map;
    for (const std::string& entry : entries) {
        // The first "=" divides the entry, so "a=b=c" gives key "a" and value "b=c". KEY_VALUE
        // guarantees that one is found; otherwise equals + 1 would wrap to 0 and the whole text
        // would become both key and value.
        const std::size_t equals = entry.find('=');
        // emplace leaves an existing entry alone and returns false in second, so "a=1" followed by
        // "a=2" is an error instead of a silently dropped value.
        if (!map.emplace(entry.substr(0, equals), entry.substr(equals + 1)).second)
            throw INPUT_ERROR(std::string(option) + ": key " + entry.substr(0, equals) +
                              " given twice");
    }
    return map;
}

std::uint32_t block_size(const std::vector<unsigned char>& block) {
    // Without this test the narrowing below would wrap: a block of 4294967296 bytes would be
    // passed on as 0 bytes.
    if (block.size() > 0xFFFFFFFFu)
        throw INPUT_ERROR("a byte block is limited to 4294967295 bytes");
    return static_cast<std::uint32_t>(block.size());
}

// A pointer result of the library, released with delete[] as its caller must.
struct OWNED_BUFFER {
    // Takes ownership of data, which must come from new[] or be null.
    explicit OWNED_BUFFER(unsigned char* data) : data(data) {}
    // delete[] on a null pointer does nothing, so a failed call needs no special handling.
    ~OWNED_BUFFER() { delete[] data; }
    // A copy would hold the same pointer and the array would be deleted twice.
    OWNED_BUFFER(const OWNED_BUFFER&) = delete;
    OWNED_BUFFER& operator=(const OWNED_BUFFER&) = delete;
    unsigned char* data;
};

// The block's bytes for a member that takes a pointer: null for no bytes.
unsigned char* block_data(std::vector<unsigned char>& block) {
    // data() of an empty vector may or may not be null, so the empty case is settled here. The
    // pointer is valid only while block lives and is not resized.
    return block.empty() ? nullptr : block.data();
}

// True for names ending in the suffix, such as get_bram_hash_and_size, and false for
// get_bram_chunks. get_nwfmt_data uses it to decide whether the size out-parameter means anything.
bool is_hash_and_size_function(const std::string& name) {
    const std::string suffix = "_hash_and_size";
    // The length is compared first because name.size() - suffix.size() is unsigned and would wrap
    // for a shorter name.
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ---- the results of the members that fail the same way ----------------------

OPERATION_RESULT text_result(std::string result) {
    // Must be computed before result is moved from. An empty text is the failure value, and it is
    // still listed as the result.
    const bool succeeded = !result.empty();
    return {succeeded, {{"result", std::move(result)}}};
}

OPERATION_RESULT number_result(std::uint32_t result) {
    return {result != NUMBER_FAILED, {{"result", result}}};
}

// The flag is both the result and the success mark, so a plain false answer is reported as not
// succeeded.
OPERATION_RESULT flag_result(bool result) { return {result, {{"result", result}}}; }

// A buffer and its size out-parameter; failed for a null buffer.
OPERATION_RESULT sized_buffer_result(const OWNED_BUFFER& result, std::uint32_t size) {
    // buffer_bytes copies the bytes, so the outputs remain valid after the caller's OWNED_BUFFER
    // has freed the array.
    return {result.data != nullptr,
            {{"result", buffer_bytes(result.data, size)}, {"size", size}}};
}

// Lists a null result and no size, width or depth, because those were not written.
OPERATION_RESULT failed_buffer_result() { return {false, {{"result", BUFFER()}}}; }

// ---- one function per operation: its options, then the call ------------------

using CALL = std::function<OPERATION_RESULT()>;

// Like the functions after it, this one runs before the command line is parsed: it registers the
// options and returns a closure that makes the call later.
CALL query_opn_enum(CLI::App& command) {
    auto opn_enum = std::make_shared<std::uint32_t>(0);
    add_number(&command, "--opn_enum", *opn_enum, "the enumeration value");
    // The closure captures the shared_ptr by value, which keeps the option's target alive after
    // this function returns. The number is read when the closure runs, by which time parsing has
    // filled it in.
    return [opn_enum] { return text_result(LYR_PYTHON_MGR::query_opn_enum(*opn_enum)); };
}

CALL query_opn_name(CLI::App& command) {
    auto opn_name = std::make_shared<std::string>();
    add_text(&command, "--opn_name", *opn_name, "the OPN name", true);
    return [opn_name] { return number_result(LYR_PYTHON_MGR::query_opn_name(*opn_name)); };
}

CALL get_username(CLI::App& command) {
    auto argument = std::make_shared<std::string>();
    add_text(&command, "--argument", *argument, "the text handed to the script (default empty)",
             false);
    return [argument] { return text_result(LYR_PYTHON_MGR::get_username(*argument)); };
}

CALL read_mif(CLI::App& command) {
    struct ARGS {
        std::string mif_file;
        bool continuous = false;
    };
    auto args = std::make_shared<ARGS>();
    add_text(&command, "--mif_file", args->mif_file, "the memory initialization file", true);
    command.add_flag("--continuous", args->continuous, "hand the script True (default False)");
    return [args] {
        std::uint32_t width = 0;
        std::uint32_t depth = 0;
        std::uint32_t size = 0;
        // The pointer goes straight into an owner, so it is released on both return paths below,
        // and also if copying the bytes throws.
        OWNED_BUFFER result(
            LYR_PYTHON_MGR::read_mif(args->mif_file, args->continuous, width, depth, size));
        // On success the buffer is there even for zero bytes, and only then
        // are the out-parameters written.
        if (!result.data) return failed_buffer_result();
        return OPERATION_RESULT{true,
                                {{"result", buffer_bytes(result.data, size)},
                                 {"width", width},
                                 {"depth", depth},
                                 {"size", size}}};
    };
}

CALL modify_bitstream(CLI::App& command) {
    struct ARGS {
        std::string data;
        std::string script;
        std::string function_name;
        std::vector<std::string> options;
    };
    auto args = std::make_shared<ARGS>();
    add_block(&command, "--data", args->data, "the bitstream");
    add_text(&command, "--script", args->script, "a default script name or a script file", true);
    add_text(&command, "--function_name", args->function_name, "the function to call", true);
    add_list(&command, "--option", args->options,
             "one text of sys.argv after the script path, repeatable");
    return [args] {
        // The input is read before the library is called, so an unreadable source ends in
        // INPUT_ERROR without any Python having run.
        std::vector<unsigned char> data = read_block(args->data);
        // Preset so that the test after the call can tell an empty result, which sets this to 0,
        // from a failure, which leaves it as it is.
        std::uint32_t out_size = UNTOUCHED_SIZE;
        OWNED_BUFFER result(LYR_PYTHON_MGR::modify_bitstream(block_data(data), block_size(data),
                                                             out_size, args->script,
                                                             args->function_name, args->options));
        // An empty bytearray also gives a null buffer, but writes out_size.
        if (!result.data && out_size == UNTOUCHED_SIZE) return failed_buffer_result();
        // A null pointer that gets this far stands for an empty bytearray; value_or turns the
        // missing buffer into a present, empty one so that it is not shown as null.
        const BUFFER bytes(buffer_bytes(result.data, out_size).value_or(""));
        return OPERATION_RESULT{true, {{"result", bytes}, {"out_size", out_size}}};
    };
}

CALL generate_compact_cert(CLI::App& command) {
    struct ARGS {
        std::uint32_t int_arg0 = 0;
        std::uint32_t int_arg1 = 0;
        std::string content;
        std::string vky;
        std::string pem;
    };
    auto args = std::make_shared<ARGS>();
    add_number(&command, "--int_arg0", args->int_arg0, "the first number");
    add_number(&command, "--int_arg1", args->int_arg1, "the second number");
    add_block(&command, "--content", args->content, "the content block (a multiple of 8 bytes)");
    add_text(&command, "--vky", args->vky, "a .vky key file (default none)", false);
    add_text(&command, "--pem", args->pem, "a .pem key file (default none)", false);
    return [args] {
        std::vector<unsigned char> content = read_block(args->content);
        std::uint32_t size = UNTOUCHED_SIZE;
        // Arguments are evaluated before the call is entered, so an oversized block throws from
        // block_size without reaching the library.
        OWNED_BUFFER result(LYR_PYTHON_MGR::generate_compact_cert(
            size, args->int_arg0, args->int_arg1, block_data(content), block_size(content),
            args->vky, args->pem));
        return sized_buffer_result(result, size);
    };
}

CALL sign_compact_ccert(CLI::App& command) {
    struct ARGS {
        std::string unsign_content;
        std::string vky;
        std::string pem;
    };
    auto args = std::make_shared<ARGS>();
    add_block(&command, "--unsign_content", args->unsign_content,
              "the unsigned content block (a multiple of 8 bytes)");
    add_text(&command, "--vky", args->vky, "a .vky key file (default none)", false);
    add_text(&command, "--pem", args->pem, "a .pem key file (default none)", false);
    return [args] {
        std::vector<unsigned char> content = read_block(args->unsign_content);
        std::uint32_t size = UNTOUCHED_SIZE;
        OWNED_BUFFER result(LYR_PYTHON_MGR::sign_compact_ccert(
            size, block_data(content), block_size(content), args->vky, args->pem));
        return sized_buffer_result(result, size);
    };
}

CALL verify_compact_cert_keychain(CLI::App& command) {
    struct ARGS {
        std::string content;
        // Stays unset when --script is not given; its presence, not its text, selects the overload
        // below.
        std::optional<std::string> script;
    };
    auto args = std::make_shared<ARGS>();
    add_block(&command, "--content", args->content, "the content block (a multiple of 8 bytes)");
    command
        .add_option("--script", args->script,
                    "a script below the common python directory (the 3-argument overload)")
        ->type_name("TEXT");
    return [args] {
        std::vector<unsigned char> content = read_block(args->content);
        // Computed once ahead of the choice, so the size limit is enforced for both overloads
        // before either is called.
        const std::uint32_t size = block_size(content);
        return flag_result(
            args->script
                ? LYR_PYTHON_MGR::verify_compact_cert_keychain(*args->script, block_data(content),
                                                               size)
                : LYR_PYTHON_MGR::verify_compact_cert_keychain(block_data(content), size));
    };
}

CALL get_vek_root_key(CLI::App& command) {
    struct ARGS {
        std::string vek_file;
        std::string key_argument;
    };
    auto args = std::make_shared<ARGS>();
    add_text(&command, "--vek_file", args->vek_file, "the VEK file", true);
    add_text(&command, "--key_argument", args->key_argument, "the second text (default empty)",
             false);
    return [args] {
        std::uint32_t size = UNTOUCHED_SIZE;
        OWNED_BUFFER result(
            LYR_PYTHON_MGR::get_vek_root_key(args->vek_file, size, args->key_argument));
        return sized_buffer_result(result, size);
    };
}

CALL generate_rim(CLI::App& command) {
    struct ARGS {
        std::string rbf_file;
        std::string family;
        std::uint32_t int_arg2 = 0;
        std::string output_file;
    };
    auto args = std::make_shared<ARGS>();
    add_text(&command, "--rbf_file", args->rbf_file, "the RBF file", true);
    add_text(&command, "--family", args->family, "the device family", true);
    add_number(&command, "--int_arg2", args->int_arg2, "the number");
    add_text(&command, "--output_file", args->output_file, "the manifest file to write", true);
    return [args] {
        // The manifest goes to output_file and the call returns only a flag, which is why this
        // operation's row has no --out.
        return flag_result(LYR_PYTHON_MGR::generate_rim(args->rbf_file, args->family,
                                                        args->int_arg2, args->output_file));
    };
}

CALL get_nwfmt_data(CLI::App& command) {
    struct ARGS {
        std::string script_file;
        std::string function_name;
        std::string str_arg0;
        std::vector<std::string> dict_arg1;
        std::vector<std::string> dict_arg2;
        std::string str_arg3;
        std::vector<std::string> dict_arg4;
        std::vector<std::string> dict_arg5;
    };
    auto args = std::make_shared<ARGS>();
    add_text(&command, "--script_file", args->script_file,
             "a .py/.pyc file of the nwfmt directory", true);
    add_text(&command, "--function_name", args->function_name,
             "get_bram_chunks, get_bram_hash_and_size, get_xcvr_chunks or get_xcvr_hash_and_size",
             true);
    add_text(&command, "--str_arg0", args->str_arg0, "text item 0 (default empty)", false);
    add_map(&command, "--dict_arg1", args->dict_arg1, "an entry of map item 1, repeatable");
    add_map(&command, "--dict_arg2", args->dict_arg2, "an entry of map item 2, repeatable");
    add_text(&command, "--str_arg3", args->str_arg3, "text item 3 (default empty)", false);
    add_map(&command, "--dict_arg4", args->dict_arg4, "an entry of map item 4, repeatable");
    add_map(&command, "--dict_arg5", args->dict_arg5, "an entry of map item 5, repeatable");
    return [args] {
        // All four maps are built before the call, so a key given twice stops the operation before
        // the library runs.
        const auto dict_arg1 = to_map("--dict_arg1", args->dict_arg1);
        const auto dict_arg2 = to_map("--dict_arg2", args->dict_arg2);
        const auto dict_arg4 = to_map("--dict_arg4", args->dict_arg4);
        const auto dict_arg5 = to_map("--dict_arg5", args->dict_arg5);
        std::uint32_t size = UNTOUCHED_SIZE;
        const std::vector<unsigned char> result = LYR_PYTHON_MGR().get_nwfmt_data(
            args->script_file, args->function_name, args->str_arg0, dict_arg1, dict_arg2,
            args->str_arg3, dict_arg4, dict_arg5, size);
        // The failure value is the empty vector; a hash-and-size function
        // that returned empty bytes still wrote size.
        const bool hash_and_size = is_hash_and_size_function(args->function_name);
        // For a chunks function an empty vector is a failure. For a hash-and-size function it is
        // one only if size is untouched: empty bytes with size set to 0 count as success.
        if (result.empty() && !(hash_and_size && size != UNTOUCHED_SIZE))
            return failed_buffer_result();
        const BUFFER bytes(std::string(result.begin(), result.end()));
        OPERATION_RESULT given{true, {{"result", bytes}}};
        // The size is listed only for the functions whose names mark it as part of their result.
        if (hash_and_size) given.outputs.push_back({"size", size});
        return given;
    };
}

CALL execute_mysql(CLI::App& command) {
    auto arguments = std::make_shared<std::vector<std::string>>();
    add_list(&command, "--argument", *arguments,
             "one text of sys.argv after the script path, repeatable");
    return [arguments] {
        // Starts as false, so a call that leaves it alone reports the script as not found.
        bool script_found = false;
        OPERATION_RESULT given =
            text_result(LYR_PYTHON_MGR::execute_mysql(*arguments, script_found));
        // Appended whether or not the call succeeded: on an empty text, the flag still shows
        // whether a script was found. It follows "result" to keep the return value first.
        given.outputs.push_back({"script_found", script_found});
        return given;
    };
}

CALL sync_p4file(CLI::App& command) {
    struct ARGS {
        std::string folder;
        std::string p4source;
    };
    auto args = std::make_shared<ARGS>();
    add_text(&command, "--folder", args->folder, "the folder", true);
    add_text(&command, "--p4source", args->p4source, "the p4 source", true);
    return [args] {
        return text_result(LYR_PYTHON_MGR::sync_p4file(args->folder, args->p4source));
    };
}

CALL run_python_file(CLI::App& command) {
    auto arguments = std::make_shared<std::vector<std::string>>();
    // A positional bound to a vector, so it takes a whole run of words; "--" is what stops CLI11
    // from reading "-c" as an option of its own.
    command
        .add_option("ARG", *arguments,
                    "the argument vector; put -- before it when an argument starts with -")
        ->type_name("TEXT");
    return [arguments] {
        std::vector<char const*> argv;
        // The pointers refer to the strings in *arguments, which the closure keeps alive and
        // leaves unchanged throughout the call.
        for (const std::string& argument : *arguments) argv.push_back(argument.c_str());
        // Ends the array with a null pointer as main's argv does. The count passed below leaves it
        // out: "-c" and "print(1)" give a count of 2 and an array of 3 pointers.
        argv.push_back(nullptr);
        return flag_result(
            LYR_PYTHON_MGR::run_python_file(static_cast<int>(arguments->size()), argv.data()));
    };
}

// ---- the operations ---------------------------------------------------------

enum class BYTE_RESULT { NO, YES };  // YES adds --out

// One line of the table that add_operations walks. A new operation needs a define function and a
// row here.
struct OPERATION_ROW {
    const char* name;
    const char* description;  // what the member calls
    // Called once per row during registration; the CALL it returns is kept in OPERATION::call.
    CALL (*define)(CLI::App& command);
    BYTE_RESULT byte_result;
};

// Each name becomes the subcommand typed in the shell, and the rows are registered in this order.
const OPERATION_ROW OPERATION_ROWS[] = {
    {"query_opn_enum",
     "lyr_python_common_function.query_opn_enum(opn_enum): the OPN name of an enumeration value",
     query_opn_enum, BYTE_RESULT::NO},
    {"query_opn_name",
     "lyr_python_common_function.query_opn_name(opn_name): the enumeration value of an OPN name",
     query_opn_name, BYTE_RESULT::NO},
    {"get_username", "lyr_python_common_function.get_username(argument)", get_username,
     BYTE_RESULT::NO},
    {"read_mif",
     "lyr_python_common_function.read_mif(mif_file, continuous): the bytes, width and depth of "
     "a memory initialization file",
     read_mif, BYTE_RESULT::YES},
    {"modify_bitstream",
     "function_name(bytearray) of script (a default script name or a .py/.pyc file), with the "
     "options after the script path in sys.argv",
     modify_bitstream, BYTE_RESULT::YES},
    {"generate_compact_cert",
     "ccert_signer.external_sign_function(int_arg0, int_arg1, hex, vky, pem) of the unshipped "
     "python directory",
     generate_compact_cert, BYTE_RESULT::YES},
    {"sign_compact_ccert",
     "mirel_sign.external_ccert_sign_function(hex) of the common python directory, with "
     "--vky=VKY --pem=PEM in sys.argv",
     sign_compact_ccert, BYTE_RESULT::YES},
    {"verify_compact_cert_keychain",
     "ccert_signer.external_verify_function(hex) of the unshipped python directory; with "
     "--script, SCRIPT.external_verify_ccert_function(hex) of the common python directory",
     verify_compact_cert_keychain, BYTE_RESULT::NO},
    {"get_vek_root_key",
     "lyr_python_common_function.get_vek_root_key(vek_file, key_argument, bytearray(32)): the "
     "32-byte root key",
     get_vek_root_key, BYTE_RESULT::YES},
    {"generate_rim",
     "rim_builder.external_make_rim_function(rbf_file, family, int_arg2, output_file)",
     generate_rim, BYTE_RESULT::NO},
    {"get_nwfmt_data",
     "function_name(str_arg0, dict_arg1, dict_arg2, str_arg3, dict_arg4, dict_arg5) of "
     "script_file in the nwfmt directory",
     get_nwfmt_data, BYTE_RESULT::YES},
    {"execute_mysql",
     "mysql() of the unshipped mysql directory, with the arguments after the script path in "
     "sys.argv",
     execute_mysql, BYTE_RESULT::NO},
    {"sync_p4file",
     "lyr_python_common_internal_function.sync_p4file(folder, p4source) of the unshipped python "
     "directory",
     sync_p4file, BYTE_RESULT::NO},
    {"run_python_file",
     "-c STATEMENT..., or a script with its arguments, as plain lyr-python runs them",
     run_python_file, BYTE_RESULT::NO},
};

}  // namespace

// Only registers; no library member is called here. Since CLI11 keeps references into the
// OPERATION objects, operations must stay alive until call has been parsed.
void add_operations(CLI::App& call, OPERATIONS& operations) {
    for (const OPERATION_ROW& row : OPERATION_ROWS) {
        // Each OPERATION has its own allocation, so its address stays put when the vector grows;
        // --out below is bound to operation.out and would dangle if the objects themselves moved.
        operations.push_back(std::make_unique<OPERATION>());
        OPERATION& operation = *operations.back();
        operation.command = call.add_subcommand(row.name, row.description);
        operation.command->group("Operations");
        operation.command->fallthrough();  // --json may come after the operation's options
        // The subcommand must exist before this step, because define adds its options to it.
        operation.call = row.define(*operation.command);
        // Operations without a byte result get no --out, so their out field keeps its default "-".
        if (row.byte_result == BYTE_RESULT::YES)
            operation.command
                ->add_option("--out", operation.out,
                             "where the result's bytes go (default -: standard output)")
                ->type_name("FILE|-");
    }
}

}  // namespace lyr_cli
