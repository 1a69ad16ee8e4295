// Part-number and user queries against fixture common-function scripts.
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

using namespace lyr_test;

namespace {

class Queries : public ::testing::Test {
protected:
    ProgrammerTree tree;
};

TEST_F(Queries, NumbersCrossAsSigned32Bits) {
    // `%d` prints the sign the script sees, and `int(s)` lets each case choose the returned number
    // through its text.
    tree.common_function("def query_opn_enum(n):\n    return 'v=%d' % n\n"
                         "def query_opn_name(s):\n    return int(s)\n");
    // From 2^31 up, the script sees the value less 2^32: 2147483648 - 4294967296 = -2147483648.
    const std::pair<std::uint32_t, const char*> to_script[] = {
        {0, "v=0"}, {2147483647u, "v=2147483647"}, {2147483648u, "v=-2147483648"},
        {4294967295u, "v=-1"}};
    for (const auto& [value, seen] : to_script)
        EXPECT_EQ(LYR_PYTHON_MGR::query_opn_enum(value), seen) << value;

    // Negative results wrap the other way, -1 to 4294967295. A result past the signed range, from
    // 2147483648 on, also gives 4294967295, so callers cannot tell it from -1.
    const std::pair<const char*, std::uint32_t> from_script[] = {
        {"0", 0}, {"-1", 4294967295u}, {"-2147483648", 2147483648u},
        {"2147483647", 2147483647u}, {"2147483648", 4294967295u}, {"1099511627776", 4294967295u}};
    for (const auto& [text, value] : from_script)
        EXPECT_EQ(LYR_PYTHON_MGR::query_opn_name(text), value) << text;
}

TEST_F(Queries, RaisingScriptPostsOneExecutionFailure) {
    tree.common_function("def get_username(s):\n    raise ValueError('no user')\n");
    StderrCapture err;
    EXPECT_EQ(LYR_PYTHON_MGR::get_username("x"), "");
    // Compares the whole captured text, so a second message or any other output fails too.
    EXPECT_EQ(err.text(),
              "Error (20351): Fail to execute function get_username in file "
              "lyr_python_common_function\n");
}

}  // namespace
