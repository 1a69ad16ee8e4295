// Interpreter-wide settings that a resident call changes through sys
// functions, as it changes the recursion limit: the next call has the
// start-up ones.
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

using namespace lyr_test;

namespace {

// The reset used to put back only the recursion limit, so one statement broke
// the calls after it: after sys.setdlopenflags(0) every later extension
// import failed ("invalid mode for dlopen()"), after
// sys.set_int_max_str_digits(640) a later int("1" * 1000) raised, and a thread
// stack size left at 32 KiB crashed the host in a later call's thread. The
// reset now sets each such setting back to its start-up value.
TEST(ResidentSettings, ASettingASysFunctionChangedIsTheStartUpOneAgain) {
    const struct {
        const char* change;
        const char* later_call;
    } cases[] = {
        {"import sys; sys.setdlopenflags(0)", "import _ctypes, _decimal"},
        {"import sys; sys.set_int_max_str_digits(640)", "assert len(str(int('1' * 1000))) == 1000"},
        {"import sys; sys.set_coroutine_origin_tracking_depth(50)",
         "import sys; assert sys.get_coroutine_origin_tracking_depth() == 0"},
        {"import sys; sys.setswitchinterval(30)",
         "import sys; assert sys.getswitchinterval() == 0.005, sys.getswitchinterval()"},
        {"import threading; threading.stack_size(32768)",
         "import json, threading\n"
         "nested = []\n"
         "for _ in range(300): nested = [nested]\n"
         "lengths = []\n"
         "worker = threading.Thread(target=lambda: lengths.append(len(json.dumps(nested))))\n"
         "worker.start()\n"
         "worker.join()\n"
         "assert lengths == [602], lengths"},
    };
    for (const auto& c : cases) {
        ProgrammerTree tree;
        end_resident_interpreter();
        EXPECT_TRUE(run_command(c.change)) << c.change;
        EXPECT_TRUE(run_command(c.later_call)) << c.change;
    }
}

}  // namespace
