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
        call_set_[signal_number] = ignore;
        noted_[signal_number] = true;
        changed_[changed_count_++] = signal_number;
    }
}

void SIGNAL_DISPOSITIONS::note_change(int signal_number) {
    if (signal_number <= 0 || signal_number >= LIMIT) return;
    ever_changed_[signal_number] = true;
    if (noted_[signal_number]) return;
    if (sigaction(signal_number, nullptr, &saved_[signal_number]) != 0) return;
    // Until the change is done, the call's own is what it found.
    call_set_[signal_number] = saved_[signal_number];
    noted_[signal_number] = true;
    changed_[changed_count_++] = signal_number;
}

void SIGNAL_DISPOSITIONS::note_changed(int signal_number) {
    if (signal_number <= 0 || signal_number >= LIMIT || !noted_[signal_number]) return;
    struct sigaction now {};
    if (sigaction(signal_number, nullptr, &now) == 0) call_set_[signal_number] = now;
}

bool SIGNAL_DISPOSITIONS::host_left_default(int signal_number) const {
    if (signal_number <= 0 || signal_number >= LIMIT || !noted_[signal_number]) return false;
    const struct sigaction& host = saved_[signal_number];
    return !(host.sa_flags & SA_SIGINFO) && host.sa_handler == SIG_DFL;
}

namespace {

// The same handler with the same flags that say how it runs. The mask is
// left out, since the system gives back only as much of it as it keeps, and
// so are the C library's own flags (its restorer), which a disposition read
// back carries and one made here does not.
bool same_disposition(const struct sigaction& a, const struct sigaction& b) {
    constexpr int HOW = SA_SIGINFO | SA_RESTART | SA_NODEFER | SA_RESETHAND | SA_ONSTACK |
                        SA_NOCLDSTOP | SA_NOCLDWAIT;
    if ((a.sa_flags & HOW) != (b.sa_flags & HOW)) return false;
    return (a.sa_flags & SA_SIGINFO) ? a.sa_sigaction == b.sa_sigaction
                                     : a.sa_handler == b.sa_handler;
}

}  // namespace

void SIGNAL_DISPOSITIONS::begin_shutdown() {
    kept_count_ = 0;
    for (int signal_number = 1; signal_number < LIMIT; ++signal_number) {
        if (!ever_changed_[signal_number] && !noted_[signal_number]) continue;
        if (sigaction(signal_number, nullptr, &kept_[kept_count_]) == 0)
            kept_signals_[kept_count_++] = signal_number;
    }
}

void SIGNAL_DISPOSITIONS::end_shutdown() {
    for (int i = 0; i < kept_count_; ++i) {
        const int signal_number = kept_signals_[i];
        // What the shut-down set in place of the call's own disposition is
        // the call's too: its end puts back the host's. Anything else (an
        // earlier call's signal, now the host's, or a handler another host
        // thread installed during the call) is put back as it was.
        if (noted_[signal_number] && same_disposition(kept_[i], call_set_[signal_number]))
            note_changed(signal_number);
        else
            sigaction(signal_number, &kept_[i], nullptr);
    }
    kept_count_ = 0;
    for (bool& changed : ever_changed_) changed = false;  // a new interpreter knows none
}

void SIGNAL_DISPOSITIONS::end_call() {
    for (int i = 0; i < changed_count_; ++i) {
        const int signal_number = changed_[i];
        noted_[signal_number] = false;
        // Swapped in one step, so that the host's disposition is never read
        // stale: where another host thread installed a disposition after the
        // call's own, it goes back at once.
        struct sigaction found {};
        if (sigaction(signal_number, &saved_[signal_number], &found) != 0) continue;
        if (!same_disposition(found, call_set_[signal_number]))
            sigaction(signal_number, &found, nullptr);
    }
    changed_count_ = 0;
}

#else

void SIGNAL_DISPOSITIONS::begin_call() {
    saved_int_ = std::signal(SIGINT, SIG_DFL);
    std::signal(SIGINT, saved_int_);
}

void SIGNAL_DISPOSITIONS::note_change(int) {}
void SIGNAL_DISPOSITIONS::note_changed(int) {}
bool SIGNAL_DISPOSITIONS::host_left_default(int) const { return false; }
void SIGNAL_DISPOSITIONS::begin_shutdown() {}
void SIGNAL_DISPOSITIONS::end_shutdown() {}
void SIGNAL_DISPOSITIONS::end_call() { std::signal(SIGINT, saved_int_); }

#endif

}  // namespace ozk_py
