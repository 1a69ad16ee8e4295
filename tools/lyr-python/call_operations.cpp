// The operations of lyr-python --call: one subcommand per public member of
// LYR_PYTHON_MGR, an option per parameter (named as in lyr_python_mgr.h), and
// the call itself, made exactly as a native tool makes it. All of it comes
// from the operations' descriptions (operations/operation_list.h): a
// parameter's kind gives its option, and an out-parameter's kind says
// whether the member writes it always or only for a result, which is how a
// result that looks like the failure value is told from a failure.
#include "call_operations.h"

#include "lyr_python_mgr.h"
#include "operations/operation_list.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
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

// ---- the operations, from their descriptions -----------------------------------

using lyr_python::ARGS;
using lyr_python::KIND;
using lyr_python::OPERATION_ID;
using lyr_python::PARAMETER_INFO;

using CALL = std::function<OPERATION_RESULT()>;

// What the options of one operation's subcommand fill: a value of each of
// the member's parameters, and for blocks and maps the text of their option.
template <OPERATION_ID ID>
struct COMMAND_STATE {
    typename ARGS<ID>::VALUES values{};
    std::map<std::string, std::string> sources;                // a block's FILE|-
    std::map<std::string, std::vector<std::string>> entries;   // a map's KEY=VALUEs
    std::map<std::string, CLI::Option*> options;
};

// One option per parameter the command takes, in the signature's order.
// `optional` leaves every option out of the required ones (an overload's
// options beyond its first's).
template <OPERATION_ID ID>
void add_options(CLI::App& command, COMMAND_STATE<ID>& state, bool optional = false,
                 const std::map<std::string, CLI::Option*>* taken = nullptr) {
    auto held = lyr_python::held_of<ID>(state.values);
    held.each([&](auto tag, const PARAMETER_INFO& info, auto& value) {
        constexpr KIND kind = decltype(tag)::kind;
        if (taken && taken->count(info.option)) return;
        CLI::Option* option = nullptr;
        if constexpr (kind == KIND::TEXT || kind == KIND::SCRIPT || kind == KIND::FUNCTION)
            option = add_text(&command, info.option, value, info.help, !optional);
        else if constexpr (kind == KIND::OPTIONAL_TEXT || kind == KIND::BODY_TEXT)
            option = add_text(&command, info.option, value, info.help, false);
        else if constexpr (kind == KIND::NUMBER)
            option = add_number(&command, info.option, value, info.help);
        else if constexpr (kind == KIND::FLAG)
            option = command.add_flag(info.option, value, info.help);
        else if constexpr (kind == KIND::OPTIONS)
            option = add_list(&command, info.option, value, info.help);
        else if constexpr (kind == KIND::MAP)
            option = add_map(&command, info.option, state.entries[info.option], info.help);
        else if constexpr (lyr_python::is_block(kind))
            option = add_block(&command, info.option, state.sources[info.option], info.help);
        if (option) state.options[info.option] = option;
    });
}

// The values the options do not give: the blocks read, the maps made, the
// out-parameters preset. The blocks live in `blocks`.
template <OPERATION_ID ID>
void prepare_call(COMMAND_STATE<ID>& state, std::list<std::vector<unsigned char>>& blocks) {
    auto held = lyr_python::held_of<ID>(state.values);
    held.each([&](auto tag, const PARAMETER_INFO& info, auto& value) {
        constexpr KIND kind = decltype(tag)::kind;
        using VALUE = std::decay_t<decltype(value)>;
        if constexpr (kind == KIND::MAP) {
            value = to_map(info.option, state.entries[info.option]);
        } else if constexpr (lyr_python::is_block(kind)) {
            blocks.push_back(read_block(state.sources[info.option]));
            value = block_data(blocks.back());
        } else if constexpr (kind == KIND::SIZE) {
            value = block_size(blocks.back());
        } else if constexpr (lyr_python::is_out(kind)) {
            if constexpr (std::is_same_v<VALUE, std::uint32_t>)
                value = UNTOUCHED_SIZE;
            else
                value = false;
        }
    });
}

// The bytes of a returned buffer, a text, a number or a flag, and whether it
// is the member's failure value.
struct RETURNED {
    VALUE value;
    bool failure_value;
};
template <OPERATION_ID ID>
RETURNED returned(unsigned char* result, ARGS<ID>& args) {
    const OWNED_BUFFER owned(result);
    std::uint32_t size = 0;
    args.each([&](auto tag, const PARAMETER_INFO&, auto& value) {
        if constexpr (lyr_python::is_result_size(decltype(tag)::kind)) size = value;
    });
    return {buffer_bytes(result, size), result == nullptr};
}
template <OPERATION_ID ID>
RETURNED returned(const std::vector<unsigned char>& result, ARGS<ID>&) {
    return {BUFFER(std::string(result.begin(), result.end())), result.empty()};
}
template <OPERATION_ID ID>
RETURNED returned(std::string result, ARGS<ID>&) {
    const bool empty = result.empty();
    return {std::move(result), empty};
}
template <OPERATION_ID ID>
RETURNED returned(std::uint32_t result, ARGS<ID>&) {
    return {result, result == NUMBER_FAILED};
}
template <OPERATION_ID ID>
RETURNED returned(bool result, ARGS<ID>&) {
    return {result, !result};
}

// The call failed when the member returned its failure value and wrote no
// out-parameter that it writes only for a result (an empty bytearray can
// give a null buffer). The outputs: the result (no bytes for a failed
// call's buffer, all of them, perhaps none, for a successful one), then the
// out-parameters the member wrote, in the signature's order.
template <OPERATION_ID ID>
OPERATION_RESULT outcome(RETURNED result, ARGS<ID>& args) {
    bool written_for_a_result = false;
    std::vector<OUTPUT> outs;
    args.each([&](auto tag, const PARAMETER_INFO& info, auto& value) {
        constexpr KIND kind = decltype(tag)::kind;
        if constexpr (lyr_python::is_out(kind)) {
            if constexpr (lyr_python::written_on_success_only(kind)) {
                static_assert(std::is_same_v<std::decay_t<decltype(value)>, std::uint32_t>,
                              "only a number can show that it was left untouched");
                if (value == UNTOUCHED_SIZE) return;
                written_for_a_result = true;
            }
            outs.push_back({info.name, value});
        }
    });
    const bool succeeded = !result.failure_value || written_for_a_result;
    if (BUFFER* bytes = std::get_if<BUFFER>(&result.value))
        *bytes = succeeded ? BUFFER(bytes->value_or("")) : BUFFER();
    OPERATION_RESULT given{succeeded, {{"result", std::move(result.value)}}};
    given.outputs.insert(given.outputs.end(), outs.begin(), outs.end());
    return given;
}

template <OPERATION_ID ID, class MEMBER>
OPERATION_RESULT call_member(COMMAND_STATE<ID>& state, MEMBER member) {
    std::list<std::vector<unsigned char>> blocks;  // each stays where it is
    prepare_call(state, blocks);
    ARGS<ID> args = lyr_python::args_of<ID>(state.values);
    return outcome(returned<ID>(std::apply(member, state.values), args), args);
}

template <OPERATION_ID ID, class MEMBER>
CALL described_command(CLI::App& command, MEMBER member) {
    auto state = std::make_shared<COMMAND_STATE<ID>>();
    add_options(command, *state);
    return [state, member] { return call_member(*state, member); };
}

// Two overloads of one member under one subcommand: the options of the
// second beyond the first's are optional, and giving them all selects it.
template <OPERATION_ID FIRST, OPERATION_ID SECOND, class MEMBER>
CALL overloaded_command(CLI::App& command, MEMBER member) {
    auto first = std::make_shared<COMMAND_STATE<FIRST>>();
    auto second = std::make_shared<COMMAND_STATE<SECOND>>();
    add_options(command, *first);
    add_options(command, *second, true, &first->options);
    return [first, second, member] {
        for (const auto& option : second->options)
            if (option.second->count() == 0) return call_member(*first, member);
        second->sources.insert(first->sources.begin(), first->sources.end());
        second->entries.insert(first->entries.begin(), first->entries.end());
        return call_member(*second, member);
    };
}

CALL run_python_file(CLI::App& command) {
    auto arguments = std::make_shared<std::vector<std::string>>();
    command
        .add_option("ARG", *arguments,
                    "the argument vector; put -- before it when an argument starts with -")
        ->type_name("TEXT");
    return [arguments] {
        std::vector<char const*> argv;
        for (const std::string& argument : *arguments) argv.push_back(argument.c_str());
        argv.push_back(nullptr);
        const bool result = run_command_line(static_cast<int>(arguments->size()), argv.data());
        return OPERATION_RESULT{result, {{"result", result}}};
    };
}

struct OPERATION_ROW {
    const char* name;
    const char* description;  // what the member calls
    std::function<CALL(CLI::App& command)> define;
    bool byte_result;  // adds --out
};

template <class RESULT>
constexpr bool is_byte_result() {
    return std::is_same_v<RESULT, unsigned char*> ||
           std::is_same_v<RESULT, std::vector<unsigned char>>;
}

// An operation's subcommand; one without a summary is an overload that the
// row before it, of the same member, takes in.
template <OPERATION_ID ID, class MEMBER>
void add_row(std::vector<OPERATION_ROW>& rows, MEMBER member) {
    using THIS = ARGS<ID>;
    if constexpr (THIS::SUMMARY != nullptr) {
        rows.push_back({THIS::NAME, THIS::SUMMARY,
                        [member](CLI::App& command) {
                            return described_command<ID>(command, member);
                        },
                        is_byte_result<typename THIS::RESULT>()});
    } else {
        constexpr OPERATION_ID FIRST = static_cast<OPERATION_ID>(static_cast<std::size_t>(ID) - 1);
        rows.back().define = [member](CLI::App& command) {
            return overloaded_command<FIRST, ID>(command, member);
        };
    }
}

std::vector<OPERATION_ROW> operation_rows() {
    std::vector<OPERATION_ROW> rows;
#define LYR_COMMAND_ROW(id, result, member, texts, summary) \
    add_row<OPERATION_ID::id>(rows, [](auto&... value) { return LYR_PYTHON_MGR().member(value...); });
    LYR_OPERATIONS(LYR_COMMAND_ROW)
#undef LYR_COMMAND_ROW
    rows.push_back({"run_python_file",
                    "-c STATEMENT..., or a script with its arguments, as plain lyr-python runs "
                    "them",
                    run_python_file, false});
    return rows;
}

}  // namespace

bool run_command_line(int argc, char const** argv) {
    return LYR_PYTHON_MGR::run_python_file(argc, argv);
}

void add_operations(CLI::App& call, OPERATIONS& operations) {
    for (const OPERATION_ROW& row : operation_rows()) {
        operations.push_back(std::make_unique<OPERATION>());
        OPERATION& operation = *operations.back();
        operation.command = call.add_subcommand(row.name, row.description);
        operation.command->group("Operations");
        operation.command->fallthrough();  // --json may come after the operation's options
        operation.call = row.define(*operation.command);
        if (row.byte_result)
            operation.command
                ->add_option("--out", operation.out,
                             "where the result's bytes go (default -: standard output)")
                ->type_name("FILE|-");
    }
}

}  // namespace lyr_cli
