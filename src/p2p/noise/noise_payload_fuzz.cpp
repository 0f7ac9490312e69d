// libFuzzer target: the Noise handshake payload decoder, and a responder
// reading arbitrary message-3 bytes after a genuine first exchange.
#include "p2p/noise/noise_handshake.h"

using namespace lodestash;
using namespace lodestash::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  if (auto p = DecodeNoisePayload(in)) {
    (void)UnmarshalPublicKey(p->identityKey);
  }
  static const Bytes kIni = Ed25519PrivateFromSeed(Bytes(32, 1));
  static const Bytes kRes = Ed25519PrivateFromSeed(Bytes(32, 2));
  NoiseConfig ic, rc;
  ic.initiator = true;
  ic.identityKey = kIni;
  ic.staticKey = *noise::KeypairFromPrivate(Bytes(32, 3));
  ic.ephemeralKey = *noise::KeypairFromPrivate(Bytes(32, 4));
  rc.identityKey = kRes;
  rc.staticKey = *noise::KeypairFromPrivate(Bytes(32, 5));
  rc.ephemeralKey = *noise::KeypairFromPrivate(Bytes(32, 6));
  auto ini = NoiseHandshake::New(ic);
  auto res = NoiseHandshake::New(rc);
  (void)res->ReadMessage1(*ini->WriteMessage1());
  (void)res->WriteMessage2();
  (void)res->ReadMessage3(in);
  // And an initiator reading arbitrary message-2 bytes.
  auto ini2 = NoiseHandshake::New(ic);
  (void)ini2->WriteMessage1();
  (void)ini2->ReadMessage2(in);
  return 0;
}
