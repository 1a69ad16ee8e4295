// lyr-python --call run as a subprocess on a programmer tree of fixture
// scripts: every operation once, the JSON object, exit statuses, byte blocks
// from files and standard input, --out, and the operation listing.
#include "programmer_tree.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace lyr_test;
using nlohmann::json;

namespace {

using CALL_RESULT = PROCESS_RESULT;

// Runs the built `lyr-python --call ARGS...` with `input` on its standard
// input.
CALL_RESULT run_call(std::vector<std::string> args, const std::string& input = "") {
    // args is a copy, so the caller's list stays without --call and can be passed to describe()
    // afterwards. A --json at the front of the list ends up right after --call.
    args.insert(args.begin(), "--call");
    return run_lyr_python(args, input);
}

// The brackets show where each argument ends: an empty one prints as [] and "two words" as a
// single item.
std::string describe(const std::vector<std::string>& args) {
    std::string text = "lyr-python --call";
    for (const std::string& arg : args) text += " [" + arg + "]";
    return text;
}

// Bytes are appended one at a time because a range starting at 0 cannot come from a plain C
// string, which would end at the first byte. byte_range(0, 8) holds the values 0 to 7.
std::string byte_range(int first, int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i) bytes += static_cast<char>(first + i);
    return bytes;
}

// Its length of 8 meets the multiple-of-8 rule for certificate content, and its leading zero byte
// exposes handling that stops at a terminator.
const std::string BLOCK8 = byte_range(0, 8);  // hex 0001020304050607

// One script per operation family, each answering with what it was given.
class CallCommand : public ::testing::Test {
protected:
    // The tree member is constructed before this body runs, although it is declared further down,
    // so its directories, environment variables and current directory are ready here. The
    // subprocess inherits them and finds these scripts through them.
    CallCommand() {
        tree.common_function(std::string(R"PY(
def query_opn_enum(opn_enum):
    return "OPN%d" % opn_enum
def query_opn_name(opn_name):
    if opn_name == "raise":
        raise ValueError(opn_name)
    return len(opn_name)
def get_username(argument):
    if argument == "latin-1":
        return "caf\xe9".encode("latin-1")
    return b"user-" + argument.encode()
def read_mif(mif_file, continuous):
    return [bytearray(b"\x01\x00\xff"), 16, 2 if continuous else 3]
def get_vek_root_key(vek_file, key_argument, key):
    key[:] = bytes(range(32))
    return True
)PY"));
        // The sign function gets the block as upper-case hex text, so blank8.bin arrives starting
        // with "FF" and takes the failing branch. The verify function returns False, yet the test
        // expects true from the operation: what counts is that it did not raise.
        tree.script(tree.common() / "python/mirel_sign.py", std::string(REASONS_PY) + R"PY(
import sys
def external_ccert_sign_function(hex_text):
    if hex_text.startswith("FF"):
        send_reasons("unsigned block is blank", "no key given")
        raise ValueError("blank block")
    return bytearray.fromhex(hex_text) + " ".join(sys.argv[1:]).encode()
def external_verify_ccert_function(hex_text):
    return False
)PY");
        // external_sign_function echoes its arguments in a fixed layout, with brackets so that an
        // empty vky or pem stays visible. external_verify_function accepts just the hex of BLOCK8
        // and returns None, which counts as success.
        tree.script(tree.unshipped() / "python/ccert_signer.pyc", R"PY(
def external_sign_function(int_arg0, int_arg1, hex_text, vky, pem):
    return bytearray(("%d %d %s [%s] [%s]" % (int_arg0, int_arg1, hex_text, vky, pem)).encode())
def external_verify_function(hex_text):
    if hex_text != "0001020304050607":
        raise ValueError("bad key chain")
    return None
)PY");
        // This function also returns None; its effect is the file it writes, which the test reads
        // back to check the argument order.
        tree.script(tree.common() / "python/rim_builder.pyc", R"PY(
def external_make_rim_function(rbf_file, family, int_arg2, output_file):
    with open(output_file, "w") as out:
        out.write("%s %s %d" % (rbf_file, family, int_arg2))
)PY");
        // The nwfmt directory follows the common directory with no separator.
        tree.script(tree.common().string() + "nwfmt/nw.py", R"PY(
def get_bram_chunks(str_arg0, dict_arg1, dict_arg2, str_arg3, dict_arg4, dict_arg5):
    text = repr((str_arg0, dict_arg1, dict_arg2, str_arg3, dict_arg4, dict_arg5))
    return [bytearray(text[:5].encode()), bytearray(), bytearray(text[5:].encode())]
def get_xcvr_hash_and_size(*args):
    return [bytearray(b"\x00\x01"), -1]
def get_bram_hash_and_size(*args):
    return [bytearray(), 7]
)PY");
        tree.script(tree.unshipped() / "mysql/mysql.pyc",
                    "import sys\ndef mysql():\n    return ' '.join(sys.argv[1:])\n");
        tree.script(tree.unshipped() / "python/lyr_python_common_internal_function.pyc",
                    "def sync_p4file(folder, p4source):\n    return folder + '<-' + p4source\n");
        // A relative path is taken below ROOT, so this is tool.py in the subprocess's current
        // directory. reverse adds "|" and the options after the reversed bytes, so one result
        // shows both the data and the arguments.
        tree.script("work/tool.py", R"PY(
import sys
def reverse(data):
    return bytearray(reversed(data)) + ("|" + " ".join(sys.argv[1:])).encode()
def empty(data):
    return bytearray()
def fail(data):
    raise ValueError("cannot modify")
)PY");
        tree.write("work/block8.bin", BLOCK8);
        // 12 % 8 is 4, so this block breaks the size rule for certificate content and leads to the
        // internal error.
        tree.write("work/block12.bin", byte_range(0, 12));
        // Eight 0xff bytes pass the size rule, so a failure with this file comes from the scripts
        // and not from the argument check.
        tree.write("work/blank8.bin", std::string(8, '\xff'));
    }

    ProgrammerTree tree;
};

TEST_F(CallCommand, EachOperationPrintsWhatItsMemberReturned) {
    // The last two members have defaults so that cases without --out can leave them off.
    struct CASE {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        std::string out_file = {};  // written by the call, relative to work/
        std::string out_file_bytes = {};
    };
    // The Python repr of the six arguments get_bram_chunks receives. "x=1=2" splits at its first
    // equals sign, "z=" gives an empty value, and dictionaries not mentioned arrive as {}. k comes
    // before x although x is given first on the command line. The script returns this text in
    // three chunks, the middle one empty, and the output must be their plain concatenation.
    const std::string nwfmt_repr = "('a', {'k': 'v', 'x': '1=2'}, {}, 'b', {}, {'z': ''})";
    // The sizes follow from the scripts: reverse gives 8 bytes, "|" and 21 characters of options,
    // so 30; signing gives 8 + 13 = 21. Numbers cross a 32-bit boundary in both directions:
    // 4294967295 reaches query_opn_enum as -1, and the script's size of -1 prints as 4294967295.
    // Strings with zero bytes carry an explicit length, since they would otherwise end at the
    // first zero.
    const CASE cases[] = {
        {{"query_opn_enum", "--opn_enum", "4294967295"}, "result: OPN-1\n", ""},
        {{"query_opn_name", "--opn_name", "ABCD"}, "result: 4\n", ""},
        {{"get_username", "--argument", "me"}, "result: user-me\n", ""},
        // A byte result on standard output moves the other values to standard error.
        {{"read_mif", "--mif_file", "m.mif"},
         std::string("\x01\x00\xff", 3),
         "width: 16\ndepth: 3\nsize: 3\n"},
        {{"read_mif", "--mif_file", "m.mif", "--continuous", "--out", "mif.bin"},
         "width: 16\ndepth: 2\nsize: 3\n",
         "",
         "mif.bin",
         std::string("\x01\x00\xff", 3)},
        {{"modify_bitstream", "--data", "block8.bin", "--script", "tool.py", "--function_name",
          "reverse", "--option=--vky=k.vky", "--option", "two words"},
         std::string("\x07\x06\x05\x04\x03\x02\x01\x00", 8) + "|--vky=k.vky two words",
         "out_size: 30\n"},
        {{"generate_compact_cert", "--int_arg0", "-1", "--int_arg1", "0x10", "--content",
          "block8.bin", "--out", "cert.bin"},
         "size: 28\n",
         "",
         "cert.bin",
         "-1 16 0001020304050607 [] []"},
        {{"sign_compact_ccert", "--unsign_content", "block8.bin"},
         BLOCK8 + "--vky= --pem=",
         "size: 21\n"},
        {{"verify_compact_cert_keychain", "--content", "block8.bin"}, "result: true\n", ""},
        {{"verify_compact_cert_keychain", "--script", "mirel_sign.py", "--content", "block8.bin"},
         "result: true\n",
         ""},
        {{"get_vek_root_key", "--vek_file", "k.vek", "--out", "key.bin"},
         "size: 32\n",
         "",
         "key.bin",
         byte_range(0, 32)},
        {{"generate_rim", "--rbf_file", "top.rbf", "--family", "fam", "--int_arg2", "2147483647",
          "--output_file", "rim.out"},
         "result: true\n",
         "",
         "rim.out",
         "top.rbf fam 2147483647"},
        {{"get_nwfmt_data", "--script_file", "nw.py", "--function_name", "get_bram_chunks",
          "--str_arg0", "a", "--dict_arg1", "x=1=2", "--dict_arg1", "k=v", "--str_arg3", "b",
          "--dict_arg5", "z="},
         nwfmt_repr,
         ""},
        {{"get_nwfmt_data", "--script_file", "nw.py", "--function_name", "get_xcvr_hash_and_size"},
         std::string("\x00\x01", 2),
         "size: 4294967295\n"},
        // A value that starts with - follows its option, or is joined to it by =.
        {{"execute_mysql", "--argument=--host=db", "--argument", "-q", "--argument", "--"},
         "result: --host=db -q --\nscript_found: true\n",
         ""},
        {{"sync_p4file", "--folder", "f", "--p4source", "//depot/x"}, "result: f<-//depot/x\n", ""},
        // What a script prints goes to standard error: standard output is the call's.
        {{"run_python_file", "--", "-c", "print('from the script')"},
         "result: true\n",
         "from the script\n"},
    };
    for (const CASE& c : cases) {
        const CALL_RESULT result = run_call(c.args);
        // Standard error is added to the message because it usually names the reason when the
        // status is wrong.
        EXPECT_EQ(result.status, 0) << describe(c.args) << "\n" << result.err;
        EXPECT_EQ(result.out, c.out) << describe(c.args);
        EXPECT_EQ(result.err, c.err) << describe(c.args);
        // The file is looked up below work/, the directory in which the subprocess resolved --out.
        if (!c.out_file.empty()) {
            EXPECT_EQ(read_text(tree.work() / c.out_file), c.out_file_bytes) << describe(c.args);
        }
    }
}

// The four statuses are 0 for success, 1 for an operation that failed, 2 for a command line that
// cannot be used and 70 for an internal error raised by the library.
TEST_F(CallCommand, ExitStatusTellsSuccessFailureInternalAndUsageErrors) {
    struct CASE {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;  // exact, or for status 2 the start of the text
    };
    // The refused numbers lie one step outside the 32-bit limits: 4294967296 is above the largest
    // unsigned value and -2147483649 below the smallest signed one. --out is refused for
    // query_opn_enum, which returns no bytes. A repeated dictionary key is an error, not an
    // overwrite, while repeating the option with different keys is allowed.
    const CASE cases[] = {
        {{"query_opn_name", "--opn_name", "raise"},
         1,
         "result: 4294967295\n",
         "Error (20351): Fail to execute function query_opn_name in file "
         "lyr_python_common_function\n"},
        // A failed modify_bitstream leaves out_size untouched: no bytes, no out_size.
        {{"modify_bitstream", "--data", "block8.bin", "--script", "tool.py", "--function_name",
          "fail"},
         1,
         "",
         "Error (20351): Fail to execute function fail in file tool\n"},
        // An empty bytearray is a null buffer too, but a successful call.
        {{"modify_bitstream", "--data", "block8.bin", "--script", "tool.py", "--function_name",
          "empty"},
         0,
         "",
         "out_size: 0\n"},
        {{"verify_compact_cert_keychain", "--content", "blank8.bin"},
         1,
         "result: false\n",
         "Error (20351): Fail to execute function external_verify_function in file ccert_signer\n"},
        {{"get_nwfmt_data", "--script_file", "nw.py", "--function_name", "get_bram_hash_and_size"},
         0,
         "",
         "size: 7\n"},
        {{"generate_compact_cert", "--int_arg0", "1", "--int_arg1", "2", "--content",
          "block12.bin"},
         70,
         "",
         "Internal Error: content != NULL && content_size > 0 && (content_size % 8) == 0\n"},
        {{"sync_p4file", "--folder", "", "--p4source", "x"},
         70,
         "",
         "Internal Error: folder must be specified\n"},
        {{}, 2, "", "lyr-python --call: "},
        {{"frobnicate"}, 2, "", "lyr-python --call: "},
        {{"query_opn_enum"}, 2, "", "lyr-python --call: "},
        {{"query_opn_enum", "--opn_enum", "4294967296"}, 2, "", "lyr-python --call: "},
        {{"query_opn_enum", "--opn_enum", "-2147483649"}, 2, "", "lyr-python --call: "},
        {{"query_opn_enum", "--opn_enum", "7", "--out", "x.bin"}, 2, "", "lyr-python --call: "},
        {{"modify_bitstream", "--data", "absent.bin", "--script", "tool.py", "--function_name",
          "reverse"},
         2,
         "",
         "lyr-python --call: "},
        {{"modify_bitstream", "--data", "block8.bin", "--script", "tool.py", "--function_name",
          "reverse", "--option"},
         2,
         "",
         "lyr-python --call: "},
        {{"get_nwfmt_data", "--script_file", "nw.py", "--function_name", "get_bram_chunks",
          "--dict_arg2", "no-equals-sign"},
         2,
         "",
         "lyr-python --call: "},
        {{"get_nwfmt_data", "--script_file", "nw.py", "--function_name", "get_bram_chunks",
          "--dict_arg2", "k=1", "--dict_arg2", "k=2"},
         2,
         "",
         "lyr-python --call: --dict_arg2: key k given twice\n"},
    };
    for (const CASE& c : cases) {
        const CALL_RESULT result = run_call(c.args);
        EXPECT_EQ(result.status, c.status) << describe(c.args) << "\n" << result.err;
        EXPECT_EQ(result.out, c.out) << describe(c.args);
        // rfind with position 0 can match only at the very start, so this is a prefix test. Usage
        // texts are compared this way so that most cases need not fix the full wording; the
        // internal and failure texts are compared whole.
        if (c.status == 2)
            EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << describe(c.args) << "\n" << result.err;
        else
            EXPECT_EQ(result.err, c.err) << describe(c.args);
    }
}

TEST_F(CallCommand, JsonHoldsTheOutputsAsHex) {
    const CALL_RESULT result =
        run_call({"--json", "sign_compact_ccert", "--unsign_content", "block8.bin"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const json document = json::parse(result.out);
    // Comparing the whole document also rules out extra members, so a successful call must have no
    // internal_error. messages is present even when empty. The 21 result bytes appear as 42 hex
    // digits.
    EXPECT_EQ(document,
              json({{"operation", "sign_compact_ccert"},
                    {"status", "ok"},
                    {"outputs", {{"result", hex(BLOCK8 + "--vky= --pem=")}, {"size", 21}}},
                    {"messages", json::array()}}))
        << result.out;
}

TEST_F(CallCommand, JsonGivesEachOutputItsType) {
    struct CASE {
        std::vector<std::string> args;
        std::string status;
        json outputs;
    };
    // Types matter here: 4 is a number and not the string "4", and true is a boolean. The two
    // modify_bitstream cases show what plain output cannot: "" is an empty success, null a
    // failure, and the failure has no out_size at all.
    const CASE cases[] = {
        {{"execute_mysql", "--argument", "a"}, "ok", {{"result", "a"}, {"script_found", true}}},
        {{"query_opn_name", "--opn_name", "ABCD"}, "ok", {{"result", 4}}},
        {{"query_opn_name", "--opn_name", "raise"}, "failed", {{"result", 4294967295u}}},
        // Each invalid UTF-8 byte of a text becomes U+FFFD.
        {{"get_username", "--argument", "latin-1"}, "ok", {{"result", "caf\xef\xbf\xbd"}}},
        {{"read_mif", "--mif_file", "m.mif"},
         "ok",
         {{"result", "0100ff"}, {"width", 16}, {"depth", 3}, {"size", 3}}},
        // Empty bytes are not a null buffer.
        {{"modify_bitstream", "--data", "block8.bin", "--script", "tool.py", "--function_name",
          "empty"},
         "ok",
         {{"result", ""}, {"out_size", 0}}},
        {{"modify_bitstream", "--data", "block8.bin", "--script", "tool.py", "--function_name",
          "fail"},
         "failed",
         {{"result", nullptr}}},
        {{"get_nwfmt_data", "--script_file", "nw.py", "--function_name", "get_bram_hash_and_size"},
         "ok",
         {{"result", ""}, {"size", 7}}},
    };
    for (const CASE& c : cases) {
        std::vector<std::string> args = c.args;
        // Placed in front of the operation name; the copy keeps the case table unchanged.
        args.insert(args.begin(), "--json");
        const CALL_RESULT result = run_call(args);
        EXPECT_EQ(result.status, c.status == "ok" ? 0 : 1) << describe(args) << "\n" << result.err;
        const json document = json::parse(result.out, nullptr, false);
        EXPECT_EQ(document["status"], c.status) << describe(args) << "\n" << result.out;
        // The JSON library compares integers by value, so the signed literals in the table match
        // numbers parsed as unsigned.
        EXPECT_EQ(document["outputs"], c.outputs) << describe(args) << "\n" << result.out;
    }
}

TEST_F(CallCommand, JsonTakesThePostedMessagesInsteadOfStandardError) {
    // --json after the operation's options counts as well.
    const CALL_RESULT result =
        run_call({"sign_compact_ccert", "--unsign_content", "blank8.bin", "--json"});
    EXPECT_EQ(result.status, 1);
    // Just the lines starting with "Error" are looked at, since those are the reports that --json
    // moves into the messages array.
    EXPECT_EQ(error_lines(result.err), std::vector<std::string>{}) << result.err;
    const json document = json::parse(result.out);
    EXPECT_EQ(document["status"], "failed");
    // Unlike a failed modify_bitstream, this operation still reports its size, as 0, next to the
    // null result.
    EXPECT_EQ(document["outputs"], json({{"result", nullptr}, {"size", 0}}));
    const std::string failure =
        "Fail to execute function external_ccert_sign_function in file mirel_sign";
    // The script sent both reasons in one send, yet each becomes a message of its own, in the
    // order sent and after the report of the failed function.
    EXPECT_EQ(document["messages"], json::array({{{"id", 20351}, {"text", failure}},
                                                 {{"id", 20353}, {"text", "unsigned block is blank"}},
                                                 {{"id", 20353}, {"text", "no key given"}}}));
    EXPECT_FALSE(document.contains("internal_error"));
}

TEST_F(CallCommand, JsonReportsAnInternalErrorWithoutPrintingIt) {
    const CALL_RESULT result = run_call({"--json", "generate_compact_cert", "--int_arg0", "1",
                                         "--int_arg1", "2", "--content", "block12.bin"});
    // The status stays the same as without --json, so a caller can test it before parsing
    // anything.
    EXPECT_EQ(result.status, 70);
    EXPECT_EQ(result.err, "");
    const json document = json::parse(result.out);
    // outputs is an empty object because the operation never returned. The text lacks the
    // "Internal Error: " prefix that the plain form prints on standard error.
    EXPECT_EQ(document, json({{"operation", "generate_compact_cert"},
                              {"status", "internal_error"},
                              {"outputs", json::object()},
                              {"messages", json::array()},
                              {"internal_error",
                               "content != NULL && content_size > 0 && (content_size % 8) == 0"}}))
        << result.out;
}

TEST_F(CallCommand, JsonStaysParsableWhenTheScriptPrints) {
    // The -- ends the command's own options, so -c goes on to Python. The printed text is
    // deliberately not valid JSON: mixed into standard output, it would make the parse below fail.
    const CALL_RESULT result =
        run_call({"--json", "run_python_file", "--", "-c", "print('{not json')"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "{not json\n");
    EXPECT_EQ(json::parse(result.out)["outputs"], json({{"result", true}})) << result.out;
}

TEST_F(CallCommand, BytesComeFromStandardInputAndGoToTheOutFile) {
    // The length is given because the bytes include a zero, and 0xff is not valid UTF-8, so
    // treating the input as text would damage it.
    const std::string input("\xff\x00\x10", 3);
    const CALL_RESULT plain = run_call({"modify_bitstream", "--data", "-", "--script", "tool.py",
                                        "--function_name", "reverse", "--out", "plain.bin"},
                                       input);
    EXPECT_EQ(plain.status, 0) << plain.err;
    // The size is three reversed bytes plus the "|" that reverse adds even without options. With
    // the bytes going to a file, the remaining value prints on standard output instead of standard
    // error.
    EXPECT_EQ(plain.out, "out_size: 4\n");
    EXPECT_EQ(read_text(tree.work() / "plain.bin"), std::string("\x10\x00\xff|", 4));

    // With --json the file is written and the object holds the same bytes.
    const CALL_RESULT with_json = run_call(
        {"--json", "sign_compact_ccert", "--unsign_content", "-", "--out", "signed.bin"}, BLOCK8);
    EXPECT_EQ(with_json.status, 0) << with_json.err;
    EXPECT_EQ(read_text(tree.work() / "signed.bin"), BLOCK8 + "--vky= --pem=");
    EXPECT_EQ(json::parse(with_json.out)["outputs"]["result"], hex(BLOCK8 + "--vky= --pem="));

    // A failed call writes no file.
    const CALL_RESULT failed = run_call({"modify_bitstream", "--data", "-", "--script", "tool.py",
                                         "--function_name", "fail", "--out", "failed.bin"},
                                        input);
    EXPECT_EQ(failed.status, 1);
    // A script reading the file later therefore cannot mistake an empty file for a result.
    EXPECT_FALSE(fs::exists(tree.work() / "failed.bin"));
}

TEST_F(CallCommand, HelpListsEveryOperationWithItsOptions) {
    const CALL_RESULT result = run_call({"--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // The leading line break and two spaces tie each operation name to the start of a line.
    // Entries that also end in a line break fix that whole line; the others fix its beginning and
    // leave the rest open.
    for (const char* line :
         {"\n  query_opn_enum --opn_enum N\n", "\n  query_opn_name --opn_name TEXT\n",
          "\n  get_username [--argument TEXT]\n",
          "\n  read_mif --mif_file TEXT [--continuous] [--out FILE|-]\n",
          "\n  modify_bitstream --data FILE|- --script TEXT --function_name TEXT\n",
          "\n  generate_compact_cert --int_arg0 N --int_arg1 N --content FILE|-",
          "\n  sign_compact_ccert --unsign_content FILE|- [--vky TEXT] [--pem TEXT]\n",
          "\n  verify_compact_cert_keychain --content FILE|- [--script TEXT]\n",
          "\n  get_vek_root_key --vek_file TEXT [--key_argument TEXT] [--out FILE|-]\n",
          "\n  generate_rim --rbf_file TEXT --family TEXT --int_arg2 N --output_file TEXT\n",
          "\n  get_nwfmt_data --script_file TEXT --function_name TEXT",
          "\n  execute_mysql [--argument TEXT]...\n",
          "\n  sync_p4file --folder TEXT --p4source TEXT\n", "\n  run_python_file [--] [ARG...]\n"})
        EXPECT_NE(result.out.find(line), std::string::npos) << line << "\nin:\n" << result.out;

    // Help for one operation succeeds although its required --script_file and --function_name are
    // absent, so it has to be handled before required options are checked.
    const CALL_RESULT one = run_call({"get_nwfmt_data", "--help"});
    EXPECT_EQ(one.status, 0);
    EXPECT_NE(one.out.find("\nUsage: lyr-python --call get_nwfmt_data [OPTIONS]\n"),
              std::string::npos)
        << one.out;
    // The first and last dictionary options stand for the group, and --out shows that the byte
    // result's option is listed too.
    for (const char* option : {"--dict_arg1 KEY=VALUE", "--dict_arg5 KEY=VALUE", "--out FILE|-"})
        EXPECT_NE(one.out.find(option), std::string::npos) << option << "\nin:\n" << one.out;
}

}  // namespace
