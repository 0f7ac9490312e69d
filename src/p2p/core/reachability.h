// Whether this host can be reached from the internet, as AutoNAT decides it
// by asking peers to dial back.
#pragma once

#include <string_view>

namespace lodestash::p2p {

enum class Reachability { Unknown, Public, Private };

// "unknown", "public", "private".
constexpr std::string_view ReachabilityName(Reachability r) {
  switch (r) {
    case Reachability::Public:
      return "public";
    case Reachability::Private:
      return "private";
    case Reachability::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace lodestash::p2p
