// Statements a caller runs with run_python_file("-c", ...) are not kept
// beyond their call when they are large: a host that runs ever new generated
// statements keeps a bounded process.
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

#include <fstream>
#include <string>

using namespace lyr_test;

namespace {

long resident_kilobytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * 4;
}

TEST(StatementCache, LargeStatementsAreNotKeptAfterTheirCall) {
    ProgrammerTree tree;
    ASSERT_TRUE(run_command("pass"));
    const long before = resident_kilobytes();
    // 16 statements of 4 MiB each: 64 MiB of text, twice that with the code.
    for (int i = 0; i < 16; ++i) {
        const std::string statement =
            "text = '" + std::string(4 << 20, static_cast<char>('a' + i)) + "'\n"
            "assert len(text) == " + std::to_string(4 << 20) + "\n";
        ASSERT_TRUE(run_command(statement.c_str())) << i;
    }
    ASSERT_TRUE(run_command("text = None"));
    EXPECT_LT(resident_kilobytes() - before, 32 * 1024);
}

}  // namespace
