// What the fuzz harnesses share: a report that keeps what is posted, and the
// stop for a broken invariant.
#ifndef LYR_PYTHON_FUZZ_FUZZ_SUPPORT_H
#define LYR_PYTHON_FUZZ_FUZZ_SUPPORT_H

#include "host/ozk_msg.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace lyr_fuzz {

/// Keeps each posted message's id and text instead of printing it.
class RECORDING_REPORT final : public MSG_REPORT {
public:
    bool report(const MSG_POST& message) override {
        posted.emplace_back(message.get_id(), message.get_msg_text());
        return true;
    }
    std::vector<std::pair<unsigned int, std::string>> posted;
};

/// Ends the run so that libFuzzer keeps the input that broke `what`.
[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

}  // namespace lyr_fuzz

#endif
