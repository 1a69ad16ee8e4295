// A host that runs with its standard input and output closed (a daemon, a
// service started without a terminal). The kernel hands out the lowest free
// descriptor, so the library's own ones (the reason socket, its poller and
// wake pipe, the machine-wide turn) would take 0 and 1, and Python would then
// bind sys.stdin and sys.stdout to them when it starts: a function printing
// 100 kB would write into the reason socket and fail, and reasons sent after
// some output would be lost.
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

#include <fcntl.h>
#include <unistd.h>

using namespace lyr_test;

namespace {

const char* const PRINTING_SCRIPT = R"PY(
def sign(data):
    print('x' * 100000)
    return bytearray(data)

def fail(data):
    print('y' * 8192)
    send_reasons('heard after the output')
    raise ValueError('bad bitstream')
)PY";

enum CHILD_EXIT { SIGNED = 10, NOT_SIGNED = 11 };

TEST(ClosedStandardStreams, ScriptsPrintAndReasonsArrive) {
    ProgrammerTree tree;
    const fs::path script =
        tree.script("common/python/printing_sign.py", std::string(REASONS_PY) + PRINTING_SCRIPT);
    const fs::path errors = tree.root() / "child_errors.txt";

    const int status = run_in_forked_child(std::chrono::seconds(60), [&] {
        const int log = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(log, 2);
        close(log);
        close(0);
        close(1);
        const unsigned char data[4] = {1, 2, 3, 4};
        std::uint32_t size = 0;
        unsigned char* signed_data =
            LYR_PYTHON_MGR::modify_bitstream(data, sizeof data, size, script.string(), "sign", {});
        const bool signed_ok = signed_data && size == sizeof data;
        delete[] signed_data;
        delete[] LYR_PYTHON_MGR::modify_bitstream(data, sizeof data, size, script.string(), "fail",
                                                  {});
        return signed_ok ? SIGNED : NOT_SIGNED;
    });
    const std::string text = read_text(errors);
    EXPECT_EQ(status, SIGNED) << text;
    EXPECT_EQ(error_lines(text),
              (std::vector<std::string>{
                  "Error (20351): Fail to execute function fail in file printing_sign",
                  "Error (20353): heard after the output"}))
        << text;
}

}  // namespace
