// NoiseConn: the secured channel after a Noise handshake. Each message on the
// wire is uint16_be(length) || ChaCha20-Poly1305 ciphertext || tag, at most
// 65535 bytes, so a write is split into pieces of at most 65519 plaintext
// bytes. Any authentication failure is fatal: the connection is closed.
// Read fails with ErrEndOfStream when the raw connection ends between frames
// and with ErrUnexpectedEof when it ends inside one. Reads and writes may run
// on different threads at once; each direction is serialised by its own mutex.
//
// Frames are decrypted in place in the read buffer, which grows while data
// streams in (up to 256 KiB per raw read) and shrinks back to 16 KiB once the
// connection has been quiet for a second, so an idle connection holds little
// memory.
#pragma once

#include <mutex>
#include <optional>

#include "p2p/core/conn.h"
#include "p2p/noise/noise_handshake.h"
#include "util/context.h"

namespace lodestash::p2p {

inline constexpr size_t kNoiseMaxPlaintext = kNoiseMaxMessage - noise::kTagLen;

class NoiseConn final : public Conn {
 public:
  NoiseConn(ConnPtr raw, noise::CipherState send, noise::CipherState recv);
  ~NoiseConn() override;

  util::Result<size_t> Read(const util::Context& ctx, std::span<uint8_t> buf) override;
  util::Status Write(const util::Context& ctx, ByteView data) override;
  void Close() override;
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }

 private:
  // Decrypts the next non-empty message in place, sets plainPos_/plainEnd_
  // to it and returns its length. ErrEndOfStream at a clean end between
  // frames, ErrUnexpectedEof inside one.
  util::Result<size_t> ReadMessage(const util::Context& ctx);
  // Moves the unread bytes to the front and sizes the buffer for the next
  // raw read: room for at least minWant more bytes.
  void reserveIn(size_t minWant);

  ConnPtr raw_;
  std::mutex readMu_;  // guards recv_, in*, plain*, read*
  noise::CipherState recv_;
  std::unique_ptr<uint8_t[]> in_;  // raw bytes received; decrypted in place
  size_t inCap_ = 0;
  size_t inStart_ = 0;                  // first byte of in_ not yet taken as a frame
  size_t inEnd_ = 0;                    // end of valid bytes in in_
  size_t plainPos_ = 0, plainEnd_ = 0;  // decrypted bytes not yet returned, in in_
  size_t readSize_;                     // bytes asked of the next raw read
  bool drained_ = true;                 // the last raw read did not fill its room
  std::optional<util::Error> readErr_;  // sticky failure

  std::mutex writeMu_;  // guards send_, out_
  noise::CipherState send_;
  Bytes out_;
};

// Runs the handshake over `raw` (framing each message) and returns the
// secured channel. `cfg.initiator` picks the role.
struct SecureResult {
  std::unique_ptr<NoiseConn> conn;
  PeerId remotePeer;
  PublicKey remoteKey;
  std::optional<std::string> muxer;  // set when chosen inside the handshake
};
util::Result<SecureResult> SecureConn(const util::Context& ctx, ConnPtr raw, NoiseConfig cfg);

}  // namespace lodestash::p2p
