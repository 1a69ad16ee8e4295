// What a hostile script or an unusual host hands the library: results whose
// conversion runs Python code that pulls the rest of the result away, byte
// blocks longer than a 32-bit size, names holding a zero byte and null
// entries in an argument vector.
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

#include <functional>
#include <memory>

using namespace lyr_test;

namespace {

// ---- result items owned across conversions ------------------------------------

// The width's __index__ empties the result list and then allocates objects of
// the depth's size, so a depth the library only borrowed is freed and its
// memory taken by an object without __index__.
const char* const EMPTYING_WIDTH_SCRIPT = R"PY(
class Depth:
    def __index__(self):
        return 9

class Filler:
    pass

kept = []

class Width:
    def __init__(self, items):
        self.items = items
    def __index__(self):
        self.items.clear()
        kept.extend(Filler() for _ in range(256))
        return 3

def read_mif(mif_file, continuous):
    result = [bytearray(b'abc'), None, Depth()]
    result[1] = Width(result)
    return result
)PY";

TEST(HostileResults, AWidthThatEmptiesTheListStillGivesTheDepth) {
    ProgrammerTree tree;
    tree.common_function(EMPTYING_WIDTH_SCRIPT);
    std::uint32_t width = 0, depth = 0, size = 0;
    StderrCapture err;
    std::unique_ptr<unsigned char[]> out(
        LYR_PYTHON_MGR::read_mif("any.mif", false, width, depth, size));
    EXPECT_EQ(err.text(), "");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(width, 3u);
    EXPECT_EQ(depth, 9u);
}

// ---- byte blocks beyond 32 bits ---------------------------------------------------

// long_block() is an 8-byte bytearray that says it holds 2**32 + 5 bytes: its
// length field is set through ctypes, so no 4 GiB are needed to show what a
// reader does with a length that a 32-bit size cannot hold.
const char* const LONG_BLOCK_PY = R"PY(
import ctypes

def long_block():
    block = bytearray(b'12345678')
    ctypes.c_ssize_t.from_address(id(block) + object.__basicsize__).value = 2**32 + 5
    assert len(block) == 2**32 + 5
    return block
)PY";

struct LONG_BLOCK_CASE {
    const char* name;
    const char* function;
    // Writes the operation's script, which returns long_block().
    std::function<void(const ProgrammerTree&)> install;
    // Calls the operation; returns its buffer and sets `size`.
    std::function<unsigned char*(const ProgrammerTree&, std::uint32_t& size)> call;
    // The size out-parameter after the failed call, from 77 before it.
    std::uint32_t size_after;
};

std::string returning_long_block(const char* function, const char* parameters) {
    return std::string(LONG_BLOCK_PY) + "\ndef " + function + "(" + parameters +
           "):\n    return long_block()\n";
}

const BYTES CONTENT(16, 0x5a);

TEST(HostileResults, ABytearrayLongerThan32BitsIsAFailedCallWithOneLine) {
    const LONG_BLOCK_CASE cases[] = {
        {"modify_bitstream", "modify",
         [](const ProgrammerTree& tree) {
             tree.script("common/python/long.py", returning_long_block("modify", "block"));
         },
         [](const ProgrammerTree& tree, std::uint32_t& size) {
             const unsigned char data[4] = {1, 2, 3, 4};
             return LYR_PYTHON_MGR::modify_bitstream(
                 data, 4, size, (tree.common() / "python/long.py").string(), "modify", {});
         },
         77},
        {"generate_compact_cert", "external_sign_function",
         [](const ProgrammerTree& tree) {
             tree.script("unshipped/python/ccert_signer.pyc",
                         returning_long_block("external_sign_function", "*args"));
         },
         [](const ProgrammerTree&, std::uint32_t& size) {
             BYTES content = CONTENT;
             return LYR_PYTHON_MGR::generate_compact_cert(size, 1, 2, content.data(),
                                                          static_cast<std::uint32_t>(content.size()),
                                                          "", "");
         },
         0},
        {"sign_compact_ccert", "external_ccert_sign_function",
         [](const ProgrammerTree& tree) {
             tree.script("common/python/mirel_sign.py",
                         returning_long_block("external_ccert_sign_function", "hex_text"));
         },
         [](const ProgrammerTree&, std::uint32_t& size) {
             BYTES content = CONTENT;
             return LYR_PYTHON_MGR::sign_compact_ccert(
                 size, content.data(), static_cast<std::uint32_t>(content.size()), "", "");
         },
         0},
        {"read_mif", "read_mif",
         [](const ProgrammerTree& tree) {
             tree.common_function(std::string(LONG_BLOCK_PY) +
                                  "\ndef read_mif(mif_file, continuous):\n"
                                  "    return [long_block(), 8, 1]\n");
         },
         [](const ProgrammerTree&, std::uint32_t& size) {
             std::uint32_t width = 0, depth = 0;
             return LYR_PYTHON_MGR::read_mif("any.mif", false, width, depth, size);
         },
         77},
    };
    for (const LONG_BLOCK_CASE& c : cases) {
        ProgrammerTree tree;
        c.install(tree);
        std::uint32_t size = 77;
        StderrCapture err;
        std::unique_ptr<unsigned char[]> out(c.call(tree, size));
        EXPECT_EQ(out, nullptr) << c.name;
        EXPECT_EQ(size, c.size_after) << c.name;
        EXPECT_EQ(err.lines(),
                  std::vector<std::string>{std::string("Error: Python function ") + c.function +
                                           " returned a bytearray of 4294967301 bytes; a result "
                                           "holds at most 4294967295"})
            << c.name;
    }
}

// ---- names with a zero byte ----------------------------------------------------------

TEST(HostileNames, AScriptOrFunctionNameWithAZeroByteIsRefusedNotCut) {
    ProgrammerTree tree;
    // Every name below would reach an existing script and function if it
    // were cut at its zero byte.
    const std::string script = tree.script("common/python/f.py",
                                           "def f(block):\n"
                                           "    open('called.txt', 'w').close()\n"
                                           "    return bytearray(b'x')\n"
                                           "def external_verify_ccert_function(hex_text):\n"
                                           "    open('called.txt', 'w').close()\n")
                                   .string();
    ScopedEnv common_dir{"LYR_PROGRAMMER_COMMON_DIR", (tree.common().string() + "/").c_str()};
    tree.script("common/nwfmt/n.py",
                "def get_bram_chunks(*args):\n"
                "    open('called.txt', 'w').close()\n"
                "    return [bytearray(b'x')]\n");
    const std::string zero_script = script + std::string("\0x", 2);
    const std::string zero_function("f\0x", 3);
    const char* const SCRIPT_TEXT = "Python script name cannot hold a zero byte";
    const char* const FUNCTION_TEXT = "Python function name cannot hold a zero byte";
    const unsigned char data[2] = {1, 2};
    unsigned char content[8] = {};
    std::uint32_t size = 0;

    const struct {
        const char* name;
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {"modify_bitstream script",
         [&] { delete[] LYR_PYTHON_MGR::modify_bitstream(data, 2, size, zero_script, "f", {}); },
         SCRIPT_TEXT},
        {"modify_bitstream function",
         [&] { delete[] LYR_PYTHON_MGR::modify_bitstream(data, 2, size, script, zero_function, {}); },
         FUNCTION_TEXT},
        {"verify_compact_cert_keychain script",
         [&] {
             LYR_PYTHON_MGR::verify_compact_cert_keychain(std::string("f.py\0x", 6), content, 8);
         },
         SCRIPT_TEXT},
        {"get_nwfmt_data script",
         [&] {
             LYR_PYTHON_MGR().get_nwfmt_data(std::string("n.py\0x", 6), "get_bram_chunks", "", {},
                                             {}, "", {}, {}, size);
         },
         SCRIPT_TEXT},
        {"get_nwfmt_data function",
         [&] {
             LYR_PYTHON_MGR().get_nwfmt_data("n.py", std::string("get_bram_chunks\0x", 17), "",
                                             {}, {}, "", {}, {}, size);
         },
         FUNCTION_TEXT},
    };
    for (const auto& c : cases) {
        EXPECT_INTERNAL_ERROR(c.call(), c.text);
        EXPECT_FALSE(fs::exists(tree.work() / "called.txt")) << c.name;
        fs::remove(tree.work() / "called.txt");
    }
    // The next call works.
    std::unique_ptr<unsigned char[]> out(
        LYR_PYTHON_MGR::modify_bitstream(data, 2, size, script, "f", {}));
    EXPECT_NE(out, nullptr);
}

// ---- null entries in run_python_file's argument vector -------------------------------

TEST(HostileArguments, ANullArgumentIsABadCommandLineNamingItsIndex) {
    ProgrammerTree tree;
    const std::string script =
        tree.script("work/runs.py", "open('ran.txt', 'w').close()\n").string();
    const char* command[] = {"-c", nullptr};
    const char* script_then_null[] = {script.c_str(), nullptr, "b"};
    const char* script_then_late_null[] = {script.c_str(), "a", "b", nullptr};
    const struct {
        int argc;
        const char** argv;
        const char* line;
    } cases[] = {
        {2, command, "Error: Argument at index 1 cannot be a null pointer"},
        {3, script_then_null, "Error: Argument at index 1 cannot be a null pointer"},
        {4, script_then_late_null, "Error: Argument at index 3 cannot be a null pointer"},
    };
    for (const auto& c : cases) {
        StderrCapture err;
        EXPECT_FALSE(LYR_PYTHON_MGR::run_python_file(c.argc, c.argv)) << c.line;
        EXPECT_EQ(err.lines(), std::vector<std::string>{c.line});
        EXPECT_FALSE(fs::exists(tree.work() / "ran.txt")) << c.line;
    }
}

}  // namespace
