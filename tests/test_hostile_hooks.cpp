// Python hooks a hostile script sets that the library itself runs: none of
// them ends the host or keeps a later call from working.
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

#include <functional>

using namespace lyr_test;

namespace {

// A hook that asks to end the process, then an error for it to print.
const char* const EXITING_HOOK_PY =
    "import sys\n"
    "sys.excepthook = lambda *args: sys.exit(7)\n"
    "raise ValueError('the script failed')\n";

TEST(HostileHooks, AnExcepthookThatRaisesSystemExitNeverEndsTheHost) {
    const struct {
        const char* name;
        std::function<bool(const ProgrammerTree&)> call;  // whether the call succeeded
    } cases[] = {
        {"run_python_file script",
         [](const ProgrammerTree& tree) {
             const std::string path = tree.script("work/failing.py", EXITING_HOOK_PY).string();
             const char* argv[] = {path.c_str()};
             return LYR_PYTHON_MGR::run_python_file(1, argv);
         }},
        {"run_python_file statement", [](const ProgrammerTree&) { return run_command(EXITING_HOOK_PY); }},
        {"a module that fails to import",
         [](const ProgrammerTree& tree) {
             tree.common_function(EXITING_HOOK_PY);
             return !LYR_PYTHON_MGR::query_opn_enum(3).empty();
         }},
    };
    for (const auto& c : cases) {
        ProgrammerTree tree;
        StderrCapture err;
        EXPECT_FALSE(c.call(tree)) << c.name;
        const std::string text = err.text();
        // Reported as Python reports a failing hook: its error, then the
        // script's own.
        EXPECT_NE(text.find("Error in sys.excepthook:"), std::string::npos) << c.name << text;
        EXPECT_NE(text.find("SystemExit: 7"), std::string::npos) << c.name << text;
        EXPECT_NE(text.find("Original exception was:"), std::string::npos) << c.name << text;
        EXPECT_NE(text.find("ValueError: the script failed"), std::string::npos) << c.name << text;
        EXPECT_TRUE(run_command("pass"))
            << c.name;
    }
}

}  // namespace
