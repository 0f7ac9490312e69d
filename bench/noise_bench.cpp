// Noise transport cost: encrypt + decrypt of maximal frames (65519 plaintext
// bytes, about 64 KiB) through the Noise cipher state, against bare OpenSSL
// ChaCha20-Poly1305 on the same sizes in the same run, plus the secured
// connection end to end over an in-memory pipe. Prints one JSON line per
// figure and the ratios.
//   noise_bench [MiB per figure, default 512]
//
// bench-deps: lodestash_p2p lodestash_p2p_testing lodestash_util
// bench-main: own
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "p2p/noise/noise_conn.h"
#include "p2p/testing/pipe_conn.h"

using namespace lodestash;
using namespace lodestash::p2p;

namespace {

constexpr size_t kFrame = kNoiseMaxPlaintext;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Bare EVP: one context per direction, key set once, nonce per message.
double RawAead(size_t frames) {
  Bytes key(32, 1), plain(kFrame, 0xab), ct(kFrame + 16), back(kFrame);
  uint8_t nonce[12] = {};
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < frames; ++i) {
    std::memcpy(nonce + 4, &i, 8);
    int len = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(enc, ct.data(), &len, plain.data(), kFrame);
    EVP_EncryptFinal_ex(enc, ct.data() + kFrame, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, ct.data() + kFrame);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(dec, back.data(), &len, ct.data(), kFrame);
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, ct.data() + kFrame);
    if (EVP_DecryptFinal_ex(dec, back.data() + kFrame, &len) != 1) std::abort();
  }
  double s = Seconds(start);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  return s;
}

// The Noise cipher states as the secured connection uses them.
double NoiseCipher(size_t frames) {
  noise::CipherState send, recv;
  send.SetKey(Bytes(32, 1));
  recv.SetKey(Bytes(32, 1));
  Bytes plain(kFrame, 0xab), wire;
  wire.reserve(kFrame + 16);
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < frames; ++i) {
    wire.clear();
    if (!send.EncryptTo({}, plain, wire)) std::abort();
    if (!recv.DecryptInPlace({}, wire.data(), wire.size())) std::abort();
  }
  return Seconds(start);
}

// NoiseConn to NoiseConn over an in-memory pipe: framing, buffering and the
// reader thread included.
double NoiseConnPipe(size_t frames) {
  auto [a, b] = NewPipeConnPair(1 << 20);
  noise::CipherState s1, r1, s2, r2;
  s1.SetKey(Bytes(32, 1));
  r1.SetKey(Bytes(32, 2));
  s2.SetKey(Bytes(32, 2));
  r2.SetKey(Bytes(32, 1));
  NoiseConn writer(std::move(a), std::move(s1), std::move(r1));
  NoiseConn reader(std::move(b), std::move(s2), std::move(r2));
  const size_t total = frames * kFrame;
  auto ctx = util::Context::Background();
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    Bytes chunk(kFrame, 0xab);
    for (size_t i = 0; i < frames; ++i) {
      if (!writer.Write(ctx, chunk)) std::abort();
    }
  });
  Bytes buf(256 << 10);
  size_t got = 0;
  while (got < total) {
    auto n = reader.Read(ctx, buf);
    if (!n) std::abort();
    got += *n;
  }
  t.join();
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  size_t frames = mib * (1 << 20) / kFrame;
  double mibs = static_cast<double>(frames * kFrame) / (1 << 20);
  // Warm up both code paths once.
  RawAead(64);
  NoiseCipher(64);
  double raw = RawAead(frames), nc = NoiseCipher(frames), conn = NoiseConnPipe(frames);
  auto line = [&](const char* name, double s) {
    std::printf("{\"bench\":\"noise\",\"figure\":\"%s\",\"frame_bytes\":%zu,\"mib\":%.0f,"
                "\"seconds\":%.3f,\"mib_per_s\":%.1f}\n",
                name, kFrame, mibs, s, mibs / s);
  };
  line("raw_chacha20poly1305_encrypt_decrypt", raw);
  line("noise_cipherstate_encrypt_decrypt", nc);
  line("noise_conn_pipe_write_read", conn);
  std::printf("{\"bench\":\"noise\",\"ratio_cipherstate_vs_raw\":%.3f,\"ratio_conn_vs_raw\":%.3f}\n",
              raw / nc, raw / conn);
  return 0;
}
