// The general JSON reader: nlohmann's parser driven through its event
// interface into a document we build ourselves, so that nesting depth and the
// memory the document takes are counted while it grows and parsing stops as
// soon as either passes its limit (see ParseLimits in json.h).
#include <vector>

#include "util/json.h"

namespace lodestash::util::json {

namespace {

// What one piece of a parsed document costs, measured with glibc malloc on
// x86-64 (rounded up): the 16-byte value slot is doubled for array elements
// to cover the slack of a growing vector; every heap block carries a 16-byte
// header. Strings of up to 15 bytes live inside their std::string.
constexpr size_t kSlotCost = 32;
constexpr size_t kStringCost = 48;
constexpr size_t kArrayCost = 48;
constexpr size_t kObjectCost = 64;
constexpr size_t kMemberCost = 96;

size_t textCost(size_t len) { return len > 15 ? len + 1 + 16 : 0; }

class BoundedBuilder {
 public:
  BoundedBuilder(Value& root, const ParseLimits& limits, size_t textBytes)
      : root_(root), limits_(limits), size_(textBytes), budget_(limits.MemoryBudget(textBytes)) {}

  bool null() { return put(Value(nullptr), 0); }
  bool boolean(bool v) { return put(Value(v), 0); }
  bool number_integer(Value::number_integer_t v) { return put(Value(v), 0); }
  bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v), 0); }
  bool number_float(Value::number_float_t v, const Value::string_t&) { return put(Value(v), 0); }
  bool string(Value::string_t& v) {
    // The parser's token buffer becomes the value, with its growth slack.
    size_t cost = kStringCost + textCost(v.capacity());
    return put(Value(std::move(v)), cost);
  }
  bool binary(Value::binary_t&) { return fail(Error::New("json: binary values are not JSON")); }

  bool start_object(std::size_t) { return open(Value(Value::value_t::object), kObjectCost); }
  bool key(Value::string_t& k) {
    if (!charge(kMemberCost + textCost(k.size()))) return false;
    member_ = &stack_.back()->operator[](k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Value(Value::value_t::array), kArrayCost); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return fail(Error::New(ex.what()));
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  bool fail(Error e) {
    if (!error_) error_ = std::move(e);
    return false;
  }

  bool charge(size_t cost) {
    used_ += cost;
    if (used_ <= budget_) return true;
    return fail(Errorf("json: document of {} bytes needs more than {} bytes of memory to decode",
                       size_, budget_));
  }

  // Places a value where the parser is: the root, the next array element or
  // the member whose key came last.
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    *member_ = std::move(v);
    return member_;
  }

  bool put(Value v, size_t cost) {
    if (!charge(kSlotCost + cost)) return false;
    place(std::move(v));
    return true;
  }

  bool open(Value v, size_t cost) {
    if (stack_.size() >= limits_.maxDepth) {
      return fail(Errorf("json: nesting deeper than {} levels", limits_.maxDepth));
    }
    if (!charge(kSlotCost + cost)) return false;
    stack_.push_back(place(std::move(v)));
    return true;
  }

  Value& root_;
  const ParseLimits& limits_;
  size_t size_;
  size_t budget_;
  size_t used_ = 0;
  std::vector<Value*> stack_;
  Value* member_ = nullptr;
  std::optional<Error> error_;
};

}  // namespace

size_t ParseLimits::MemoryBudget(size_t textBytes) const {
  return memoryFloor + memoryPerByte * textBytes;
}

Result<Value> Parse(std::string_view text, const ParseLimits& limits) {
  Value root;
  BoundedBuilder b(root, limits, text.size());
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &b);
  } catch (const std::bad_alloc&) {
    return Error::New("json: out of memory");
  } catch (const Value::exception& e) {
    return Error::New(e.what());
  }
  if (b.error()) return *b.error();
  if (!ok) return Error::New("json: parse failed");
  return root;
}

}  // namespace lodestash::util::json
