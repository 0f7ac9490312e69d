/*
 * Builds and reads the DNS messages of the discovery protocol, without sockets or shared state.
 * BuildQueries makes the questions, BuildResponse turns a received query into our answer, and
 * ExtractPeers collects peers from a response. Two layouts are served, one under kServiceDomain
 * and one under kServiceName. In both, the addresses that matter travel as "dnsaddr=" strings in
 * TXT records, each ending in the peer's ID, so a reader needs neither the SRV nor the address
 * records.
 */
#include "p2p/discovery/mdns_records.h"

#include <openssl/rand.h>

#include <map>

namespace lodestash::p2p::mdns {

namespace {

constexpr uint16_t kTypeAny = 255;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True only for a name with something in front of the suffix, split off by a dot: for the suffix
// "x.local", "a.x.local" matches, but "x.local" and "ax.local" do not.
bool endsWithName(std::string_view name, std::string_view suffix) {
  if (name.size() <= suffix.size()) return false;
  return name[name.size() - suffix.size() - 1] == '.' &&
         dns::NameEquals(name.substr(name.size() - suffix.size()), suffix);
}

std::vector<std::string> dnsaddrStrings(const Self& self) {
  std::vector<std::string> out;
  for (const auto& a : self.addrs) {
    // Counts the strings kept, so skipped addresses do not use up the allowance.
    if (out.size() >= kMaxAdvertisedAddrs) break;
    if (a.IsCircuit() || !(a.Has(kProtoIp4) || a.Has(kProtoIp6))) continue;
    std::string s = "dnsaddr=" + a.WithPeerId(self.id).ToString();
    // A TXT string has a one-byte length, and the encoder fails the whole message on a longer one,
    // so an overlong address is dropped alone.
    if (s.size() <= 255) out.push_back(std::move(s));
  }
  return out;
}

dns::Record record(std::string name, uint16_t type, uint32_t ttl) {
  dns::Record r;
  r.name = std::move(name);
  r.type = type;
  r.ttl = ttl;
  return r;
}

dns::Record ptr(std::string owner, std::string target, uint32_t ttl) {
  auto r = record(std::move(owner), dns::kPTR, ttl);
  r.target = std::move(target);
  return r;
}

// SRV, TXT and A/AAAA of the Go form, appended to `out`.
void addInstanceRecords(std::vector<dns::Record>& out, const Self& self) {
  std::string instance = self.peerName + "." + std::string(kServiceDomain);
  std::string hostName = self.peerName + ".local";
  auto srv = record(instance, dns::kSRV, kServiceTtl);
  srv.port = 4001;  // unused by libp2p peers; the addresses are in the TXT
  srv.target = hostName;
  out.push_back(srv);
  auto txt = record(instance, dns::kTXT, kServiceTtl);
  txt.txt = dnsaddrStrings(self);
  out.push_back(txt);
  // At most one A and one AAAA record are added, from the first address of each family.
  bool have4 = false, have6 = false;
  for (const auto& a : self.addrs) {
    if (const auto* c = a.Find(kProtoIp4); c && !have4) {
      auto r = record(hostName, dns::kA, kAddressTtl);
      r.ip = c->value;
      out.push_back(r);
      have4 = true;
    } else if (const auto* c6 = a.Find(kProtoIp6); c6 && !have6) {
      auto r = record(hostName, dns::kAAAA, kAddressTtl);
      r.ip = c6->value;
      out.push_back(r);
      have6 = true;
    }
  }
}

}  // namespace

std::string RandomPeerName() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t buf[64];
  RAND_bytes(buf, sizeof buf);
  // Gives 32 to 63 characters, the upper end being the longest DNS label allowed. buf[0] = 40
  // gives 32 + 40 % 32 = 40. The loop reads at most buf[63], the last byte.
  size_t len = 32 + buf[0] % 32;
  std::string out;
  for (size_t i = 0; i < len; ++i) out.push_back(kAlphabet[buf[i + 1] % 36]);
  return out;
}

std::vector<dns::Message> BuildQueries() {
  std::vector<dns::Message> out;
  for (std::string_view name : {kServiceDomain, kServiceName}) {
    dns::Message m;
    // The class goes without the unicast bit, so BuildResponse on another host marks its reply for
    // the group, where every listener can learn from it.
    m.questions.push_back(dns::Question{std::string(name), dns::kPTR, dns::kClassIN});
    out.push_back(std::move(m));
  }
  return out;
}

// Returns nothing when the message is a response, carries authority records, or asks for no name
// of ours; the caller then stays silent.
std::optional<Response> BuildResponse(const dns::Message& query, const Self& self) {
  if (query.IsResponse() || !query.authorities.empty()) return std::nullopt;
  Response resp;
  dns::Message& m = resp.message;
  m.id = query.id;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  std::string domain(kServiceDomain);
  std::string instance = self.peerName + "." + domain;
  // Each matching question appends a full set of records, even when it repeats an earlier one, so
  // only the first 8 are looked at to limit the reply.
  size_t n = std::min<size_t>(query.questions.size(), 8);
  for (size_t i = 0; i < n; ++i) {
    const auto& q = query.questions[i];
    // DNS names ignore case. The question is lowered here and compared with ==, which requires the
    // service constants to be in lower case themselves.
    std::string name = lower(q.name);
    bool wanted = false;
    if (name == domain && (q.type == dns::kPTR || q.type == kTypeAny)) {
      m.answers.push_back(ptr(domain, instance, kServiceTtl));
      // The PTR alone is the answer; the instance's records go along as additionals to save the
      // asker a second query.
      addInstanceRecords(m.additionals, self);
      wanted = true;
    } else if (name == kServiceName) {
      // The js form: everything in the answer section, one TXT per address.
      std::string jsInstance = self.peerName + "." + std::string(kServiceName);
      m.answers.push_back(ptr(std::string(kServiceName), jsInstance, kAddressTtl));
      for (auto& s : dnsaddrStrings(self)) {
        auto txt = record(jsInstance, dns::kTXT, kAddressTtl);
        txt.txt = {std::move(s)};
        m.answers.push_back(std::move(txt));
      }
      wanted = true;
    } else if (name == lower(instance)) {
      // Here the instance itself was asked for, so its records are the answer. As with the
      // kServiceName form above, the question type is not checked.
      addInstanceRecords(m.answers, self);
      m.answers.push_back(ptr(domain, instance, kServiceTtl));
      m.answers.push_back(ptr(std::string(kDnsSdMeta), domain, kServiceTtl));
      wanted = true;
    } else if (name == kDnsSdMeta && (q.type == dns::kPTR || q.type == kTypeAny)) {
      m.answers.push_back(ptr(std::string(kDnsSdMeta), domain, kServiceTtl));
      wanted = true;
    }
    // One matching question with the bit set makes the whole reply unicast, including answers to
    // questions without it.
    if (wanted && (q.qclass & dns::kUnicastResponseBit)) resp.unicast = true;
  }
  if (m.answers.empty()) return std::nullopt;
  return resp;
}

std::vector<AddrInfo> ExtractPeers(const dns::Message& msg, const PeerId& self) {
  std::map<PeerId, std::vector<Multiaddr>> found;
  std::vector<PeerId> order;
  // Both sections are needed: a reply to a kServiceDomain query has its TXT in the additionals,
  // one to a kServiceName query in the answers.
  for (const auto* section : {&msg.answers, &msg.additionals}) {
    for (const auto& r : *section) {
      if (r.type != dns::kTXT) continue;
      if (!endsWithName(r.name, kServiceDomain) && !endsWithName(r.name, kServiceName)) continue;
      for (const auto& s : r.txt) {
        if (s.rfind("dnsaddr=", 0) != 0) continue;
        auto addr = Multiaddr::Parse(std::string_view(s).substr(8));
        if (!addr) continue;
        auto info = AddrInfo::FromMultiaddr(*addr);
        // An entry is made only after this check, so a peer without a usable address never gets
        // into the result.
        if (!info || info->id == self || info->addrs.empty()) continue;
        // The map joins addresses of one peer spread over several strings or records, and `order`
        // keeps the sequence in which peers first appeared, which the map, sorted by ID, would
        // lose.
        auto [it, fresh] = found.try_emplace(info->id);
        if (fresh) order.push_back(info->id);
        auto& addrs = it->second;
        if (addrs.size() >= kMaxAddrsPerPeer) continue;
        if (std::find(addrs.begin(), addrs.end(), info->addrs[0]) == addrs.end()) {
          addrs.push_back(info->addrs[0]);
        }
      }
    }
  }
  std::vector<AddrInfo> out;
  for (const auto& id : order) out.push_back(AddrInfo{id, found[id]});
  return out;
}

}  // namespace lodestash::p2p::mdns
