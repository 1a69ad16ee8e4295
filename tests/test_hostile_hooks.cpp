// Python hooks a hostile script sets that the library itself runs: none of
// them ends the host or keeps a later call from working.
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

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

// A stream whose flush fails at the end of a run has its unwritten output
// dropped through the descriptor its fileno() names, which may be any of the
// host's: that descriptor is the same file with the same flags afterwards.
TEST(HostileHooks, AStreamThatCannotFlushLeavesTheDescriptorItNamesAsItWas) {
    ProgrammerTree tree;
    for (const int flags : {O_CLOEXEC, 0}) {
        const int host_fd = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | flags);
        ASSERT_GE(host_fd, 3);
        struct stat before {};
        ASSERT_EQ(fstat(host_fd, &before), 0);
        const std::string statement =
            "import sys\n"
            "class Stream:\n"
            "    closed = False\n"
            "    def write(self, text): return len(text)\n"
            "    def flush(self): raise OSError('cannot flush')\n"
            "    def fileno(self): return " + std::to_string(host_fd) + "\n"
            "sys.stdout = Stream()\n";
        StderrCapture err;
        EXPECT_FALSE(run_command(statement.c_str()));
        EXPECT_NE(err.text().find("OSError: cannot flush"), std::string::npos);
        struct stat after {};
        ASSERT_EQ(fstat(host_fd, &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(fcntl(host_fd, F_GETFD) & FD_CLOEXEC, flags ? FD_CLOEXEC : 0) << flags;
        close(host_fd);
        EXPECT_TRUE(run_command("pass"));
    }
}

}  // namespace
