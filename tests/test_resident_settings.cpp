// Interpreter-wide settings that a resident call changes through sys
// functions, as it changes the recursion limit: the next call has the
// start-up ones.
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

using namespace lyr_test;

namespace {

// FAULT (resident lifetime, in the reset of hooks and limits): the reset puts
// the recursion limit back but not the other settings a sys function
// changes for the whole interpreter, so one statement breaks the calls after
// it: after sys.setdlopenflags(0) every later extension import fails ("invalid
// mode for dlopen()"), after sys.set_int_max_str_digits(640) a later call's
// int("1" * 1000) raises. The sound fix is in the reset: take
// sys.getdlopenflags(), sys.get_int_max_str_digits(),
// sys.get_coroutine_origin_tracking_depth(), sys.getswitchinterval() and
// _thread.stack_size() at start-up and set each back at the end of a call
// when it differs. Enable this test with that fix. The last case, a thread
// stack size left at 32 KiB, crashes the host in a later call's thread
// (SIGSEGV) until then.
TEST(ResidentSettings, DISABLED_ASettingASysFunctionChangedIsTheStartUpOneAgain) {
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
