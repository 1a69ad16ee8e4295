// The module function call protocol as the operations show it: posted call
// failures, result conversions, results of the
// wrong type, and internal errors that leave nothing of the call behind.
#include "host/ozk_py.h"
#include "host/ozk_thr.h"
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

#include <functional>

using namespace lyr_test;

namespace {

using CALL = std::function<void()>;

// ---- call failures ---------------------------------------------------------------

struct QUERY {
    // The Python name as the posted message spells it; it also labels a failing row.
    const char* function;
    // Calls the query; true when it returned its failure value.
    std::function<bool()> fails;
};

// Each lambda compares the result with the failure value of its return type: an empty string for
// text, and 4294967295 (2^32 - 1, all bits set) for a number.
const QUERY QUERIES[] = {
    {"query_opn_enum", [] { return LYR_PYTHON_MGR::query_opn_enum(1) == ""; }},
    {"query_opn_name", [] { return LYR_PYTHON_MGR::query_opn_name("x") == 4294967295u; }},
    {"get_username", [] { return LYR_PYTHON_MGR::get_username("x") == ""; }},
};

// GoogleTest builds a fresh fixture for each test, so a script written by one test is not seen
// through the tree of another.
class Raised : public ::testing::Test {
protected:
    ProgrammerTree tree;
};

// The scripts raise KeyError on any argument, so what the callers pass does not matter. What is
// fixed is the whole text on standard error: one line with the Python function and its module, and
// neither the exception type nor a traceback.
TEST_F(Raised, FunctionPostsOneFailureNamingFunctionAndModule) {
    tree.common_function("def query_opn_enum(n):\n    raise KeyError(n)\n"
                         "def query_opn_name(s):\n    raise KeyError(s)\n"
                         "def get_username(s):\n    raise KeyError(s)\n"
                         "def read_mif(f, c):\n    raise KeyError(f)\n");
    // The capture is created inside the loop, so each comparison covers the output of one call.
    // With a shared capture the second row would also contain the first row's message.
    for (const QUERY& query : QUERIES) {
        StderrCapture err;
        EXPECT_TRUE(query.fails()) << query.function;
        // No traceback: only the posted message.
        EXPECT_EQ(err.text(), std::string("Error (20351): Fail to execute function ") +
                                  query.function + " in file lyr_python_common_function\n");
    }
    // read_mif stands outside the table because it fills three references and signals failure with
    // a null pointer.
    std::uint32_t width = 1, depth = 2, size = 3;
    StderrCapture err;
    EXPECT_EQ(LYR_PYTHON_MGR::read_mif("m.mif", true, width, depth, size), nullptr);
    EXPECT_EQ(err.text(),
              "Error (20351): Fail to execute function read_mif in file lyr_python_common_function\n");
}

// ---- results ----------------------------------------------------------------------

class Results : public ::testing::Test {
protected:
    ProgrammerTree tree;
    void SetUp() override {
        // The raw string hands the backslashes to Python untouched, so Python decodes the escapes.
        // Its \x takes exactly two digits, which makes 'ab\x00cd' five characters: a, b, zero, c,
        // d. In an ordinary C++ literal \x would go on and swallow the c and d as well.
        tree.common_function(R"PY(
class S(str):
    pass

RESULTS = {
    'str': 'plain',
    'utf8': '\u00e9\u20ac\U0001f600',
    'str zero': 'ab\x00cd',
    'bytes': b'\xff\xfe\x80 raw',
    'bytes zero': b'ab\x00cd',
    'empty bytes': b'',
    'subclass': S('looks like str'),
    'none': None,
    'bytearray': bytearray(b'ba'),
    'int': 5,
    'surrogate': '\udc80',
}

def get_username(kind):
    return RESULTS[kind]

def query_opn_enum(n):
    return {1: 'one', 2: 'x\x00y', 3: 5, 4: b'bytes', 5: '\udc80'}[n]

def query_opn_name(s):
    return {'text': '5', 'float': 5.0, 'none': None, 'big': 2**31, 'low': -2**31 - 1}[s]
)PY");
    }
};

// A zero byte ends the copied text without any error: the five characters 'ab\x00cd' come back as
// "ab", both from str and from bytes.
TEST_F(Results, TextsAndBytesAreCopiedUpToTheirFirstZeroByte) {
    // The utf8 row expects nine bytes: two for U+00E9, three for U+20AC and four for U+1F600. The
    // bytes row is not valid UTF-8 and must pass through unchanged, so bytes results are not
    // decoded on the way.
    const std::pair<const char*, std::string> cases[] = {
        {"str", "plain"},
        {"utf8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"str zero", "ab"},
        {"bytes", "\xff\xfe\x80 raw"},
        {"bytes zero", "ab"},
        {"empty bytes", ""},
    };
    // One capture spans all the calls below, so the final check also shows that cutting a text at
    // a zero is not reported.
    StderrCapture err;
    for (const auto& [kind, expected] : cases)
        EXPECT_EQ(LYR_PYTHON_MGR::get_username(kind), expected) << kind;
    EXPECT_EQ(LYR_PYTHON_MGR::query_opn_enum(1), "one");
    EXPECT_EQ(LYR_PYTHON_MGR::query_opn_enum(2), "x");
    EXPECT_EQ(err.text(), "");
}

// The accepted types depend on the function: get_username takes str or bytes, while query_opn_enum
// takes str alone. That is why b'bytes' is an error for key 4 although get_username would return
// it.
TEST_F(Results, AResultOfTheWrongTypePrintsOneErrorAndGivesTheFailureValue) {
    const struct {
        std::function<std::string()> call;
        std::string line;
    } cases[] = {
        // Only an exact str is read as text; anything else must be bytes.
        {[] { return LYR_PYTHON_MGR::get_username("subclass"); },
         "Error: Python function get_username returned an object of type S where a str or bytes "
         "was expected"},
        {[] { return LYR_PYTHON_MGR::get_username("none"); },
         "Error: Python function get_username returned an object of type NoneType where a str or "
         "bytes was expected"},
        {[] { return LYR_PYTHON_MGR::get_username("bytearray"); },
         "Error: Python function get_username returned an object of type bytearray where a str or "
         "bytes was expected"},
        {[] { return LYR_PYTHON_MGR::get_username("int"); },
         "Error: Python function get_username returned an object of type int where a str or "
         "bytes was expected"},
        {[] { return LYR_PYTHON_MGR::query_opn_enum(3); },
         "Error: Python function query_opn_enum returned an object of type int where a str was "
         "expected"},
        {[] { return LYR_PYTHON_MGR::query_opn_enum(4); },
         "Error: Python function query_opn_enum returned an object of type bytes where a str was "
         "expected"},
    };
    // The empty string is also a valid result, as the 'empty bytes' entry shows, so the value
    // alone cannot prove a failure. The printed line is what tells the two apart.
    for (const auto& c : cases) {
        StderrCapture err;
        EXPECT_EQ(c.call(), "") << c.line;
        EXPECT_EQ(err.text(), c.line + "\n");
    }
    // A str without a UTF-8 form is still one printed error.
    for (const auto& call : std::vector<std::function<std::string()>>{
             [] { return LYR_PYTHON_MGR::get_username("surrogate"); },
             [] { return LYR_PYTHON_MGR::query_opn_enum(5); }}) {
        StderrCapture err;
        EXPECT_EQ(call(), "");
        EXPECT_EQ(error_lines(err.text()).size(), 1u) << err.text();
    }
}

// No conversion is attempted: the str '5' and the float 5.0 are refused like None. The two
// integers lie just outside the range, 2147483648 being one above the largest int32 and
// -2147483649 one below the smallest. The value equals the one for a raised exception, but here
// nothing is printed.
TEST_F(Results, ANumberThatIsNotAnInt32GivesAllBitsSetSilently) {
    StderrCapture err;
    for (const char* kind : {"text", "float", "none", "big", "low"})
        EXPECT_EQ(LYR_PYTHON_MGR::query_opn_name(kind), 4294967295u) << kind;
    EXPECT_EQ(err.text(), "");
}

TEST_F(Results, ByteBufferOfTheWrongTypeIsNullWithOneErrorAndNoFailurePosted) {
    // as_bytes returns the very bytes it was given and still fails, because the result must be a
    // bytearray and not merely something with the same content.
    tree.script("work/tool.py",
                "def as_bytes(d):\n    return bytes(d)\n"
                "def as_none(d):\n    return None\n"
                "def as_list(d):\n    return list(d)\n");
    const std::pair<const char*, const char*> cases[] = {
        {"as_bytes", "bytes"}, {"as_none", "NoneType"}, {"as_list", "list"}};
    const unsigned char data[] = {1, 2, 3};
    for (const auto& [function, type] : cases) {
        // 77 is a marker. It must still be there after the call, which shows that a failed call
        // leaves the caller's size alone.
        std::uint32_t size = 77;
        StderrCapture err;
        EXPECT_EQ(LYR_PYTHON_MGR::modify_bitstream(data, 3, size, "tool.py", function, {}), nullptr);
        EXPECT_EQ(err.text(), std::string("Error: Python function ") + function +
                                  " returned an object of type " + type +
                                  " where a bytearray was expected\n");
        EXPECT_EQ(size, 77u) << function;
    }
}

TEST_F(Results, TextArgumentsReachTheScriptUpToTheirFirstZero) {
    // Replaces the get_username from SetUp. repr makes the received text visible, quotes included,
    // so an empty argument comes back as two quotes and not as nothing.
    tree.common_function("def get_username(s):\n    return repr(s)\n");
    // The explicit length 5 is needed: without it the constructor would stop at the zero, and the
    // test would pass "ab" without trying the cut at all.
    EXPECT_EQ(LYR_PYTHON_MGR::get_username(std::string("ab\0cd", 5)), "'ab'");
    EXPECT_EQ(LYR_PYTHON_MGR::get_username("\xc3\xa9"), "'\xc3\xa9'");
    EXPECT_EQ(LYR_PYTHON_MGR::get_username(""), "''");
}

// ---- internal errors ----------------------------------------------------------------
// (Each operation's absent script is a row of test_operation_failures.cpp.)

class InternalErrorTable : public ::testing::Test {
protected:
    ProgrammerTree tree;
    // These scripts load and run, so the errors in the table come from the arguments or from a
    // deliberately unsuitable result: read_mif returns 5, and get_vek_root_key returns False or
    // the integer 1, chosen by its key argument.
    void SetUp() override {
        tree.common_function("def get_username(s):\n    return 'ok:' + s\n"
                             "def query_opn_name(s):\n    return 1\n"
                             "def get_vek_root_key(f, k, b):\n"
                             "    return {'false': False, 'int': 1}[k]\n"
                             "def read_mif(f, c):\n    return 5\n");
        tree.script("work/tool.py", "def f(d):\n    return d\n");
        // The file exists, so the row using it fails over the missing extension and not over a
        // missing file.
        tree.write("work/noext", "def f(d):\n    return d\n");
        tree.write("commonnwfmt/x.py", "def get_bram_chunks(*a):\n    return []\n");
    }
};

TEST_F(InternalErrorTable, EachTextIsExactAndTheNextCallWorks) {
    // Sixteen bytes cover the largest size passed below, so the wrong sizes 4, 9 and 12 never
    // describe memory beyond the array.
    unsigned char data[16] = {};
    std::uint32_t size = 0, width = 0, depth = 0;
    const std::map<std::string, std::string> none;
    LYR_PYTHON_MGR manager;
    // The three block checks state the same rule but differ in spelling (NULL or nullptr, and the
    // variable names). The texts are compared exactly, so they cannot be merged into one constant.
    const std::string content_check =
        "content != NULL && content_size > 0 && (content_size % 8) == 0";
    const std::string verify_check =
        "content != nullptr && content_size > 0 && (content_size % 8) == 0";
    const std::string sign_check =
        "unsign_content != nullptr && unsign_content_size > 0 && (unsign_content_size % 8) == 0";
    // An empty name is allowed; otherwise both the extension and the existence are required.
    // "k.txt" exists but has the wrong extension and "absent.vky" has the right one but does not
    // exist, so the two rows fail for different halves of the condition.
    const std::string vky_check =
        "vky.empty() || (LYR_COMMON::match_extension(vky.c_str(), { \".vky\" }) && "
        "FIO_FILE_SYSTEM::exists(vky.c_str()))";
    const std::string pem_check =
        "pem.empty() || (LYR_COMMON::match_extension(pem.c_str(), { \".pem\" }) && "
        "FIO_FILE_SYSTEM::exists(pem.c_str()))";
    // Empty files are enough, since the condition looks at the name and existence. k.vky lets one
    // row get past the vky check and reach the pem check.
    tree.write("work/k.vky", "");
    tree.write("work/k.txt", "");

    // Each row gives a call and the exact error text. Several rows pass text that is not UTF-8: a
    // stray \xff or \xfe, a \xc3 without its second byte, and \xed\xa0\x80, which would encode a
    // surrogate.
    const std::pair<CALL, std::string> cases[] = {
        // run_python_file gives its argument to the catalogue, which needs a name.
        {[] {
             const char* argv[] = {""};
             LYR_PYTHON_MGR::run_python_file(1, argv);
         },
         "original_file.size()"},
        {[&] { LYR_PYTHON_MGR::modify_bitstream(data, 8, size, "", "f", {}); },
         "Python file must be specified"},
        {[&] { LYR_PYTHON_MGR::modify_bitstream(data, 8, size, "tool.py", "", {}); },
         "Python function must be specified"},
        {[&] { LYR_PYTHON_MGR::modify_bitstream(data, 8, size, "noext", "f", {}); },
         "Python script noext must have extension of .py or .pyc"},
        {[&] { LYR_PYTHON_MGR::generate_compact_cert(size, 0, 0, nullptr, 8, "", ""); },
         content_check},
        {[&] { LYR_PYTHON_MGR::generate_compact_cert(size, 0, 0, data, 0, "", ""); },
         content_check},
        {[&] { LYR_PYTHON_MGR::generate_compact_cert(size, 0, 0, data, 12, "", ""); },
         content_check},
        {[&] { LYR_PYTHON_MGR::generate_compact_cert(size, 0, 0, data, 8, "k.txt", ""); },
         vky_check},
        {[&] { LYR_PYTHON_MGR::generate_compact_cert(size, 0, 0, data, 8, "absent.vky", ""); },
         vky_check},
        {[&] { LYR_PYTHON_MGR::generate_compact_cert(size, 0, 0, data, 8, "k.vky", "absent.pem"); },
         pem_check},
        {[&] { LYR_PYTHON_MGR::sign_compact_ccert(size, nullptr, 8, "", ""); }, sign_check},
        {[&] { LYR_PYTHON_MGR::sign_compact_ccert(size, data, 4, "", ""); }, sign_check},
        {[&] { LYR_PYTHON_MGR::sign_compact_ccert(size, data, 8, "", "k.txt"); }, pem_check},
        {[&] { LYR_PYTHON_MGR::verify_compact_cert_keychain(nullptr, 8); }, verify_check},
        {[&] { LYR_PYTHON_MGR::verify_compact_cert_keychain(data, 9); }, verify_check},
        {[&] { LYR_PYTHON_MGR::verify_compact_cert_keychain("", data, 8); }, "!script.empty()"},
        {[&] { LYR_PYTHON_MGR::verify_compact_cert_keychain("v.py", nullptr, 8); }, verify_check},
        {[&] { LYR_PYTHON_MGR::get_vek_root_key("", size, "k"); }, "No VEK file is specified"},
        {[&] { LYR_PYTHON_MGR::get_vek_root_key("\xff", size, "k"); }, "pArg0 != nullptr"},
        {[&] { LYR_PYTHON_MGR::get_vek_root_key("f", size, "false"); }, "pResult == Py_True"},
        {[&] { LYR_PYTHON_MGR::get_vek_root_key("f", size, "int"); }, "PyBool_Check(pResult)"},
        {[&] { LYR_PYTHON_MGR::generate_rim("", "fam", 0, "o"); }, "!rbf_file.empty()"},
        {[&] { LYR_PYTHON_MGR::generate_rim("r", "", 0, "o"); }, "!family.empty()"},
        {[&] { LYR_PYTHON_MGR::generate_rim("r", "fam", 0, ""); }, "!output_file.empty()"},
        {[] { LYR_PYTHON_MGR::query_opn_name("\xff"); }, "pArg != NULL"},
        {[] { LYR_PYTHON_MGR::get_username("\xc3"); }, "pArg != NULL"},
        {[] { LYR_PYTHON_MGR::get_username("a\xed\xa0\x80z"); }, "pArg != NULL"},
        {[&] { LYR_PYTHON_MGR::read_mif("\xfe", true, width, depth, size); }, "pArg != NULL"},
        {[&] { LYR_PYTHON_MGR::read_mif("m.mif", true, width, depth, size); }, "return_size == 3"},
        {[&] {
             // The override lives as long as this lambda's scope. It has to end there, because the
             // follow-up get_username call for the same row needs the tree's own common directory.
             ScopedEnv elsewhere("LYR_PROGRAMMER_COMMON_DIR", (tree.root() / "none").c_str());
             LYR_PYTHON_MGR::query_opn_enum(0);
         },
         "Python script " + (tree.root() / "none").string() +
             "/python/lyr_python_common_function.pyc doest not exist"},
        {[&] { LYR_PYTHON_MGR::sync_p4file("", "p"); }, "folder must be specified"},
        {[&] { LYR_PYTHON_MGR::sync_p4file("f", ""); }, "p4source must be specified"},
        {[&] {
             // The function name is one that the script defines, so the empty file name is what
             // this row tests; the next row reverses the roles.
             manager.get_nwfmt_data("", "get_bram_chunks", "", none, none, "", none, none, size);
         },
         "Python file must be specified"},
        {[&] { manager.get_nwfmt_data("x.py", "nope", "", none, none, "", none, none, size); },
         "Function nope is not supported"},
    };
    // Several rows share one text, such as the three with content_check, so the row number is
    // needed to identify a failing one.
    int row = 0;
    for (const auto& [call, text] : cases) {
        SCOPED_TRACE("row " + std::to_string(row++) + ": " + text);
        {
            // The inner block ends the capture before the follow-up call. Nothing may be printed
            // here: an internal error reaches the caller as an error and not as output.
            StderrCapture err;
            EXPECT_INTERNAL_ERROR(call(), text);
            EXPECT_EQ(err.text(), "");
        }
        // Nothing of the call is left: no interpreter, no listener.
        EXPECT_FALSE(py_is_active());
        EXPECT_EQ(thr_thread_count(), 0u);
        // A later call proves more than the two counts above: the interpreter can be started again
        // and the result is "ok:next". It must come after them, since it is itself a call that
        // uses the interpreter.
        EXPECT_EQ(LYR_PYTHON_MGR::get_username("next"), "ok:next");
    }
}

// An empty extra argument is found while the interpreter is already taken,
// after the first arguments have been counted.
TEST_F(InternalErrorTable, AnEmptyExtraArgumentIsAnInternalErrorAndTheNextCallWorks) {
    // The script has to be present so that execute_mysql gets as far as its arguments.
    tree.script("unshipped/mysql/mysql.pyc", "def mysql():\n    return 'answer'\n");
    unsigned char data[8] = {};
    std::uint32_t size = 0;
    bool found = false;
    // The index counts from zero within the extra arguments, leaving out the data, script and
    // function: {"a", "b", ""} reports index 2. The failing position varies so that zero, one or
    // two arguments have been handled before the error.
    const std::pair<CALL, std::string> cases[] = {
        {[&] { LYR_PYTHON_MGR::modify_bitstream(data, 8, size, "tool.py", "f", {"", "b"}); },
         "Argument at index 0 cannot be empty string"},
        {[&] { LYR_PYTHON_MGR::modify_bitstream(data, 8, size, "tool.py", "f", {"a", ""}); },
         "Argument at index 1 cannot be empty string"},
        {[&] { LYR_PYTHON_MGR::modify_bitstream(data, 8, size, "tool.py", "f", {"a", "b", ""}); },
         "Argument at index 2 cannot be empty string"},
        {[&] { LYR_PYTHON_MGR::execute_mysql({"--user=x", ""}, found); },
         "Argument at index 1 cannot be empty string"},
    };
    for (const auto& [call, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_INTERNAL_ERROR(call(), text);
        EXPECT_FALSE(py_is_active());
        EXPECT_EQ(thr_thread_count(), 0u);
        EXPECT_EQ(LYR_PYTHON_MGR::get_username("next"), "ok:next");
    }
}

}  // namespace
