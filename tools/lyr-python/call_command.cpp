// lyr-python --call [--json] OPERATION [OPTION...]: the command line, the
// call and what it prints.
#include "call_command.h"
#include "call_operations.h"
#include "command_output.h"

#include "host/lyr_common.h"
#include "host/ozk_msg.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <variant>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
// The Windows runtime spells these calls with a leading underscore. The macros let
// STDOUT_TO_STDERR be written once for both platforms.
#define LYR_DUP _dup
#define LYR_DUP2 _dup2
#define LYR_CLOSE _close
#else
#include <unistd.h>
#define LYR_DUP dup
#define LYR_DUP2 dup2
#define LYR_CLOSE close
#endif

namespace lyr_cli {

namespace {

using JSON = nlohmann::ordered_json;

const char* const CALL_DESCRIPTION =
    "Calls one member of LYR_PYTHON_MGR exactly as a native tool calls it: the same script,\n"
    "the same argument vector, the same messages.";

// The output rules and exit statuses promised here are carried out by print_json, print_plain and
// run_call_command, so a change there needs a change in this text and in OPERATION_FOOTER.
const char* const CALL_FOOTER =
    "Options are named after the member's parameters in lyr_python_mgr.h. Byte blocks are\n"
    "read from FILE, or from standard input for -. Numbers are 0 to 4294967295, 0x..., or\n"
    "-2147483648 to -1 for the same 32 bits. A value may start with -: --option --vky=k.vky\n"
    "or --option=--vky=k.vky. An empty value is written --name \"\" (not --name=).\n"
    "\n"
    "Output: a byte result goes to --out FILE, or to standard output; every other value is\n"
    "printed as a line NAME: VALUE on standard output (on standard error when the bytes take\n"
    "standard output). --json prints one JSON object instead: operation, status (ok, failed,\n"
    "internal_error), outputs (bytes as lowercase hex), messages (the posted messages as\n"
    "{id, text}, not printed) and internal_error. What the script itself prints goes to\n"
    "standard error.\n"
    "\n"
    "Exit status: 0 the call succeeded, 1 it returned its failure value (a null buffer, an\n"
    "empty text, 4294967295, false), 2 usage error, 70 internal error.\n"
    "\n"
    "lyr-python --call OPERATION --help lists the options of one operation.";

const char* const OPERATION_FOOTER =
    "Byte blocks are read from FILE, or from standard input for -. A value may start\n"
    "with -: --option --vky=k.vky. Values are printed as NAME: VALUE lines, a byte\n"
    "result goes to --out FILE or standard output; --json prints one JSON object.\n"
    "Exit status: 0 succeeded, 1 failure value, 2 usage error, 70 internal error.";

// "--name TYPE", "[--name TYPE]", "[--name TYPE]..." and "[--name]" for each
// option of `command`, in their order.
std::vector<std::string> synopsis(const CLI::App* command) {
    std::vector<std::string> items;
    for (const CLI::Option* option : command->get_options()) {
        if (option == command->get_help_ptr()) continue;
        // Positionals are dealt with before the long name is read, because one without any long
        // name would make front() below read from an empty list. The leading -- shows how values
        // that start with a dash can be passed.
        if (option->get_positional()) {
            items.push_back("[--] [" + option->get_name() + "...]");
            continue;
        }
        std::string item = "--" + option->get_lnames().front();
        // A flag takes no value and has a type size of zero, so it is shown by its name alone.
        if (option->get_type_size() != 0 && !option->get_type_name().empty())
            item += " " + option->get_type_name();
        if (option->get_required())
            items.push_back(item);
        else if (option->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll)
            items.push_back("[" + item + "]...");
        else
            items.push_back("[" + item + "]");
    }
    return items;
}

// `items` joined by blanks into lines of at most WIDTH characters: the first
// line indented by `indent`, the others by `indent` + `hang`.
constexpr std::size_t WIDTH = 80;
std::string wrap(const std::vector<std::string>& items, std::size_t indent, std::size_t hang) {
    std::string out;
    std::string line;
    for (const std::string& item : items) {
        // out is still empty while the first line is being filled, so that line gets the plain
        // indent and later ones the hang as well.
        const std::size_t margin = indent + (out.empty() ? 0 : hang);
        // The 1 is the blank before the item. With a margin of 2 and 60 characters collected, an
        // item of 17 makes exactly 80 and stays, while one of 18 makes 81 and starts a new line.
        // An item too long for any line is kept whole, and the test for an empty line prevents a
        // blank line before it.
        if (!line.empty() && margin + line.size() + 1 + item.size() > WIDTH) {
            out += std::string(margin, ' ') + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + item;
    }
    // The loop writes a line only when the next item does not fit, so the last one is still
    // pending here. No items at all give an empty text.
    if (!line.empty()) out += std::string(indent + (out.empty() ? 0 : hang), ' ') + line + "\n";
    return out;
}

std::vector<std::string> words(const std::string& text) {
    // Extraction splits at any white space, so line breaks in a description disappear and wrap can
    // set its own.
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// Lists each operation with its whole synopsis, then what it calls.
class CALL_FORMATTER : public CLI::Formatter {
public:
    std::string make_subcommand(const CLI::App* command) const override {
        std::vector<std::string> items = synopsis(command);
        // The name becomes the first item, so it shares the first line with the options and counts
        // towards the width.
        items.insert(items.begin(), command->get_name());
        // The description's indent of 6 equals the 2 + 4 of the synopsis's continuation lines, so
        // both line up.
        return wrap(items, 2, 4) + wrap(words(command->get_description()), 6, 0);
    }
    // An operation is required; CLI11 marks it optional because the check
    // is made after parsing.
    std::string make_usage(const CLI::App* app, std::string name) const override {
        std::string usage = CLI::Formatter::make_usage(app, std::move(name));
        const std::size_t optional = usage.find("[OPERATION]");
        // 11 is the length of "[OPERATION]" with its brackets. The word itself comes from the
        // label that run_call_command sets; if the text is not found, the usage line stays as it
        // is.
        if (optional != std::string::npos) usage.replace(optional, 11, "OPERATION");
        return usage;
    }
};

// Standard output carries only the call's results: while the call runs,
// file descriptor 1 (the script's print() included) goes to standard error.
class STDOUT_TO_STDERR {
public:
    STDOUT_TO_STDERR() {
        // Text buffered before the switch belongs to the real standard output, so it has to leave
        // both the C++ and the C buffers before descriptor 1 changes.
        std::cout.flush();
        std::fflush(stdout);
        // The duplicate is the way back to the real standard output. If it cannot be made, for
        // instance because descriptor 1 is closed, nothing is redirected and the destructor
        // restores nothing.
        saved_ = LYR_DUP(1);
        if (saved_ >= 0) LYR_DUP2(2, 1);
    }
    ~STDOUT_TO_STDERR() {
        // Whatever the call left in the buffers must still go to standard error. Flushed after the
        // restore, it would end up among the results.
        std::cout.flush();
        std::fflush(stdout);
        if (saved_ < 0) return;
        LYR_DUP2(saved_, 1);
        LYR_CLOSE(saved_);
    }
    STDOUT_TO_STDERR(const STDOUT_TO_STDERR&) = delete;
    STDOUT_TO_STDERR& operator=(const STDOUT_TO_STDERR&) = delete;

private:
    int saved_ = -1;
};

std::string to_hex(const std::string& bytes) {
    return LYR_COMMON::convert_byte_array_to_standard_hex_string(
        reinterpret_cast<const unsigned char*>(bytes.data()),
        static_cast<std::uint32_t>(bytes.size()), false, false);
}

// The call's byte result, if its operation has one.
const BUFFER* byte_result(const OPERATION_RESULT& result) {
    // The pointer is non-null whenever the operation has a byte output, even if the buffer in it
    // is null because the call failed. Callers therefore test both the pointer and what it points
    // to. It points into result and is valid as long as result is.
    for (const OUTPUT& output : result.outputs)
        if (const BUFFER* bytes = std::get_if<BUFFER>(&output.value)) return bytes;
    return nullptr;
}

bool write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing first pushes out the buffered bytes, so a full disk shows in the stream's state
    // before it is tested. A file that could not be opened also ends up as false here.
    out.close();
    return static_cast<bool>(out);
}

// Joins several lambdas into one object, and the using declaration makes all their call operators
// compete in a single overload set, so std::visit picks the one for the alternative held.
template <class... VISITORS>
struct OVERLOADED : VISITORS... {
    using VISITORS::operator()...;
};
template <class... VISITORS>
OVERLOADED(VISITORS...) -> OVERLOADED<VISITORS...>;

// A null buffer becomes JSON null and an empty one the empty string, so failure and a zero-length
// result stay distinguishable. A new alternative of VALUE needs its own lambda here and in
// line_value.
JSON json_value(const VALUE& value) {
    return std::visit(
        OVERLOADED{[](const BUFFER& bytes) { return bytes ? JSON(to_hex(*bytes)) : JSON(nullptr); },
                   [](const std::string& text) { return JSON(text); },
                   [](std::uint32_t number) { return JSON(number); },
                   [](bool flag) { return JSON(flag); }},
        value);
}

// A NAME: VALUE line's value; a buffer has none, its bytes go elsewhere.
std::string line_value(const VALUE& value) {
    return std::visit(OVERLOADED{[](const BUFFER&) { return std::string(); },
                                 [](const std::string& text) { return text; },
                                 [](std::uint32_t number) { return std::to_string(number); },
                                 [](bool flag) { return std::string(flag ? "true" : "false"); }},
                      value);
}

const char* const PROGRAM = "lyr-python --call";

int usage_error(const std::string& text) {
    std::cerr << PROGRAM << ": " << text << "\n"
              << "Run lyr-python --call --help for the operations and their options.\n";
    return EXIT_USAGE;
}

int status_of(const OPERATION_RESULT& result) { return result.succeeded ? 0 : EXIT_FAILED; }

int print_json(const std::string& name, const OPERATION& operation, const OPERATION_RESULT& result,
               const std::optional<std::string>& internal_error,
               const std::vector<MSG_RECORD>& messages) {
    JSON document;
    document["operation"] = name;
    document["status"] = internal_error ? "internal_error" : result.succeeded ? "ok" : "failed";
    JSON outputs = JSON::object();
    if (!internal_error)
        for (const OUTPUT& output : result.outputs) outputs[output.name] = json_value(output.value);
    document["outputs"] = std::move(outputs);
    JSON posted = JSON::array();
    for (const MSG_RECORD& message : messages)
        posted.push_back(
            {{"id", message.has_id ? JSON(message.id) : JSON(nullptr)}, {"text", message.text}});
    document["messages"] = std::move(posted);
    if (internal_error) document["internal_error"] = *internal_error;

    const BUFFER* bytes = internal_error ? nullptr : byte_result(result);
    if (bytes && *bytes && operation.out != "-" && !write_file(operation.out, **bytes)) {
        std::cerr << PROGRAM << ": cannot write " << operation.out << "\n";
        return EXIT_FAILED;
    }
    const int status = internal_error ? EXIT_INTERNAL_ERROR : status_of(result);
    // Texts from scripts need not be UTF-8; JSON text must be.
    const std::string text = document.dump(2, ' ', false, JSON::error_handler_t::replace) + "\n";
    return status_after_output(status, write_standard_output(text, PROGRAM));
}

int print_plain(const OPERATION& operation, const OPERATION_RESULT& result,
                const std::optional<std::string>& internal_error) {
    if (internal_error) {
        std::cerr << "Internal Error: " << *internal_error << std::endl;
        return EXIT_INTERNAL_ERROR;
    }
    const BUFFER* bytes = byte_result(result);
    // This depends on where bytes would go, not on whether there are some. A failed call with
    // --out - therefore still sends its value lines to standard error, and a reader of the byte
    // stream sees no text.
    const bool bytes_to_stdout = bytes && operation.out == "-";
    if (bytes && *bytes) {
        if (bytes_to_stdout) {
#if defined(_WIN32)
            // In text mode the Windows runtime would turn each line feed byte of the result into
            // two bytes.
            _setmode(_fileno(stdout), _O_BINARY);
#endif
            // The bytes are written before the value lines are built, so a failed write ends the
            // command without printing them.
            if (!write_standard_output(**bytes, PROGRAM)) return EXIT_FAILED;
        } else if (!write_file(operation.out, **bytes)) {
            std::cerr << PROGRAM << ": cannot write " << operation.out << std::endl;
            return EXIT_FAILED;
        }
    }
    std::string lines;
    for (const OUTPUT& output : result.outputs)
        if (!std::holds_alternative<BUFFER>(output.value))
            lines += output.name + ": " + line_value(output.value) + "\n";
    if (bytes_to_stdout) {
        std::cerr << lines << std::flush;
        return status_of(result);
    }
    return status_after_output(status_of(result), write_standard_output(lines, PROGRAM));
}

}  // namespace

int run_call_command(int argc, char** argv) {
    CLI::App call(CALL_DESCRIPTION, "lyr-python --call");
    auto formatter = std::make_shared<CALL_FORMATTER>();
    formatter->label("SUBCOMMAND", "OPERATION");
    formatter->column_width(36);
    call.formatter(formatter);
    call.set_help_flag("--help", "print this help and exit");
    call.footer(CALL_FOOTER);
    call.require_subcommand(0, 1);
    bool json = false;
    call.add_flag("--json", json, "print one JSON object: status, values and posted messages");
    call.fallthrough();

    OPERATIONS operations;
    add_operations(call, operations);
    for (const auto& operation : operations) operation->command->footer(OPERATION_FOOTER);

    try {
        call.parse(argc, argv);  // argv[0], "--call", stands for the program name
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() != 0) return usage_error(error.what());
        std::ostringstream help;
        const int status = call.exit(error, help);
        return status_after_output(status, write_standard_output(help.str(), PROGRAM));
    }

    OPERATION* selected = nullptr;
    for (const auto& operation : operations)
        if (operation->command->parsed()) selected = operation.get();
    if (!selected) return usage_error("an OPERATION is required");

    // Under --json every posted message is kept for the JSON object
    // instead of being printed.
    MSG_RECORDING_REPORT report;
    OPERATION_RESULT result;
    std::optional<std::string> internal_error;
    std::optional<std::string> input_error;
    {
        std::optional<MSG_ACTIVE_REPORT_SCOPE> installed;
        if (json) installed.emplace(&report);
        STDOUT_TO_STDERR aside;
        try {
            result = selected->call();
        } catch (const INPUT_ERROR& error) {
            input_error = error.what();
        } catch (const std::exception& error) {
            internal_error = error.what();
        }
    }
    if (input_error) {
        std::cerr << PROGRAM << ": " << *input_error << std::endl;
        return EXIT_USAGE;
    }
    const std::string name = selected->command->get_name();
    return json ? print_json(name, *selected, result, internal_error, report.records())
                : print_plain(*selected, result, internal_error);
}

}  // namespace lyr_cli
