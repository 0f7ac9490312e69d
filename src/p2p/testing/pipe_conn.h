// An in-memory, connected pair of Conns for deterministic tests of the layers
// above the transport (yamux, identify, protocol handlers). Each direction is
// an unbounded byte queue unless a capacity is given, in which case Write
// blocks while the queue is full (like a TCP send buffer). Close on one end
// makes the other end's reads fail with ErrEndOfStream once they have drained
// the queue; reads and writes on the closed end itself fail with a "pipe
// closed" error. Safe to use from several threads.
#pragma once

#include <utility>

#include "p2p/core/conn.h"

namespace lodestash::p2p {

std::pair<ConnPtr, ConnPtr> NewPipeConnPair(size_t capacity = 0);

}  // namespace lodestash::p2p
