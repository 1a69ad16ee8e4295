// The reasons path of a failed call: whatever text the listener received is
// split exactly as the completion splits it, and every piece is posted as a
// reason message (to a silent host report). Checked for every input:
//  - the split gives at least one piece, and the pieces joined by the
//    separator give back the text (nothing is lost, added or reordered);
//  - no piece contains the separator;
//  - one reason message per piece, in order, id 20353, whose text is the
//    piece up to its first zero byte, never read as a template.
#include "fuzz_support.h"
#include "host/lyr_common.h"
#include "host/ozk_msg.h"
#include "reporting/failure_reason.h"
#include "reporting/messages.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using lyr_fuzz::broken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static lyr_fuzz::RECORDING_REPORT report;
    static MSG_REPORT* const previous = msg_set_active_report(&report);
    (void)previous;
    report.posted.clear();

    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string separator = lyr_python::REASON_SEPARATOR;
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

    for (const std::string& piece : pieces)
        lyr_python::post_message(lyr_python::new_execution_failure_reason_msg(std::string(piece.c_str())));
    if (report.posted.size() != pieces.size()) broken("not one message per piece");
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (report.posted[i].first != lyr_python::ELYR_PYTHON_PYTHON_EXECUTION_FAILURE_REASON)
            broken("reason message with another id");
        if (report.posted[i].second != std::string(pieces[i].c_str()))
            broken("reason message text is not the piece up to its first zero byte");
    }
    return 0;
}
