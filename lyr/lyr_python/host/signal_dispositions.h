// The host's signal dispositions around a call. Python changes them when it
// starts, and again when a script merely imports signal or subprocess; the
// host's own handling must survive every call.
#ifndef LYR_PYTHON_HOST_SIGNAL_DISPOSITIONS_H
#define LYR_PYTHON_HOST_SIGNAL_DISPOSITIONS_H

#include <csignal>
#include <cstddef>

namespace ozk_py {

class SIGNAL_DISPOSITIONS {
public:
    void save();
    /// Python's socket and file code expects a write to a closed peer to
    /// fail with EPIPE, not to end the process: what Python itself would set
    /// up, for the duration of the call only.
    void ignore_write_signals_while_python_runs() const;
    void restore() const;

private:
#if !defined(_WIN32)
    static constexpr int SIGNALS[] = {SIGINT, SIGPIPE, SIGXFSZ};
    static constexpr std::size_t COUNT = sizeof(SIGNALS) / sizeof(SIGNALS[0]);
    struct sigaction saved_[COUNT] {};
#else
    void (*saved_int_)(int) = SIG_DFL;
#endif
};

}  // namespace ozk_py

#endif
