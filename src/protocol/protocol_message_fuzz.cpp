// Fuzz target: one peer message as the other side of a stream sends it. The
// first input byte picks the exchange and direction (a stat request, a
// retrieve answer, ...); the rest is what arrives on the stream before the
// sender half-closes. It is read and decoded exactly as the handlers and the
// asking side do, under that exchange's size limit.
//
// Checked besides not crashing: a message that decodes encodes to text that
// reads back as one whole message, decodes, and encodes to the same text.
#include <cstdlib>
#include <string>

#include "protocol/framing.h"
#include "protocol/mem_stream_test_util.h"

namespace {

using namespace lodestash;
using namespace lodestash::protocol;

void check(bool ok) {
  if (!ok) std::abort();
}

// Reads one message of type M that `input` carries, as the answering side
// (request) or the asking side (response) of `protocolId`.
template <class M>
util::Status read(const char* protocolId, bool request, ByteView input, M* m) {
  auto ctx = util::Context::Background();
  auto [asker, answerer] = testing::NewMemStreamPair(protocolId);
  auto& from = request ? *asker : *answerer;
  auto& to = request ? *answerer : *asker;
  (void)from.Write(ctx, input);
  (void)from.CloseWrite();
  return request ? ReadRequest(ctx, to, m) : ReadResponse(ctx, to, m);
}

template <class M>
void run(const char* protocolId, bool request, ByteView input) {
  M m;
  if (!read(protocolId, request, input, &m)) return;
  std::string text = Encode(m);
  // Escaping can make the text longer than what was read ('<' is written as
  // \u003c): past the exchange's limit it is not read back.
  auto limits = LimitsFor(protocolId);
  if (text.size() + 1 > (request ? limits.request : limits.response)) return;
  M again;
  check(read(protocolId, request, AsBytes(text + "\n"), &again).ok());
  check(Encode(again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  switch (data[0] % 14) {
    case 0:
      run<StatRequest>(kProtocolStat, true, in);
      break;
    case 1:
      run<StatResponse>(kProtocolStat, false, in);
      break;
    case 2:
      run<ReserveRequest>(kProtocolReserve, true, in);
      break;
    case 3:
      run<ReserveResponse>(kProtocolReserve, false, in);
      break;
    case 4:
      run<StoreRequest>(kProtocolStore, true, in);
      break;
    case 5:
      run<StoreResponse>(kProtocolStore, false, in);
      break;
    case 6:
      run<RetrieveRequest>(kProtocolRetrieve, true, in);
      break;
    case 7:
      run<RetrieveResponse>(kProtocolRetrieve, false, in);
      break;
    case 8:
      run<DeleteRequest>(kProtocolDelete, true, in);
      break;
    case 9:
      run<DeleteResponse>(kProtocolDelete, false, in);
      break;
    case 10:
      run<RootIndexStoreRequest>(kProtocolRootIndexStore, true, in);
      break;
    case 11:
      run<RootIndexStoreResponse>(kProtocolRootIndexStore, false, in);
      break;
    case 12:
      run<RootIndexFetchRequest>(kProtocolRootIndexFetch, true, in);
      break;
    case 13:
      run<RootIndexFetchResponse>(kProtocolRootIndexFetch, false, in);
      break;
  }
  return 0;
}
