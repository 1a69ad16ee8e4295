// What a hostile script or an unusual host hands the library: results whose
// conversion runs Python code that pulls the rest of the result away, byte
// blocks longer than a 32-bit size, names holding a zero byte and null
// entries in an argument vector.
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

#include <functional>
#include <memory>

using namespace lyr_test;

namespace {

// ---- result items owned across conversions ------------------------------------

// The width's __index__ empties the result list and then allocates objects of
// the depth's size, so a depth the library only borrowed is freed and its
// memory taken by an object without __index__.
const char* const EMPTYING_WIDTH_SCRIPT = R"PY(
class Depth:
    def __index__(self):
        return 9

class Filler:
    pass

kept = []

class Width:
    def __init__(self, items):
        self.items = items
    def __index__(self):
        self.items.clear()
        kept.extend(Filler() for _ in range(256))
        return 3

def read_mif(mif_file, continuous):
    result = [bytearray(b'abc'), None, Depth()]
    result[1] = Width(result)
    return result
)PY";

TEST(HostileResults, AWidthThatEmptiesTheListStillGivesTheDepth) {
    ProgrammerTree tree;
    tree.common_function(EMPTYING_WIDTH_SCRIPT);
    std::uint32_t width = 0, depth = 0, size = 0;
    StderrCapture err;
    std::unique_ptr<unsigned char[]> out(
        LYR_PYTHON_MGR::read_mif("any.mif", false, width, depth, size));
    EXPECT_EQ(err.text(), "");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(width, 3u);
    EXPECT_EQ(depth, 9u);
}

}  // namespace
