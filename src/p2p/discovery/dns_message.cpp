/*
 * Converts between a Message and the bytes of a DNS packet. Encode appends the header, the
 * questions and the three record sections to one buffer through putName and putRecord, and checks
 * the total size at the end. Decode walks the packet with a Reader, a cursor whose reads check
 * bounds before they advance, and fills the sections in wire order. The two sides are not
 * symmetric: Decode follows name compression pointers, while Encode writes names out in full, so a
 * decoded message can encode to different bytes. Errors stop either direction at once and no
 * partial result is returned.
 */
#include "p2p/discovery/dns_message.h"

#include <fmt/format.h>

#include "util/ascii.h"

namespace lodestash::p2p::dns {

namespace {

// Applied to the dotted text of a name, both when writing and while a name is being assembled from
// labels.
constexpr size_t kMaxNameLen = 255;
// Questions count towards this limit too: Decode compares it with the sum of all four header
// counts.
constexpr size_t kMaxRecords = 256;  // per message, all sections together
constexpr int kMaxPointerJumps = 32;

void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

// Writes each label as a length byte plus its text, then a zero byte: "ab.local" becomes 2 "ab" 5
// "local" 0. An empty name gives just the zero (the root), and one trailing dot changes nothing
// because the loop then ends on an empty rest. On an error, the labels already appended stay in
// `out`, so the caller must drop the buffer.
util::Status putName(Bytes& out, std::string_view name) {
  if (name.size() > kMaxNameLen) return util::Error::New("dns name too long");
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    // A length byte has room for 63 only, since its top two bits mark a compression pointer. The
    // empty check rejects "a..b", whose zero length would end the name early.
    if (label.empty() || label.size() > 63) {
      return util::Errorf("invalid dns label in {:?}", std::string(name));
    }
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
  return util::Ok();
}

util::Status putRecord(Bytes& out, const Record& r) {
  LS_TRY_STATUS(putName(out, r.name));
  put16(out, r.type);
  put16(out, r.rclass);
  put32(out, r.ttl);
  // The data is built apart from `out` because its 16-bit length must be written before it.
  Bytes rdata;
  switch (r.type) {
    case kPTR:
      LS_TRY_STATUS(putName(rdata, r.target));
      break;
    case kSRV:
      put16(rdata, r.priority);
      put16(rdata, r.weight);
      put16(rdata, r.port);
      LS_TRY_STATUS(putName(rdata, r.target));
      break;
    case kTXT:
      for (const auto& s : r.txt) {
        if (s.size() > 255) return util::Error::New("txt string too long");
        rdata.push_back(static_cast<uint8_t>(s.size()));
        rdata.insert(rdata.end(), s.begin(), s.end());
      }
      if (r.txt.empty()) rdata.push_back(0);  // a TXT record holds at least one string
      break;
    case kA:
    case kAAAA:
      rdata = r.ip;
      break;
    default:
      rdata = r.raw;
  }
  if (rdata.size() > 0xffff) return util::Error::New("rdata too long");
  put16(out, static_cast<uint16_t>(rdata.size()));
  out.insert(out.end(), rdata.begin(), rdata.end());
  return util::Ok();
}

// Keeps pos_ at or below the packet size. The bounds checks subtract pos_ from that size in
// unsigned arithmetic, so a seek past the end would make them pass wrongly; seek itself checks
// nothing.
class Reader {
 public:
  explicit Reader(ByteView msg) : msg_(msg) {}
  size_t pos() const { return pos_; }
  void seek(size_t p) { pos_ = p; }
  util::Result<uint16_t> u16() {
    if (msg_.size() - pos_ < 2) return util::Error::New("dns message truncated");
    uint16_t v = static_cast<uint16_t>(msg_[pos_] << 8 | msg_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  util::Result<uint32_t> u32() {
    LS_TRY(uint16_t hi, u16());
    LS_TRY(uint16_t lo, u16());
    return static_cast<uint32_t>(hi) << 16 | lo;
  }
  // The result is a view into the packet, not a copy, so what must outlive the packet has to be
  // copied out, as readRecord does.
  util::Result<ByteView> take(size_t n) {
    if (msg_.size() - pos_ < n) return util::Error::New("dns message truncated");
    ByteView v = msg_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  // A possibly compressed name starting at the current position. Pointers
  // must point backwards, which together with the jump limit rules out loops.
  util::Result<std::string> name() {
    std::string out;
    // The walk uses its own position, and pos_ moves only once the whole name has been read.
    size_t p = pos_;
    size_t resume = 0;  // where to continue after the first pointer
    bool jumped = false;
    for (int jumps = 0;;) {
      if (p >= msg_.size()) return util::Error::New("dns name truncated");
      uint8_t len = msg_[p];
      if (len == 0) {
        ++p;
        break;
      }
      if ((len & 0xc0) == 0xc0) {
        if (p + 1 >= msg_.size()) return util::Error::New("dns name truncated");
        // The offset is 14 bits, counted from the start of the message: the bytes c0 0c give 0 <<
        // 8 | 12, which is the first byte after the 12-byte header.
        size_t target = static_cast<size_t>(len & 0x3f) << 8 | msg_[p + 1];
        if (target >= p || ++jumps > kMaxPointerJumps) {
          return util::Error::New("bad dns name compression pointer");
        }
        // Only the first pointer sets the place to go on from. Later ones are met inside earlier
        // parts of the packet, and resuming after them would reread old data.
        if (!jumped) resume = p + 2;
        jumped = true;
        p = target;
        continue;
      }
      // Pointers are handled above, so this catches lengths whose top bits are 01 or 10, from 64
      // to 191.
      if (len > 63) return util::Error::New("bad dns label length");
      if (p + 1 + len > msg_.size()) return util::Error::New("dns name truncated");
      if (!out.empty()) out.push_back('.');
      out.append(reinterpret_cast<const char*>(msg_.data() + p + 1), len);
      if (out.size() > kMaxNameLen) return util::Error::New("dns name too long");
      p += 1 + len;
    }
    pos_ = jumped ? resume : p;
    return out;
  }

 private:
  ByteView msg_;
  size_t pos_ = 0;
};

util::Result<Record> readRecord(Reader& r) {
  Record rec;
  LS_TRY(rec.name, r.name());
  LS_TRY(rec.type, r.u16());
  LS_TRY(rec.rclass, r.u16());
  LS_TRY(rec.ttl, r.u32());
  LS_TRY(uint16_t rdlen, r.u16());
  // The data's bounds are noted and checked with take first; PTR and SRV data is then reread
  // through the whole-message reader, because names in it may point back to earlier parts of the
  // packet.
  size_t start = r.pos();
  LS_TRY(ByteView rdata, r.take(rdlen));
  size_t end = r.pos();
  switch (rec.type) {
    case kPTR: {
      r.seek(start);
      LS_TRY(rec.target, r.name());
      // The name is read without regard to rdlen, so it may run into the next record; this
      // comparison catches that, including a record with rdlen 0.
      if (r.pos() > end) return util::Error::New("ptr record overruns its data");
      break;
    }
    case kSRV: {
      r.seek(start);
      LS_TRY(rec.priority, r.u16());
      LS_TRY(rec.weight, r.u16());
      LS_TRY(rec.port, r.u16());
      LS_TRY(rec.target, r.name());
      if (r.pos() > end) return util::Error::New("srv record overruns its data");
      break;
    }
    case kTXT: {
      // Splits the data into length-prefixed strings: 2 "ab" 0 gives "ab" and an empty string.
      // Data of length 0 gives no strings at all.
      size_t i = 0;
      while (i < rdata.size()) {
        size_t n = rdata[i];
        if (i + 1 + n > rdata.size()) return util::Error::New("txt string overruns its record");
        rec.txt.emplace_back(reinterpret_cast<const char*>(rdata.data() + i + 1), n);
        i += 1 + n;
      }
      break;
    }
    case kA:
    case kAAAA:
      if (rdata.size() != (rec.type == kA ? 4u : 16u)) {
        return util::Error::New("bad address record length");
      }
      rec.ip.assign(rdata.begin(), rdata.end());
      break;
    default:
      rec.raw.assign(rdata.begin(), rdata.end());
  }
  // Puts the cursor at the end given by rdlen whatever the branch consumed, so unused bytes after
  // a name are skipped and the next record starts in the right place.
  r.seek(end);
  return rec;
}

}  // namespace

util::Result<Bytes> Encode(const Message& m) {
  Bytes out;
  put16(out, m.id);
  put16(out, m.flags);
  // The narrowing of the counts cannot go unnoticed: an entry takes at least 5 bytes, so more than
  // 65535 of them fail the size check below.
  put16(out, static_cast<uint16_t>(m.questions.size()));
  put16(out, static_cast<uint16_t>(m.answers.size()));
  put16(out, static_cast<uint16_t>(m.authorities.size()));
  put16(out, static_cast<uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    LS_TRY_STATUS(putName(out, q.name));
    put16(out, q.type);
    put16(out, q.qclass);
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section) LS_TRY_STATUS(putRecord(out, r));
  }
  if (out.size() > kMaxMessageSize) return util::Error::New("dns message too large");
  return out;
}

util::Result<Message> Decode(ByteView packet) {
  if (packet.size() > kMaxMessageSize) return util::Error::New("dns message too large");
  Reader r(packet);
  Message m;
  LS_TRY(m.id, r.u16());
  LS_TRY(m.flags, r.u16());
  LS_TRY(uint16_t qd, r.u16());
  LS_TRY(uint16_t an, r.u16());
  LS_TRY(uint16_t ns, r.u16());
  LS_TRY(uint16_t ar, r.u16());
  // Every question takes at least 5 bytes and every record 11, so counts
  // beyond what the packet can hold are rejected before anything is reserved.
  size_t records = static_cast<size_t>(an) + ns + ar;
  // One question and two records need at least 5 + 22 = 27 bytes. The header is not counted, so
  // this is only a lower bound; the reads below still find truncation.
  if (qd + records > kMaxRecords || qd * 5 + records * 11 > packet.size()) {
    return util::Error::New("dns record counts exceed the message");
  }
  for (int i = 0; i < qd; ++i) {
    Question q;
    LS_TRY(q.name, r.name());
    LS_TRY(q.type, r.u16());
    LS_TRY(q.qclass, r.u16());
    m.questions.push_back(std::move(q));
  }
  std::pair<std::vector<Record>*, uint16_t> sections[] = {
      {&m.answers, an}, {&m.authorities, ns}, {&m.additionals, ar}};
  for (auto& [section, count] : sections) {
    for (int i = 0; i < count; ++i) {
      LS_TRY(Record rec, readRecord(r));
      section->push_back(std::move(rec));
    }
  }
  // Bytes left over after the last counted record are ignored.
  return m;
}

bool NameEquals(std::string_view a, std::string_view b) {
  return util::EqualFoldAscii(a, b);
}

}  // namespace lodestash::p2p::dns
