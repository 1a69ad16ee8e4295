// Any byte stream sent to the real failure-reason listener over loopback.
// For each input: start a listener as an operation does, connect to
// 127.0.0.1:57343, send the bytes (none: just close the sending side),
// complete the listener as after a failed call, and check what was posted
// (to a silent host report):
//  - first the execution-failure message of the call;
//  - then one reason per piece that LYR_COMMON::split_string gives for the
//    first min(n, 2048) bytes, each up to its first zero byte.
// The port is shared with the tests: tools/fuzz runs this under the port lock.
#include "fuzz_support.h"
#include "host/lyr_common.h"
#include "host/ozk_msg.h"
#include "reporting/failure_reason.h"
#include "reporting/messages.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using lyr_fuzz::broken;

// A connected loopback client, closed with a reset so that no connection of
// the run is left in TIME_WAIT.
class CLIENT {
public:
    CLIENT() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (fd_ < 0) broken("no socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(57343);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            broken("cannot connect: is port 57343 held by another process?");
    }
    ~CLIENT() {
        linger reset{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        ::close(fd_);
    }
    // Everything, in as few sends as the socket takes. The listener closes
    // after its one receive, so a long text may end in a reset: that is fine.
    void send_all(const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            const ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL);
            if (sent <= 0) return;
            data += sent;
            size -= static_cast<std::size_t>(sent);
        }
    }
    void close_sending_side() { ::shutdown(fd_, SHUT_WR); }

private:
    int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static lyr_fuzz::RECORDING_REPORT report;
    static MSG_REPORT* const previous = msg_set_active_report(&report);
    (void)previous;
    report.posted.clear();

    {
        lyr_python::REASON_LISTENER listener;
        CLIENT client;
        if (size == 0)
            client.close_sending_side();
        else
            client.send_all(data, size);
        // A text of up to 2048 bytes arrives in one segment on loopback; the
        // listener is done once it has received, before the completion asks.
        listener.finish(false, "fuzzed_function", "fuzzed_module");
    }

    const std::string received(reinterpret_cast<const char*>(data),
                               std::min<std::size_t>(size, lyr_python::REASON_RECEIVE_LIMIT));
    std::vector<std::string> expected;
    if (!received.empty())
        expected = LYR_COMMON::split_string(received, lyr_python::REASON_SEPARATOR, true, false,
                                            4294967295u, {}, "", true);

    if (report.posted.size() != expected.size() + 1) {
        std::fprintf(stderr, "posted %zu messages, expected %zu\n", report.posted.size(),
                     expected.size() + 1);
        broken("wrong number of messages");
    }
    if (report.posted[0] != std::make_pair(lyr_python::ELYR_PYTHON_PYTHON_EXECUTION_FAILURE,
                                           std::string("Fail to execute function fuzzed_function "
                                                       "in file fuzzed_module")))
        broken("first message is not the execution failure");
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (report.posted[i + 1].first != lyr_python::ELYR_PYTHON_PYTHON_EXECUTION_FAILURE_REASON)
            broken("reason message with another id");
        if (report.posted[i + 1].second != std::string(expected[i].c_str()))
            broken("reason message is not the piece up to its first zero byte");
    }
    return 0;
}
