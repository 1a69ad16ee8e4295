// generate_rim: rim_builder.pyc below the common python directory makes a
// reference integrity manifest; the operation answers whether it ran to its
// end.
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

#include <fstream>
#include <sstream>

using namespace lyr_test;

namespace {

// The first line a failed call prints. It names the module without the .pyc suffix, and any
// reasons the script sent follow it.
const char* const FAILURE_LINE =
    "Error (20351): Fail to execute function external_make_rim_function in file rim_builder";

// Googletest builds a new fixture for each test, so no rim_builder.pyc carries over: a test that
// never calls builder() runs without one.
class Rim : public ::testing::Test {
protected:
    ProgrammerTree tree;
    std::string script_path() const {
        return tree.common().string() + "/python/rim_builder.pyc";
    }
    void builder(const std::string& source) const { tree.script(script_path(), source); }
};

TEST_F(Rim, EmptyTextsAreCheckedInOrderBeforeTheScript) {
    struct CASE {
        const char* rbf;
        const char* family;
        const char* output;
        const char* text;
    };
    // Each row fills the texts ahead of the one it expects to be named. The first two rows leave
    // later texts empty too, so they fail if the checks change order.
    const CASE cases[] = {
        {"", "", "", "!rbf_file.empty()"},
        {"", "fam", "out.rim", "!rbf_file.empty()"},
        {"a.rbf", "", "", "!family.empty()"},
        {"a.rbf", "fam", "", "!output_file.empty()"},
    };
    // No script exists: a later check would name the missing script.
    for (const CASE& c : cases)
        EXPECT_INTERNAL_ERROR(LYR_PYTHON_MGR::generate_rim(c.rbf, c.family, 1, c.output), c.text);
}

TEST_F(Rim, ArgumentsReachTheScriptUnchanged) {
    // The script opens seen.txt with mode 'w', so each case replaces the text of the one before.
    builder("def external_make_rim_function(rbf, family, number, output):\n"
            "    with open('seen.txt', 'w', encoding='utf-8') as f:\n"
            "        f.write(repr((rbf, family, number, output)))\n");
    struct CASE {
        std::uint32_t number;
        const char* seen;
    };
    // The number reaches Python as a signed 32-bit value: 2147483647 is the largest that stays as
    // it is, 2147483648 becomes 2147483648 - 4294967296 = -2147483648, and 4294967295 becomes -1.
    const CASE cases[] = {
        {4294967295u, "('no/such.rbf', 'Fam \xc3\xa9', -1, 'out.rim')"},
        {2147483647u, "('no/such.rbf', 'Fam \xc3\xa9', 2147483647, 'out.rim')"},
        {2147483648u, "('no/such.rbf', 'Fam \xc3\xa9', -2147483648, 'out.rim')"},
        {0, "('no/such.rbf', 'Fam \xc3\xa9', 0, 'out.rim')"},
    };
    for (const CASE& c : cases) {
        StderrCapture err;
        EXPECT_TRUE(LYR_PYTHON_MGR::generate_rim("no/such.rbf", "Fam \xc3\xa9", c.number, "out.rim"));
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(read_text(tree.work() / "seen.txt"), c.seen);
    }
}

TEST_F(Rim, AnyReturnedValueIsSuccessAndRaisingIsFailure) {
    // The family text is itself the expression to return, so one script serves every value. The
    // case '' is two quote characters, which passes the check for an empty family and evaluates to
    // an empty Python string.
    builder("def external_make_rim_function(rbf, family, number, output):\n"
            "    return eval(family)\n");
    for (const char* value : {"None", "False", "0", "''"}) {
        StderrCapture err;
        EXPECT_TRUE(LYR_PYTHON_MGR::generate_rim("a.rbf", value, 0, "out.rim")) << value;
        EXPECT_EQ(err.text(), "") << value;
    }

    builder(std::string(REASONS_PY) +
            "def external_make_rim_function(rbf, family, number, output):\n"
            "    send_reasons('rbf unreadable', 'family ' + family + ' unknown')\n"
            "    raise ValueError('no manifest')\n");
    StderrCapture err;
    EXPECT_FALSE(LYR_PYTHON_MGR::generate_rim("a.rbf", "fam", 0, "out.rim"));
    // The whole of stderr is compared, so neither a traceback nor the ValueError's own text may
    // appear there.
    EXPECT_EQ(err.text(), std::string(FAILURE_LINE) +
                              "\nError (20353): rbf unreadable\n"
                              "Error (20353): family fam unknown\n");
}

}  // namespace
