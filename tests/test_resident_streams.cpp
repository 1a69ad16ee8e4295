// The standard streams a resident call leaves behind: put back whole, also
// when the script set attributes on the stream objects themselves.
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

using namespace lyr_test;

namespace {

// A script that shadows write() or flush() on a standard stream object, or
// reconfigures its encoding, used to leave every later resident call's output
// failing: the reset put the start-up stream objects back into sys with the
// change still on them. It now gives each its start-up attributes and text
// settings back.
TEST(ResidentStreams, AnAttributeSetOnAStandardStreamIsGoneAfterTheCall) {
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
