// Errors shared by every stream type (yamux streams and the host's streams).
#pragma once

#include "util/error.h"

namespace lodestash::p2p {

// Returned by Read/Write on a stream the remote reset (or that this side reset).
inline const util::Error ErrStreamReset = util::Error::New("stream reset");
// Returned by Write after CloseWrite/Close, and by Read after Close.
inline const util::Error ErrStreamClosed = util::Error::New("stream closed");

}  // namespace lodestash::p2p
