// libFuzzer target: what a peer's TLS certificate reaches, the X.509 parse
// and the libp2p checks (VerifyCertificateDer), and the signed-key extension
// decoder on its own.
#include <ctime>

#include "p2p/tls/tls_cert.h"

using namespace lodestash;
using namespace lodestash::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  if (auto sk = tls::DecodeSignedKey(in)) {
    // What decodes must encode back to the same bytes (DER is canonical).
    if (tls::EncodeSignedKey(*sk) != Bytes(in.begin(), in.end())) __builtin_trap();
    (void)UnmarshalPublicKey(sk->publicKey);
  }
  (void)tls::VerifyCertificateDer(in, std::time(nullptr));
  return 0;
}
