// Any byte stream a failing script sends to the failure-reason channel, end
// to end through the public API. For each input, modify_bitstream hands the
// bytes to a script that connects to 127.0.0.1:57343, sends them (none: it
// only connects and closes) and raises. What was posted (to a silent host
// report) is checked:
//  - first the execution-failure message of the call;
//  - then one reason per piece that LYR_COMMON::split_string gives for the
//    first min(n, 2048) bytes, each up to its first zero byte, never read as
//    a template.
// The port is shared with the tests: tools/fuzz runs this under the port lock.
#include "fuzz_support.h"
#include "host/lyr_common.h"
#include "host/ozk_msg.h"
#include "lyr_python_mgr.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using lyr_fuzz::broken;

// What the channel takes, as scripts send it.
const char* const SEPARATOR = " !@#$^&*() ";
constexpr std::size_t RECEIVE_LIMIT = 2048;
constexpr unsigned int EXECUTION_FAILURE = 20351;
constexpr unsigned int EXECUTION_FAILURE_REASON = 20353;

const char* const SENDER_PY = R"PY(
import socket

def send_and_raise(block):
    with socket.create_connection(("127.0.0.1", 57343)) as peer:
        if block:
            peer.sendall(bytes(block))
    raise RuntimeError("fuzzed failure")
)PY";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static lyr_fuzz::SCRATCH_TREE tree;
    static const std::string sender = tree.script("fuzz_sender.py", SENDER_PY);
    static MSG_RECORDING_REPORT report;
    static MSG_REPORT* const previous = msg_set_active_report(&report);
    (void)previous;
    report.clear();

    std::uint32_t out_size = 0;
    unsigned char* result = LYR_PYTHON_MGR::modify_bitstream(
        data, static_cast<std::uint32_t>(size), out_size, sender, "send_and_raise", {});
    if (result) broken("a raising script gave a result");

    const std::string received(reinterpret_cast<const char*>(data),
                               std::min<std::size_t>(size, RECEIVE_LIMIT));
    std::vector<std::string> expected;
    if (!received.empty())
        expected =
            LYR_COMMON::split_string(received, SEPARATOR, true, false, 4294967295u, {}, "", true);

    const std::vector<MSG_RECORD> posted = report.records();
    if (posted.size() != expected.size() + 1) {
        std::fprintf(stderr, "posted %zu messages, expected %zu\n", posted.size(),
                     expected.size() + 1);
        broken("wrong number of messages");
    }
    if (posted[0].id != EXECUTION_FAILURE ||
        posted[0].text != "Fail to execute function send_and_raise in file fuzz_sender")
        broken("first message is not the execution failure");
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (posted[i + 1].id != EXECUTION_FAILURE_REASON)
            broken("reason message with another id");
        if (posted[i + 1].text != std::string(expected[i].c_str()))
            broken("reason message is not the piece up to its first zero byte");
    }
    return 0;
}
