// read_mif: the common-function script reads a memory-initialization file and
// returns [contents, width, depth].
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

#include <fstream>
#include <memory>
#include <sstream>

using namespace lyr_test;

namespace {

// The script returns the value of the expression given as the file name, and
// records its arguments.
const char* const EVAL_SCRIPT = R"PY(
def read_mif(mif_file, continuous):
    with open('seen.txt', 'w') as f:
        f.write(repr((mif_file, continuous)))
    return eval(mif_file)
)PY";

// Three distinct starting values that no case here returns, so a test can tell an untouched output
// from a written one, and one output from another.
struct OUTPUTS {
    std::uint32_t width = 11, depth = 22, size = 33;
};

class ReadMif : public ::testing::Test {
protected:
    ProgrammerTree tree;

    // Calls with `expression` as the file name; the buffer is owned by `out`.
    unsigned char* read(const std::string& expression, OUTPUTS& o,
                        std::unique_ptr<unsigned char[]>& out, bool continuous = false) {
        // The library returns an array that the caller must free, or null on failure. `out` takes
        // it over, so the pointer returned from here is only for looking and dies with `out`.
        unsigned char* buffer =
            LYR_PYTHON_MGR::read_mif(expression, continuous, o.width, o.depth, o.size);
        out.reset(buffer);
        return buffer;
    }
};

TEST_F(ReadMif, ArgumentsArriveAsStrAndBool) {
    tree.common_function(EVAL_SCRIPT);
    // The script opens seen.txt for writing anew on each call, so the text read in a pass belongs
    // to that pass.
    for (bool continuous : {false, true}) {
        OUTPUTS o;
        std::unique_ptr<unsigned char[]> out;
        ASSERT_NE(read("[bytearray(1), 8, 1]", o, out, continuous), nullptr);
        // The script stores the repr of its argument tuple. The quotes show that the name arrived
        // as a str, and the bare True or False that the flag arrived as a bool and not as a
        // number.
        EXPECT_EQ(read_text(tree.work() / "seen.txt"),
                  std::string("('[bytearray(1), 8, 1]', ") + (continuous ? "True" : "False") +
                      ")");
    }
}

TEST_F(ReadMif, ListOfThreeGivesBufferSizeWidthAndDepth) {
    tree.common_function(EVAL_SCRIPT);
    OUTPUTS o;
    std::unique_ptr<unsigned char[]> out;
    StderrCapture err;
    // The doubled backslashes leave the escapes for Python's eval. Zero bytes at the start, in the
    // middle and at the end show that the length comes from the bytearray and not from a
    // terminator.
    ASSERT_NE(read("[bytearray(b'\\x00\\x01\\x00\\xff\\x00'), 16, 4096]", o, out), nullptr);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(o.size, 5u);
    // Width and depth are passed on as the script gave them; 16 and 4096 have no relation to the 5
    // bytes and are not checked against them.
    EXPECT_EQ(o.width, 16u);
    EXPECT_EQ(o.depth, 4096u);
    EXPECT_EQ(BYTES(out.get(), out.get() + o.size), (BYTES{0x00, 0x01, 0x00, 0xff, 0x00}));
}

TEST_F(ReadMif, EmptyContentsStillGiveABuffer) {
    tree.common_function(EVAL_SCRIPT);
    OUTPUTS o;
    std::unique_ptr<unsigned char[]> out;
    // Null is kept for failure, so a caller can tell empty contents from a failed call only if a
    // buffer comes back here.
    EXPECT_NE(read("[bytearray(), 8, 0]", o, out), nullptr);
    EXPECT_EQ(o.size, 0u);
    EXPECT_EQ(o.width, 8u);
    EXPECT_EQ(o.depth, 0u);
}

TEST_F(ReadMif, NumbersOutsideInt32GiveAllBitsSetAndTheCallSucceeds) {
    tree.common_function(EVAL_SCRIPT);
    struct CASE {
        const char* item;
        std::uint32_t value;
    };
    // What fits a signed 32-bit integer is stored by its bits: -2**31 becomes 2147483648 and -1
    // becomes 4294967295. What does not fit, or is no number, gives 4294967295 too, so a caller
    // cannot tell it from -1.
    const CASE cases[] = {{"2**31", 4294967295u},      {"2**40", 4294967295u},
                          {"-2**31 - 1", 4294967295u}, {"'wide'", 4294967295u},
                          {"None", 4294967295u},       {"-2**31", 2147483648u},
                          {"-1", 4294967295u},         {"2**31 - 1", 2147483647u}};
    for (const CASE& c : cases) {
        OUTPUTS o;
        std::unique_ptr<unsigned char[]> out;
        StderrCapture err;
        EXPECT_NE(read(std::string("[bytearray(2), ") + c.item + ", " + c.item + "]", o, out),
                  nullptr)
            << c.item;
        // The failed conversion leaves no Python error text behind either.
        EXPECT_EQ(err.text(), "") << c.item;
        EXPECT_EQ(o.width, c.value) << c.item;
        EXPECT_EQ(o.depth, c.value) << c.item;
        EXPECT_EQ(o.size, 2u);
    }
}

TEST_F(ReadMif, ResultThatIsNotAListOfThreeIsAnInternalError) {
    tree.common_function(EVAL_SCRIPT);
    // Both the type and the length count: a tuple of three is refused just like a list of two or
    // four.
    for (const char* result : {"[bytearray(4), 8]", "[bytearray(4), 8, 1, 0]", "[]",
                               "(bytearray(4), 8, 1)", "None"}) {
        OUTPUTS o;
        EXPECT_INTERNAL_ERROR(LYR_PYTHON_MGR::read_mif(result, false, o.width, o.depth, o.size),
                              "return_size == 3");
        // The check comes before the first write, so the starting values survive the exception.
        EXPECT_EQ(o.width, 11u) << result;
        EXPECT_EQ(o.depth, 22u) << result;
        EXPECT_EQ(o.size, 33u) << result;
    }
}

TEST_F(ReadMif, FailedCallsLeaveTheOutParametersAlone) {
    struct CASE {
        const char* expression;
        std::string output;
    };
    // The two kinds of failure differ in their output: an exception in the script is posted with
    // an id, while a first item of the wrong type gives a line without one. Even bytes are
    // refused, though they hold the same kind of data.
    const CASE cases[] = {
        {"1/0", "Error (20351): Fail to execute function read_mif in file "
                "lyr_python_common_function\n"},
        {"[b'\\x01\\x02', 8, 1]", "Error: Python function read_mif returned an object of type "
                                  "bytes where a bytearray was expected\n"},
        {"[None, 8, 1]", "Error: Python function read_mif returned an object of type NoneType "
                         "where a bytearray was expected\n"},
    };
    tree.common_function(EVAL_SCRIPT);
    for (const CASE& c : cases) {
        OUTPUTS o;
        std::unique_ptr<unsigned char[]> out;
        StderrCapture err;
        EXPECT_EQ(read(c.expression, o, out), nullptr) << c.expression;
        // A raising script is posted, not printed: no traceback.
        EXPECT_EQ(err.text(), c.output);
        // In the last two cases the list carries a valid 8 and 1, yet neither is stored: the
        // outputs change only when the whole call succeeds.
        EXPECT_EQ(o.width, 11u) << c.expression;
        EXPECT_EQ(o.depth, 22u) << c.expression;
        EXPECT_EQ(o.size, 33u) << c.expression;
    }
}

}  // namespace
