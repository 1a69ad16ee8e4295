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
        struct sigaction host {};
        // A host almost always leaves these at their defaults: then one
        // system call sets and reads at once (each costs about a
        // microsecond). A host seen with a handler of its own is read
        // first, so that its handler is never away, not even for a moment.
        bool& default_last_time = host_default_[signal_number];
        if (sigaction(signal_number, default_last_time ? &ignore : nullptr, &host) != 0) continue;
        const bool is_default = !(host.sa_flags & SA_SIGINFO) && host.sa_handler == SIG_DFL;
        // A handler the host installed stays; only the default, which would
        // end the process, is replaced.
        if (!is_default) {
            if (default_last_time) sigaction(signal_number, &host, nullptr);
            default_last_time = false;
            continue;
        }
        if (!default_last_time) sigaction(signal_number, &ignore, nullptr);
        default_last_time = true;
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
