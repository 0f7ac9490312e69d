// NoiseConn: the secured channel after a Noise handshake. Each message on the
// wire is uint16_be(length) || ChaCha20-Poly1305 ciphertext || tag, at most
// 65535 bytes, so a write is split into pieces of at most 65519 plaintext
// bytes (kNoiseWritePlaintext below says which size this side writes). Any authentication failure
// is fatal: the connection is closed. Read fails with ErrEndOfStream when the raw connection ends
// between frames and with ErrUnexpectedEof when it ends inside one. Reads and writes may run on
// different threads at once; each direction is serialised by its own mutex.
//
// Copies are kept to what the cipher does anyway:
//   - Read decrypts whole messages straight from the raw bytes into the
//     caller's buffer when they fit there (as many as fit), and in place in
//     its own buffer otherwise; only then does it copy.
//   - WriteV encrypts its pieces straight from where they lie into one
//     buffer of up to four messages, sent with one write.
// The read buffer grows while data streams in (up to 256 KiB per raw read);
// it, and a write buffer grown past 128 KiB, are given up once the
// connection has been quiet for a second, so an idle connection holds little
// memory. (The release runs on the reading thread: a connection nobody
// reads keeps its write buffer.)
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "p2p/core/conn.h"
#include "p2p/noise/noise_handshake.h"
#include "util/context.h"
#include "util/thread_annotations.h"

namespace lodestash::p2p {

inline constexpr size_t kNoiseMaxPlaintext = kNoiseMaxMessage - noise::kTagLen;
// Plaintext bytes of the messages this side writes: a little under the
// largest a message can carry. OpenSSL's ChaCha20 works through 512-byte
// groups of blocks, and a message whose last group holds seven or eight
// whole blocks takes a much slower path (measured here: 65519-byte messages
// seal and open at about 3.0 GiB/s per core, 65471-byte ones at 3.9 GiB/s).
// 65471 = 127 * 512 + 447 is the largest size without such a tail. Reading
// accepts any size up to kNoiseMaxPlaintext, as the wire allows.
inline constexpr size_t kNoiseWritePlaintext = 65471;
static_assert(kNoiseWritePlaintext % 512 < 448 && kNoiseWritePlaintext <= kNoiseMaxPlaintext);

class NoiseConn final : public Conn {
 public:
  NoiseConn(ConnPtr raw, noise::CipherState send, noise::CipherState recv);
  ~NoiseConn() override;

  // On failure the contents of `buf` are unspecified (they may hold
  // unauthenticated bytes).
  util::Result<size_t> Read(const util::Context& ctx, std::span<uint8_t> buf) override;
  util::Status Write(const util::Context& ctx, ByteView data) override;
  util::Status WriteV(const util::Context& ctx, std::span<const ByteView> parts) override;
  // True at once when decrypted bytes or a whole message are buffered;
  // otherwise waits on the raw connection. When `limit` passes first, the
  // large buffers of a quiet connection are given up.
  util::Result<bool> WaitReadable(const util::Context& ctx, util::Duration limit) override;
  void Close() override;
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }

 private:
  // Makes sure a whole message is in in_ and returns its length (ciphertext
  // and tag). With wait false, returns 0 instead of reading the raw
  // connection. ErrEndOfStream at a clean end between frames,
  // ErrUnexpectedEof inside one.
  util::Result<size_t> nextFrame(const util::Context& ctx, bool wait) REQUIRES(readMu_);
  // Moves the unread bytes to the front and sizes the buffer for the next
  // raw read: room for at least minWant more bytes.
  void reserveIn(size_t minWant) REQUIRES(readMu_);
  // Lets the large buffers go: the read buffer when it holds nothing, the
  // write buffer when no write used it for a while.
  void releaseIdleBuffers() REQUIRES(readMu_);
  // Fails the read side for good (closing the connection) unless the error
  // is the context's or the peer's clean end.
  util::Error failRead(const util::Error& e) REQUIRES(readMu_);

  ConnPtr raw_;
  std::mutex readMu_;
  noise::CipherState recv_ GUARDED_BY(readMu_);
  std::unique_ptr<uint8_t[]> in_ GUARDED_BY(readMu_);  // raw bytes received
  size_t inCap_ GUARDED_BY(readMu_) = 0;
  size_t inStart_ GUARDED_BY(readMu_) = 0;  // first byte of in_ not yet taken as a frame
  size_t inEnd_ GUARDED_BY(readMu_) = 0;    // end of valid bytes in in_
  // Decrypted bytes not yet returned, in in_.
  size_t plainPos_ GUARDED_BY(readMu_) = 0, plainEnd_ GUARDED_BY(readMu_) = 0;
  size_t readSize_ GUARDED_BY(readMu_);      // bytes asked of the next raw read
  bool drained_ GUARDED_BY(readMu_) = true;  // the last raw read did not fill its room
  std::optional<util::Error> readErr_ GUARDED_BY(readMu_);  // sticky failure

  std::mutex writeMu_;
  noise::CipherState send_ GUARDED_BY(writeMu_);
  std::unique_ptr<uint8_t[]> out_ GUARDED_BY(writeMu_);  // wire bytes of the batch being sent
  size_t outCap_ GUARDED_BY(writeMu_) = 0;
  std::vector<ByteView> pieces_ GUARDED_BY(writeMu_);  // the plaintext pieces of one message
  // Whether out_ is large (the reader's idle check looks without the lock),
  // and when it was last used (steady clock ticks).
  std::atomic<bool> outLarge_{false};
  std::atomic<int64_t> lastWrite_{0};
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
