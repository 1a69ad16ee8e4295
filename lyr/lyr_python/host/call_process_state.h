// The host process's state that a call hands back as it found it: what
// Python may change while it runs, saved as the call takes the interpreter
// and put back as it gives it back. Further pieces of process state belong
// here, next to the signals and the environment.
#ifndef LYR_PYTHON_HOST_CALL_PROCESS_STATE_H
#define LYR_PYTHON_HOST_CALL_PROCESS_STATE_H

#include "process_environment.h"
#include "signal_dispositions.h"

namespace ozk_py {

class CALL_PROCESS_STATE {
public:
    /// Before the interpreter is taken: saves the host's state and sets up
    /// what Python needs while it runs.
    void save();
    /// After a start-up that failed, which can only have changed signals.
    void restore_signals() const { signals_.restore(); }
    /// After the interpreter was given back. Returns the environment as the
    /// call left it: what the interpreter's os.environ still holds.
    ENVIRONMENT restore();

    /// The host's environment as the call began.
    const ENVIRONMENT& environment() const { return environment_; }

private:
    SIGNAL_DISPOSITIONS signals_;
    ENVIRONMENT environment_;
};

}  // namespace ozk_py

#endif
