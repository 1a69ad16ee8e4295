// Frames on SOCK_SEQPACKET sockets: one record each, its bytes and the
// descriptors passed with it (SCM_RIGHTS); a frame whose own bytes would
// exceed FRAME_LIMIT travels as a sealed memory file, the record then holding
// only its size.
#ifndef LYR_PYTHON_ISOLATED_WIRE_FRAMES_H
#define LYR_PYTHON_ISOLATED_WIRE_FRAMES_H

#include "isolated/wire_codec.h"

namespace lyr_python::isolated {

/// Sends one frame; false when the peer is gone (EPIPE, ECONNRESET).
bool send_frame(int socket, const WIRE_WRITER& frame);

enum class RECEIVE { FRAME, END, TIMEOUT };

/// Receives one frame. `timeout_ms` < 0 waits for ever. END: the peer closed
/// its end (or reset it). A frame whose descriptors could not all be
/// received is a WIRE_ERROR, and none of them stays open.
RECEIVE receive_frame(int socket, WIRE_READER& frame, int timeout_ms = -1);

}  // namespace lyr_python::isolated

#endif
