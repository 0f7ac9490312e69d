// Fuzz target: the center's wire records as JSON bodies, which clients send
// to the center (requests) and the center sends to boxes (answers). The
// first input byte picks the record; the rest is the body.
//
// Checked besides not crashing: a body that reads into a record writes out
// to JSON that reads back into a record writing the same JSON.
#include <cstdlib>
#include <string>

#include "centerapi/types.h"

namespace {

using namespace lodestash;
using namespace lodestash::centerapi;

template <class T>
void run(std::string_view body) {
  auto v = FromJSON<T>(body);
  if (!v) return;
  std::string text = ToJSON(*v);
  auto again = FromJSON<T>(text);
  if (!again || ToJSON(*again) != text) std::abort();
}

template <class... T>
struct Records {
  static constexpr size_t kCount = sizeof...(T);
  static void Run(size_t i, std::string_view body) {
    size_t k = 0;
    ((k++ == i ? run<T>(body) : void()), ...);
  }
};

using All =
    Records<RegisterRequest, RegisterResponse, BalanceResponse, OpenLeaseRequest, OpenLeaseResponse,
            LeaseActionRequest, ConfirmLeaseResponse, RefundResponse, LeaseListRequest,
            LeaseStatusResult, LeaseResultsResponse, LeaseStatus, LeasesForProviderResponse,
            OfficialNodeInfo, OfficialNodesResponse, BootstrapPeerInfo, BootstrapPeersResponse,
            RanksResponse, TokenRequestCreateRequest, TokenRequestInfo, TokenRequestResponse,
            TokenRequestsResponse, ReleaseInfo, ReleasesResponse, LatestReleaseResponse,
            AttachmentInfo, TicketCreateRequest, TicketMessageRequest, TicketCloseRequest,
            TicketMessageInfo, TicketInfo, TicketResponse, TicketsResponse, AdminSetFeeRequest,
            AdminConfigResponse, AdminSetDownloadURLRequest, AdminSetMinVersionRequest,
            AdminDecideTokenRequestRequest, AdminPublishReleaseRequest, AdminTicketReplyRequest,
            AdminTicketStatusRequest>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  All::Run(data[0] % All::kCount, body);
  return 0;
}
