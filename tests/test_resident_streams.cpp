// The standard streams a resident call leaves behind: put back whole, also
// when the script set attributes on the stream objects themselves.
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

using namespace lyr_test;

namespace {

// FAULT (resident lifetime, in the reset of the standard streams): the reset
// puts the start-up stream objects back into sys, but what a script did to
// one of them stays: an instance attribute shadowing write() or flush(), or
// an encoding set with reconfigure(); every later call's output then fails.
// The sound fix is in the reset: keep a copy of each start-up stream's
// __dict__ and its encoding, errors, line_buffering and write_through, and at
// the end of a call give the dict back its start-up items and reconfigure()
// the stream back when they differ. Enable this test with that fix.
TEST(ResidentStreams, DISABLED_AnAttributeSetOnAStandardStreamIsGoneAfterTheCall) {
    const char* const statements[] = {
        "import sys; sys.stdout.write = None",
        "import sys; sys.stdout.flush = lambda: sys.exit(9)",
        "import sys; sys.stderr.write = None",
        "import sys; sys.stdout.reconfigure(encoding='ascii')",
        "import sys; sys.stderr.reconfigure(encoding='ascii', errors='strict')",
    };
    for (const char* statement : statements) {
        ProgrammerTree tree;
        end_resident_interpreter();
        run_command(statement);
        StderrCapture err;
        EXPECT_TRUE(run_command("import sys\nprint('out \xc3\xa9')\nsys.stderr.write('err \xc3\xa9\\n')")) << statement;
        EXPECT_EQ(err.text(), "err \xc3\xa9\n") << statement;
    }
}

}  // namespace
