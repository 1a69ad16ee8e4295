// The host's signal dispositions around a call. A script changes them
// through the signal module, Python takes SIGINT when it first imports
// signal, and its shut-down resets every signal it had a handler for; the
// host's own handling must survive all of that. Reading every disposition
// around every call would cost more than the call, so the library watches
// the functions that change them and puts back exactly the signals a call
// changed.
#ifndef LYR_PYTHON_HOST_SIGNAL_DISPOSITIONS_H
#define LYR_PYTHON_HOST_SIGNAL_DISPOSITIONS_H

#include <csignal>

namespace ozk_py {

/// What the current call changed. One per process: there is one call at a
/// time, and its Python code reaches this record from the watched functions.
/// Every member runs with the GIL held, or with no interpreter up.
class SIGNAL_DISPOSITIONS {
public:
    /// Python's socket and file code expects a write to a closed peer to
    /// fail with EPIPE, not to end the process: what Python itself would set
    /// up, for the duration of the call only.
    void begin_call();
    /// Keeps the host's disposition of `signal_number` before the call first
    /// changes it; numbers that are no signal are left out.
    void note_change(int signal_number);
    /// After the call's own code changed a noted signal: what it set, so that
    /// the call's end tells its own disposition from one that another host
    /// thread installed meanwhile.
    void note_changed(int signal_number);
    /// Whether the call found a noted signal at its default disposition.
    bool host_left_default(int signal_number) const;
    /// Around the interpreter's shut-down, which resets the signals that
    /// Python code had handlers for: keeps the disposition of every signal a
    /// call of this interpreter changed, and puts it back right after, unless
    /// it is the current call's own.
    void begin_shutdown();
    void end_shutdown();
    /// Puts back the host's disposition of every signal noted since
    /// begin_call() whose disposition is still the call's, and forgets them.
    /// A disposition that another host thread installed during the call
    /// stays.
    void end_call();

private:
#if !defined(_WIN32)
    static constexpr int LIMIT = 65;  // signals 1 to 64, the real-time ones too
    struct sigaction saved_[LIMIT] {};
    // What the call itself set last, for each noted signal.
    struct sigaction call_set_[LIMIT] {};
    bool noted_[LIMIT] = {};
    bool ever_changed_[LIMIT] = {};
    int changed_[LIMIT] = {};
    int changed_count_ = 0;
    struct sigaction kept_[LIMIT] {};
    int kept_signals_[LIMIT] = {};
    int kept_count_ = 0;
    // Whether the host left the signal at its default at the last call.
    bool host_default_[LIMIT] = {};
#else
    void (*saved_int_)(int) = SIG_DFL;
#endif
};

SIGNAL_DISPOSITIONS& call_signal_dispositions();

}  // namespace ozk_py

#endif
