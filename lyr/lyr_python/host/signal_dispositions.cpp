#include "signal_dispositions.h"

#include <initializer_list>

namespace ozk_py {

SIGNAL_DISPOSITIONS& call_signal_dispositions() {
    static SIGNAL_DISPOSITIONS record;
    return record;
}

#if !defined(_WIN32)

void SIGNAL_DISPOSITIONS::begin_call() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int signal_number : {SIGPIPE, SIGXFSZ}) {
        // One system call sets and reads: a host almost always leaves these
        // at their defaults, and each call costs about a microsecond.
        struct sigaction host {};
        if (sigaction(signal_number, &ignore, &host) != 0) continue;
        // A handler the host installed stays; only the default, which would
        // end the process, is replaced.
        if ((host.sa_flags & SA_SIGINFO) || host.sa_handler != SIG_DFL) {
            sigaction(signal_number, &host, nullptr);
            continue;
        }
        saved_[signal_number] = host;
        noted_[signal_number] = true;
        changed_[changed_count_++] = signal_number;
    }
}

void SIGNAL_DISPOSITIONS::note_change(int signal_number) {
    if (signal_number <= 0 || signal_number >= LIMIT) return;
    ever_changed_[signal_number] = true;
    if (noted_[signal_number]) return;
    if (sigaction(signal_number, nullptr, &saved_[signal_number]) != 0) return;
    noted_[signal_number] = true;
    changed_[changed_count_++] = signal_number;
}

void SIGNAL_DISPOSITIONS::begin_shutdown() {
    kept_count_ = 0;
    for (int signal_number = 1; signal_number < LIMIT; ++signal_number) {
        // The call's end puts back what the call changed itself.
        if (!ever_changed_[signal_number] || noted_[signal_number]) continue;
        if (sigaction(signal_number, nullptr, &kept_[kept_count_]) == 0)
            kept_signals_[kept_count_++] = signal_number;
    }
}

void SIGNAL_DISPOSITIONS::end_shutdown() {
    for (int i = 0; i < kept_count_; ++i) sigaction(kept_signals_[i], &kept_[i], nullptr);
    kept_count_ = 0;
    for (bool& changed : ever_changed_) changed = false;  // a new interpreter knows none
}

void SIGNAL_DISPOSITIONS::end_call() {
    for (int i = 0; i < changed_count_; ++i) {
        const int signal_number = changed_[i];
        sigaction(signal_number, &saved_[signal_number], nullptr);
        noted_[signal_number] = false;
    }
    changed_count_ = 0;
}

#else

void SIGNAL_DISPOSITIONS::begin_call() {
    saved_int_ = std::signal(SIGINT, SIG_DFL);
    std::signal(SIGINT, saved_int_);
}

void SIGNAL_DISPOSITIONS::note_change(int) {}
void SIGNAL_DISPOSITIONS::begin_shutdown() {}
void SIGNAL_DISPOSITIONS::end_shutdown() {}
void SIGNAL_DISPOSITIONS::end_call() { std::signal(SIGINT, saved_int_); }

#endif

}  // namespace ozk_py
