#include "signal_dispositions.h"

#include <initializer_list>

namespace ozk_py {

#if !defined(_WIN32)

void SIGNAL_DISPOSITIONS::save() {
    for (std::size_t i = 0; i < COUNT; ++i) sigaction(SIGNALS[i], nullptr, &saved_[i]);
}

void SIGNAL_DISPOSITIONS::ignore_write_signals_while_python_runs() const {
    for (int signal_number : {SIGPIPE, SIGXFSZ}) {
        struct sigaction current {};
        sigaction(signal_number, nullptr, &current);
        // A handler the host installed stays; only the default, which would
        // end the process, is replaced.
        if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            sigaction(signal_number, &ignore, nullptr);
        }
    }
}

void SIGNAL_DISPOSITIONS::restore() const {
    for (std::size_t i = 0; i < COUNT; ++i) sigaction(SIGNALS[i], &saved_[i], nullptr);
}

#else

void SIGNAL_DISPOSITIONS::save() {
    saved_int_ = std::signal(SIGINT, SIG_DFL);
    std::signal(SIGINT, saved_int_);
}

void SIGNAL_DISPOSITIONS::ignore_write_signals_while_python_runs() const {}

void SIGNAL_DISPOSITIONS::restore() const { std::signal(SIGINT, saved_int_); }

#endif

}  // namespace ozk_py
