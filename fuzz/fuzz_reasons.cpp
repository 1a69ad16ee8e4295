// The split of a received reasons text: whatever text the listener received
// is cut exactly as the completion cuts it (LYR_COMMON::split_string on the
// whole separator, empty pieces kept). Checked for every input:
//  - the split gives at least one piece, and the pieces joined by the
//    separator give back the text (nothing is lost, added or reordered);
//  - no piece contains the separator.
// How each piece is posted is checked end to end by fuzz_listener.
#include "fuzz_support.h"
#include "host/lyr_common.h"

#include <cstdint>
#include <string>
#include <vector>

using lyr_fuzz::broken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // What the channel takes, as scripts send it.
    const std::string separator = " !@#$^&*() ";
    const std::vector<std::string> pieces =
        LYR_COMMON::split_string(text, separator, true, false, 4294967295u, {}, "", true);

    if (pieces.empty()) broken("no piece");
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i != 0) joined += separator;
        joined += pieces[i];
        if (pieces[i].find(separator) != std::string::npos) broken("a piece holds the separator");
    }
    if (joined != text) broken("the pieces joined do not give back the text");
    return 0;
}
