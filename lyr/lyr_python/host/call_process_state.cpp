#include "call_process_state.h"

namespace ozk_py {

void CALL_PROCESS_STATE::save() {
    signals_.save();
    signals_.ignore_write_signals_while_python_runs();
    environment_ = read_environment();
}

ENVIRONMENT CALL_PROCESS_STATE::restore() {
    ENVIRONMENT left = restore_environment(environment_);
    signals_.restore();
    return left;
}

}  // namespace ozk_py
