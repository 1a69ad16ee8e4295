// The frames that the host, the worker and a call's child exchange over
// SOCK_SEQPACKET sockets, and the tiny writer and reader of the values they
// carry. A frame is one record: its bytes and the descriptors passed with it
// (SCM_RIGHTS). A byte block above BLOCK_IN_MEMORY_FILE travels as a sealed
// memory file of its own, mapped by the reader, so a large bitstream is
// copied once on each side instead of streamed; a frame whose own bytes
// would exceed FRAME_LIMIT travels the same way.
//
// A large block is never held twice for long: a movable block's file is
// freed as the child reads it into the bytearray its script gets, and a
// block the child lends is freed in the child as the host copies it out.
//
// The parts, each with a header of its own:
//   wire_memory.h      descriptors, memory files, wiped buffers
//   wire_codec.h       the writer and reader of a frame's values
//   block_moves.h      the forms a byte block travels in
//   child_call_moves.h what a call's child moved instead of copying
//   wire_frames.h      sending and receiving frames on a socket
#ifndef LYR_PYTHON_ISOLATED_WIRE_H
#define LYR_PYTHON_ISOLATED_WIRE_H

#include "isolated/block_moves.h"
#include "isolated/child_call_moves.h"
#include "isolated/wire_codec.h"
#include "isolated/wire_frames.h"
#include "isolated/wire_memory.h"

#endif
