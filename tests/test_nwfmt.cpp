// get_nwfmt_data: one of four functions of a script below COMMONnwfmt/ (the
// common directory followed directly by "nwfmt/"), returning byte chunks or
// bytes with a size.
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

#include <fstream>
#include <sstream>

using namespace lyr_test;

namespace {

using MAP = std::map<std::string, std::string>;

// Turns readable text into the type the library returns, so expected bytes can be written as
// strings.
BYTES bytes_of(const std::string& text) { return BYTES(text.begin(), text.end()); }

// Every function records its name and arguments and returns the value of
// the expression in its first argument.
const std::string DATA_SCRIPT = std::string(REASONS_PY) + R"PY(
def _run(name, args):
    with open('seen.txt', 'w', encoding='utf-8') as f:
        f.write(repr((name, args[0], list(args[1].items()), list(args[2].items()), args[3],
                      list(args[4].items()), list(args[5].items()),
                      [type(a).__name__ for a in args])))
    return eval(args[0])
def get_bram_chunks(*args):
    return _run('get_bram_chunks', args)
def get_bram_hash_and_size(*args):
    return _run('get_bram_hash_and_size', args)
def get_xcvr_chunks(*args):
    return _run('get_xcvr_chunks', args)
def get_xcvr_hash_and_size(*args):
    return _run('get_xcvr_hash_and_size', args)
)PY";

// Each test gets its own tree with data.py in place and its own manager. The order of the members
// matters: `common_dir` asks `tree` for its path while it is being initialized, so `tree` has to
// come first.
class Nwfmt : public ::testing::Test {
protected:
    ProgrammerTree tree;
    // With a trailing separator the scripts live in COMMON/nwfmt.
    ScopedEnv common_dir{"LYR_PROGRAMMER_COMMON_DIR", (tree.common().string() + "/").c_str()};
    LYR_PYTHON_MGR mgr;

    void SetUp() override { tree.script(tree.common() / "nwfmt/data.py", DATA_SCRIPT); }

    // `result` is a Python expression: it travels as the script's first argument and is evaluated
    // there, so each test decides what the function returns. `size` belongs to the caller, who
    // presets it to see whether it was written.
    std::vector<unsigned char> call(const std::string& function, const std::string& result,
                                    std::uint32_t& size, const std::string& file = "data.py") {
        return mgr.get_nwfmt_data(file, function, result, {}, {}, "", {}, {}, size);
    }
    // Shows the latest call only, since the script overwrites the file each time.
    std::string seen() const { return read_text(tree.work() / "seen.txt"); }
};

TEST_F(Nwfmt, ScriptPathIsTheCommonDirectoryFollowedByNwfmt) {
    std::uint32_t size = 99;
    // The content names the directory, so the result tells which of the two copies of the script
    // ran.
    EXPECT_EQ(call("get_bram_chunks", "[bytearray(b'in common/nwfmt')]", size),
              bytes_of("in common/nwfmt"));

    // Without a trailing separator nothing is inserted: COMMONnwfmt/FILE.
    ScopedEnv no_separator("LYR_PROGRAMMER_COMMON_DIR", tree.common().c_str());
    // With the separator gone, the same call looks for COMMONnwfmt/data.py. The first attempt must
    // fail although COMMON/nwfmt/data.py exists; once the sibling is written, it succeeds.
    const std::string sibling = tree.common().string() + "nwfmt/data.py";
    EXPECT_INTERNAL_ERROR(call("get_bram_chunks", "[]", size),
                          "Python script " + sibling + " doest not exist");
    tree.script(sibling, DATA_SCRIPT);
    EXPECT_EQ(call("get_bram_chunks", "[bytearray(b'in commonnwfmt')]", size),
              bytes_of("in commonnwfmt"));
}

TEST_F(Nwfmt, EachSupportedFunctionIsReadByItsKind) {
    struct CASE {
        const char* function;
        const char* result;
        const char* bytes;
        std::uint32_t size;
    };
    // The two kinds treat the result differently. Chunk functions join the items and leave the
    // size at its preset 99; hash functions take item 0 as the bytes and item 1 as the size.
    const CASE cases[] = {
        {"get_bram_chunks", "[bytearray(b'br'), bytearray(b'am')]", "bram", 99},
        {"get_bram_hash_and_size", "[bytearray(b'hash'), 7]", "hash", 7},
        {"get_xcvr_chunks", "[bytearray(b'xc'), bytearray(b'vr')]", "xcvr", 99},
        {"get_xcvr_hash_and_size", "[bytearray(b'h'), 4096]", "h", 4096},
    };
    for (const CASE& c : cases) {
        std::uint32_t size = 99;
        StderrCapture err;
        EXPECT_EQ(call(c.function, c.result, size), bytes_of(c.bytes)) << c.function;
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(size, c.size) << c.function;
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test. The closing quote is part of the prefix, which rules out a longer function name.
        EXPECT_EQ(seen().rfind(std::string("('") + c.function + "'", 0), 0u) << seen();
    }
}

TEST_F(Nwfmt, FunctionNameMustMatchExactlyBeforeTheInterpreterStarts) {
    // The added first line creates marker.txt as soon as the script is loaded, before any function
    // is called. Its absence at the end proves that no rejected call got as far as running the
    // script.
    tree.script(tree.common() / "nwfmt/marked.py",
                "open('marker.txt', 'w').close()\n" + DATA_SCRIPT);
    // Near misses: a space or newline at either end, other letter case and a mere beginning of a
    // supported name. Trimming, ignoring case or prefix matching would each let one through.
    for (const char* name : {"get_bram_chunks ", "Get_bram_chunks", "GET_XCVR_CHUNKS",
                             " get_xcvr_hash_and_size", "get_bram", "get_bram_chunks\n"}) {
        std::uint32_t size = 99;
        EXPECT_INTERNAL_ERROR(call(name, "[]", size, "marked.py"),
                              std::string("Function ") + name + " is not supported");
    }
    std::uint32_t size = 99;
    // An empty name or file has a message of its own and does not fall through to the "not
    // supported" or "doest not exist" texts.
    EXPECT_INTERNAL_ERROR(call("", "[]", size, "marked.py"), "Python function must be specified");
    EXPECT_INTERNAL_ERROR(call("get_bram_chunks", "[]", size, ""),
                          "Python file must be specified");
    // The script's existence is tested first.
    EXPECT_INTERNAL_ERROR(call("unsupported", "[]", size, "absent.py"),
                          "Python script " + tree.common().string() +
                              "/nwfmt/absent.py doest not exist");
    EXPECT_FALSE(fs::exists(tree.work() / "marker.txt"));
    EXPECT_EQ(size, 99u);
}

TEST_F(Nwfmt, ScriptRunsWithoutArgumentVectorOrStandardSearchPath) {
    ScopedEnv no_bin_dir("LYR_PYTHON_BIN_DIR", nullptr);
    const std::string root = tree.root().string();
    // The script reports its own surroundings. It keeps only the search path entries below the
    // test's root, so those of the machine's Python do not matter, and normalizes them so that a
    // doubled or trailing separator makes no difference.
    tree.script(tree.common() / "nwfmt/environment.py",
                "import os, sys\n"
                "def get_bram_chunks(*args):\n"
                "    root = " + std::string("'") + root + "'\n"
                "    with open('seen.txt', 'w') as f:\n"
                "        f.write(repr((sys.argv,\n"
                "                      [os.path.normpath(p) for p in sys.path\n"
                "                       if p.startswith(root)],\n"
                "                      'LYR_PYTHON_BIN_DIR' in os.environ)))\n"
                "    return []\n");
    std::uint32_t size = 99;
    // The empty expression does no harm here, because this script ignores its arguments and
    // returns an empty list without evaluating anything.
    EXPECT_EQ(call("get_bram_chunks", "", size, "environment.py"), BYTES());
    // The argument vector holds a single empty string, the script's own directory is the one entry
    // below the root, and the variable is absent from the environment.
    EXPECT_EQ(seen(), "([''], ['" + tree.common().string() + "/nwfmt'], False)");
}

TEST_F(Nwfmt, TextsAndMapsArriveAsStrAndDictsInKeyOrder) {
    // Written out of order on purpose: std::map sorts by key, so b, a, c reaches the script as a,
    // b, c.
    const MAP dict1 = {{"b", "2"}, {"a", "1"}, {"c", "3"}};
    const MAP dict4 = {{"k\xc3\xa9y", "v\xc3\xbc"}, {"A", ""}};
    // Explicit lengths keep the embedded zeros: 3 + 1 + 3 makes 7 and 3 + 1 + 5 makes 9. Key and
    // value both arrive as "cut", so two keys that differ only after a zero byte would become the
    // same key in Python.
    const MAP dict5 = {{std::string("cut\0key", 7), std::string("cut\0value", 9)}};
    std::uint32_t size = 99;
    StderrCapture err;
    EXPECT_EQ(mgr.get_nwfmt_data("data.py", "get_xcvr_chunks", std::string("[]\0ignored", 10),
                                 dict1, {}, std::string("th\0ree", 6), dict4, dict5, size),
              BYTES());
    EXPECT_EQ(err.text(), "");
    // The empty second map arrives as an empty dict, not as None, and the list of type names at
    // the end confirms it. The accented letters come back as the same UTF-8 bytes that were sent.
    EXPECT_EQ(seen(),
              "('get_xcvr_chunks', '[]', [('a', '1'), ('b', '2'), ('c', '3')], [], 'th', "
              "[('A', ''), ('k\xc3\xa9y', 'v\xc3\xbc')], [('cut', 'cut')], "
              "['str', 'dict', 'dict', 'str', 'dict', 'dict'])");
    EXPECT_EQ(size, 99u);
}

TEST_F(Nwfmt, ChunksAreJoinedInListOrder) {
    struct CASE {
        const char* result;
        BYTES bytes;
    };
    // A result that is no list, such as None or a tuple, counts as no chunks and raises no error.
    // A subclass of list is accepted. An empty chunk adds nothing, and zero bytes inside a chunk
    // are kept.
    const CASE cases[] = {
        {"[]", {}},
        {"None", {}},
        {"(bytearray(b'not a list'),)", {}},
        {"[bytearray(b'\\x00\\x01'), bytearray(), bytearray(b'\\x02\\x00\\x03\\x04\\x05')]",
         {0x00, 0x01, 0x02, 0x00, 0x03, 0x04, 0x05}},
        {"type('CHUNKS', (list,), {})([bytearray(b'sub'), bytearray(b'class')])",
         bytes_of("subclass")},
    };
    for (const CASE& c : cases) {
        std::uint32_t size = 99;
        StderrCapture err;
        EXPECT_EQ(call("get_bram_chunks", c.result, size), c.bytes) << c.result;
        EXPECT_EQ(err.text(), "") << c.result;
        EXPECT_EQ(size, 99u) << c.result;
    }
}

TEST_F(Nwfmt, ItemThatIsNotABytearrayFailsTheCall) {
    struct CASE {
        const char* function;
        const char* result;
        const char* type;
    };
    // In the first two cases a good chunk precedes the bad item. It is dropped too: the caller
    // gets nothing, never the first part of the data.
    const CASE cases[] = {
        {"get_bram_chunks", "[bytearray(b'ab'), b'cd']", "bytes"},
        {"get_xcvr_chunks", "[bytearray(b'ab'), 5]", "int"},
        {"get_bram_hash_and_size", "[b'hash', 3]", "bytes"},
    };
    for (const CASE& c : cases) {
        std::uint32_t size = 99;
        StderrCapture err;
        EXPECT_EQ(call(c.function, c.result, size), BYTES()) << c.result;
        EXPECT_EQ(err.text(), std::string("Error: Python function ") + c.function +
                                  " returned an object of type " + c.type +
                                  " where a bytearray was expected\n");
        // The third case carries a valid size of 3, which is still not stored once the bytes are
        // refused.
        EXPECT_EQ(size, 99u) << c.result;
    }
}

TEST_F(Nwfmt, HashAndSizeTakesBytesAndSizeIndependently) {
    struct CASE {
        const char* result;
        BYTES bytes;
        std::uint32_t size;
    };
    // The size is not compared with the number of bytes: three bytes may come with 12, and none
    // with 5. A size outside the signed 32-bit range, or one that is no number, becomes 4294967295
    // while the bytes are kept; -2**31 fits and keeps its bits as 2147483648.
    const CASE cases[] = {
        {"[bytearray(b'\\x00h\\x00'), 12]", {0x00, 'h', 0x00}, 12},
        {"[bytearray(), 5]", {}, 5},
        {"[bytearray(b'a'), 2**31]", {'a'}, 4294967295u},
        {"[bytearray(b'a'), 'size']", {'a'}, 4294967295u},
        {"[bytearray(b'a'), -2**31]", {'a'}, 2147483648u},
    };
    for (const CASE& c : cases) {
        std::uint32_t size = 99;
        StderrCapture err;
        EXPECT_EQ(call("get_xcvr_hash_and_size", c.result, size), c.bytes) << c.result;
        EXPECT_EQ(err.text(), "") << c.result;
        EXPECT_EQ(size, c.size) << c.result;
    }

    // Stricter than the chunk functions, which take None or a tuple as empty: here anything but a
    // list of exactly two items is an internal error.
    for (const char* result : {"[bytearray(b'a'), 1, 2]", "[bytearray(b'a')]", "[]",
                               "(bytearray(b'a'), 1)", "None"}) {
        std::uint32_t size = 99;
        EXPECT_INTERNAL_ERROR(call("get_bram_hash_and_size", result, size), "list_size == 2");
        EXPECT_EQ(size, 99u) << result;
    }
}

TEST_F(Nwfmt, RaisingScriptPrintsItsErrorThenPostsTheReasons) {
    std::uint32_t size = 99;
    StderrCapture err;
    // Python evaluates a tuple from left to right, so both reasons are sent before the division
    // raises.
    EXPECT_EQ(call("get_bram_hash_and_size",
                   "(send_reasons('chunk 3 missing', 'bram (7) unreadable'), 1/0)", size),
              BYTES());
    const std::string text = err.text();
    // The order is fixed: the general line, then the failing function, then the reasons in the
    // order they were sent. The file appears as "data", without its extension.
    EXPECT_EQ(error_lines(text),
              (std::vector<std::string>{
                  "Error: Fail to call nwfmt function",
                  "Error (20351): Fail to execute function get_bram_hash_and_size in file data",
                  "Error (20353): chunk 3 missing", "Error (20353): bram (7) unreadable"}))
        << text;
    const std::size_t traceback = text.find("ZeroDivisionError: division by zero\n");
    // Unlike read_mif, a failed call here does print Python's own error, and it has to come before
    // the library's lines.
    EXPECT_NE(traceback, std::string::npos) << text;
    EXPECT_LT(traceback, text.find("Error: Fail to call nwfmt function")) << text;
    EXPECT_EQ(size, 99u);
}

TEST_F(Nwfmt, TextThatIsNotUtf8IsAnInternalError) {
    // Neither byte can occur anywhere in valid UTF-8, so the conversion to a Python str is bound
    // to fail.
    const std::string bad = "\xff\xfe";
    std::uint32_t size = 99;
    const char* const text = "pArg != nullptr";
    // The bad text takes its turn in each kind of place: the first argument, the later plain text,
    // a map's key and a map's value. All of them end in the same internal error.
    EXPECT_INTERNAL_ERROR(mgr.get_nwfmt_data("data.py", "get_bram_chunks", bad, {}, {}, "", {}, {},
                                             size),
                          text);
    EXPECT_INTERNAL_ERROR(mgr.get_nwfmt_data("data.py", "get_bram_chunks", "[]", {}, {}, bad, {},
                                             {}, size),
                          text);
    EXPECT_INTERNAL_ERROR(mgr.get_nwfmt_data("data.py", "get_bram_chunks", "[]", {{bad, "v"}}, {},
                                             "", {}, {}, size),
                          text);
    EXPECT_INTERNAL_ERROR(mgr.get_nwfmt_data("data.py", "get_bram_chunks", "[]", {}, {}, "", {},
                                             {{"k", bad}}, size),
                          text);
    EXPECT_EQ(size, 99u);
    // Nothing of those calls is left behind.
    EXPECT_EQ(call("get_bram_chunks", "[bytearray(b'ok')]", size), bytes_of("ok"));
}

}  // namespace
