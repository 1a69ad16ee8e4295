// modify_bitstream: a block handed as a bytearray to a function of a
// catalogue script or of a script file the caller names.
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

#include <fstream>
#include <memory>
#include <sstream>

using namespace lyr_test;

namespace {

// Records sys.argv and the block it got, returns the block reversed.
const char* const RECORDING_SCRIPT = R"PY(
import sys
def sign(data):
    with open('seen.txt', 'w') as f:
        f.write('\n'.join(sys.argv) + '\n' + type(data).__name__ + ' ' + data.hex())
    return bytearray(reversed(data))
)PY";

// Each test gets its own tree, whose lifetime also makes ROOT/work the current directory, so
// relative script names and the files the scripts open land there. seen() reads back what
// RECORDING_SCRIPT wrote. If sign never ran, it returns the "<no file PATH>" text, which cannot
// match an expected recording.
class ModifyBitstream : public ::testing::Test {
protected:
    ProgrammerTree tree;
    std::string seen() const { return read_text(tree.work() / "seen.txt"); }
};

// A name without an extension is looked up below the common python directory, so sys.argv[0] is
// expected to be the script's full path there.
TEST_F(ModifyBitstream, CatalogueNameRunsTheCommonScriptWithTheOptions) {
    const fs::path script = tree.script(tree.common() / "python/mirel_sign.py", RECORDING_SCRIPT);
    tree.write(tree.work() / "k.vky", "");
    const BYTES data = {0x01, 0x00, 0xfe, 0x22};
    // 99 is neither 0 nor the real size, so the result range below is right only if the call set
    // it.
    std::uint32_t out_size = 99;
    StderrCapture err;
    // The returned block belongs to the caller and is released with delete[], hence the array form
    // of unique_ptr.
    std::unique_ptr<unsigned char[]> out(LYR_PYTHON_MGR::modify_bitstream(
        data.data(), 4, out_size, "mirel_sign", "sign", {"--vky=k.vky"}));
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(seen(), script.string() + "\n--vky=k.vky\nbytearray 0100fe22");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(BYTES(out.get(), out.get() + out_size), (BYTES{0x22, 0xfe, 0x00, 0x01}));
}

TEST_F(ModifyBitstream, OwnScriptFileRunsWithItsPathAndOptionsInOrder) {
    tree.script(tree.work() / "tools/own_tool.py", RECORDING_SCRIPT);
    // A catalogue script of the same function is not taken instead.
    tree.script(tree.common() / "python/mirel_sign.py", "def sign(data):\n    return None\n");
    // The pattern repeats 0, 85, 170, so a block cut at its first zero byte would arrive empty.
    // Reversed it starts 0, 170, 85, which also tells it apart from an unreversed copy.
    const BYTES data = pattern(4096);
    std::uint32_t out_size = 99;
    StderrCapture err;
    std::unique_ptr<unsigned char[]> out(LYR_PYTHON_MGR::modify_bitstream(
        data.data(), 4096, out_size, "tools/own_tool.py", "sign", {"--first", "second b", "-x"}));
    EXPECT_EQ(err.text(), "");
    // A script named by file keeps that name as sys.argv[0], just as it was passed. "second b"
    // stays one argument despite its space.
    EXPECT_EQ(seen(), "tools/own_tool.py\n--first\nsecond b\n-x\nbytearray " + hex(data));
    ASSERT_NE(out, nullptr);
    // This must hold before the next line builds a range from out_size, or that line could read
    // past the block.
    ASSERT_EQ(out_size, 4096u);
    EXPECT_EQ(BYTES(out.get(), out.get() + out_size), BYTES(data.rbegin(), data.rend()));
}

TEST_F(ModifyBitstream, EmptyBlockArrivesEmptyAndEmptyResultGivesNull) {
    tree.script(tree.work() / "own_tool.py", RECORDING_SCRIPT);
    const unsigned char one = 7;
    // Size 0 is tried with a real pointer and with null. The cast gives both list elements one
    // type, which the loop's initializer list needs.
    for (const unsigned char* data : {&one, static_cast<const unsigned char*>(nullptr)}) {
        std::uint32_t out_size = 99;
        StderrCapture err;
        unsigned char* out =
            LYR_PYTHON_MGR::modify_bitstream(data, 0, out_size, "own_tool.py", "sign", {});
        std::unique_ptr<unsigned char[]> owned(out);
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(seen(), "own_tool.py\nbytearray ");
        EXPECT_EQ(out, nullptr);
        // A successful empty result sets the size to 0, whereas a failed call leaves it alone;
        // with a null return, this is how the two differ.
        EXPECT_EQ(out_size, 0u);
    }
}

// Lookup failures and an absent script: test_operation_failures.cpp.
TEST_F(ModifyBitstream, FailedCallReturnsNullAndKeepsOutSize) {
    struct CASE {
        const char* file;
        std::string source;
        std::vector<std::string> lines;  // all of standard error
    };
    // The first script posts two reasons in one send and then raises: the failure line comes
    // first, then one line for each reason in the order sent. The second returns normally, but
    // bytes is not accepted in place of bytearray.
    const CASE cases[] = {
        {"own_raise.py", std::string(REASONS_PY) +
                             "def sign(data):\n"
                             "    send_reasons('bad key', 'bad block')\n"
                             "    raise RuntimeError('cannot sign')\n",
         {"Error (20351): Fail to execute function sign in file own_raise",
          "Error (20353): bad key", "Error (20353): bad block"}},
        {"own_bytes.py", "def sign(data):\n    return bytes(data)\n",
         {"Error: Python function sign returned an object of type bytes where a bytearray "
          "was expected"}},
    };
    const BYTES data(16, 0xaa);
    for (const CASE& c : cases) {
        tree.script(tree.work() / c.file, c.source);
        // 1234 differs from both 0 and the input size 16, so a write of either would show.
        std::uint32_t out_size = 1234;
        StderrCapture err;
        unsigned char* out =
            LYR_PYTHON_MGR::modify_bitstream(data.data(), 16, out_size, c.file, "sign", {});
        // Taking ownership before the null check frees the block even when the call wrongly
        // returns one.
        std::unique_ptr<unsigned char[]> owned(out);
        EXPECT_EQ(out, nullptr) << c.file;
        EXPECT_EQ(out_size, 1234u) << c.file;
        EXPECT_EQ(err.lines(), c.lines) << c.file;
    }
}

TEST_F(ModifyBitstream, NullDataWithASizeRunsNoScript) {
    // The marker is written while the module loads and again inside sign, so its absence shows
    // that neither took place.
    tree.script(tree.work() / "own_tool.py",
                "open('marker.txt', 'w').close()\n"
                "def sign(data):\n"
                "    open('marker.txt', 'w').close()\n"
                "    return bytearray(b'x')\n");
    std::uint32_t out_size = 1234;
    StderrCapture err;
    unsigned char* out =
        LYR_PYTHON_MGR::modify_bitstream(nullptr, 16, out_size, "own_tool.py", "sign", {});
    std::unique_ptr<unsigned char[]> owned(out);
    EXPECT_EQ(err.text(), "Error: Bitstream of 16 bytes given without data; sign is not called\n");
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_size, 1234u);
    EXPECT_FALSE(fs::exists(tree.work() / "marker.txt"));
}

TEST_F(ModifyBitstream, ArgumentAndScriptErrorsAreInternalErrors) {
    tree.script(tree.work() / "own_tool.py",
                "open('marker.txt', 'w').close()\n"
                "def sign(data):\n    return data\n");
    tree.write(tree.work() / "own.txt", "def sign(data):\n    return data\n");
    struct CASE {
        const char* script;
        const char* function;
        std::vector<std::string> options;
        const char* text;
    };
    const CASE cases[] = {
        {"", "sign", {}, "Python file must be specified"},
        // no mirel_sign.py below the common python directory
        {"mirel_sign", "sign", {}, "Python script mirel_sign doest not exist"},
        {"own_tool.py", "", {}, "Python function must be specified"},
        {"own.txt", "sign", {}, "Python script own.txt must have extension of .py or .pyc"},
    };
    const BYTES data(8, 1);
    // The count is taken before the first refused call. Since thread_count leaves out the parked
    // listener, each refusal must bring the process back to exactly this number.
    const int threads = thread_count();
    for (const CASE& c : cases) {
        std::uint32_t out_size = 1234;
        EXPECT_INTERNAL_ERROR(LYR_PYTHON_MGR::modify_bitstream(data.data(), 8, out_size, c.script,
                                                               c.function, c.options),
                              c.text);
        EXPECT_EQ(out_size, 1234u) << c.text;
        EXPECT_EQ(thread_count(), threads) << c.text;
    }
    // This check has to come before the working call below, which loads own_tool.py and so creates
    // the marker.
    EXPECT_FALSE(fs::exists(tree.work() / "marker.txt"));

    // The next call works.
    std::uint32_t out_size = 0;
    std::unique_ptr<unsigned char[]> out(
        LYR_PYTHON_MGR::modify_bitstream(data.data(), 8, out_size, "own_tool.py", "sign", {}));
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(out_size, 8u);
}

TEST_F(ModifyBitstream, EmptyOptionIsAnInternalErrorNamingItsIndex) {
    tree.script(tree.work() / "own_tool.py",
                "open('marker.txt', 'w').close()\n"
                "def sign(data):\n    return data\n");
    // The index counts from 0 within the options, without the script name: {"--a", ""} reports 1.
    struct CASE {
        std::vector<std::string> options;
        const char* text;
    };
    // The element is found empty after the interpreter has been taken, so
    // everything of the call must be given back while the error unwinds.
    const CASE cases[] = {
        {{""}, "Argument at index 0 cannot be empty string"},
        {{"--a", ""}, "Argument at index 1 cannot be empty string"},
        {{"--a", "--b", "", "--d"}, "Argument at index 2 cannot be empty string"},
    };
    const BYTES data(8, 1);
    for (const CASE& c : cases) {
        std::uint32_t out_size = 1234;
        EXPECT_INTERNAL_ERROR(LYR_PYTHON_MGR::modify_bitstream(data.data(), 8, out_size,
                                                               "own_tool.py", "sign", c.options),
                              c.text);
        EXPECT_EQ(out_size, 1234u) << c.text;
    }
    // The marker would appear as soon as the module loaded, so an empty option is refused before
    // the script's own code runs.
    EXPECT_FALSE(fs::exists(tree.work() / "marker.txt"));
}

}  // namespace
