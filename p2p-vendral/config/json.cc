// The JSON form of the record (the body of a daemon-create request). The body is read through
// nlohmann's event parser into a small tree that keeps every member in document order,
// repeated keys included, so that "the last of repeated keys wins" holds even when the
// repetitions differ in case ("MTU" and "mtu" name the same key).
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "p2p-vendral/config/codec.h"
#include "p2p-vendral/config/schema.h"

namespace vendral::config {
namespace {

using detail::IsVector;
using detail::Record;
using detail::Schema;

// A named member type rather than std::pair: a pair of an incomplete JValue inside JValue is
// rejected by clang with libstdc++ 12, a plain struct is allowed as a vector element.
struct JMember;

// One parsed JSON value; kind says which of the fields below holds it. Integers also keep their
// decimal text for error messages, so a reader must test kind before taking text as a string.
struct JValue {
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  std::string text;  // a string's value, or a float's literal
  std::vector<JValue> items;
  std::vector<JMember> members;  // in document order
};

struct JMember {
  std::string key;
  JValue value;
};

// Deeper nesting than any record has is refused while parsing, which also keeps the tree's
// recursive destruction shallow whatever the body holds.
constexpr size_t kMaxDepth = 64;

// Turns the parser's events into a JValue tree under root. A callback that returns false stops the
// parse, and error then holds the reason.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  JValue root;
  std::string error;

  bool null() override { return Put(JValue{}); }
  bool boolean(bool v) override {
    JValue j;
    j.kind = JValue::Kind::kBool;
    j.b = v;
    return Put(std::move(j));
  }
  // The parser sends negative integers here and the others to number_unsigned; an integer too
  // large for 64 bits arrives as a float.
  bool number_integer(number_integer_t v) override {
    JValue j;
    j.kind = JValue::Kind::kInt;
    j.i = v;
    j.text = std::to_string(v);
    return Put(std::move(j));
  }
  bool number_unsigned(number_unsigned_t v) override {
    JValue j;
    j.kind = JValue::Kind::kUint;
    j.u = v;
    j.text = std::to_string(v);
    return Put(std::move(j));
  }
  // The literal is kept and the converted number ignored: no field of the record is a
  // floating-point type, so only the mismatch message needs it.
  bool number_float(number_float_t, const string_t& raw) override {
    JValue j;
    j.kind = JValue::Kind::kFloat;
    j.text = raw;
    return Put(std::move(j));
  }
  bool string(string_t& v) override {
    JValue j;
    j.kind = JValue::Kind::kString;
    j.text = std::move(v);
    return Put(std::move(j));
  }
  bool binary(binary_t&) override {
    error = "json: binary values are not supported";
    return false;
  }
  bool start_object(std::size_t) override {
    JValue j;
    j.kind = JValue::Kind::kObject;
    return Open(std::move(j));
  }
  // The key waits here until its value arrives; Place uses it up before a key of a nested object
  // can overwrite it.
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    JValue j;
    j.kind = JValue::Kind::kArray;
    return Open(std::move(j));
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its description.
    std::string_view w = ex.what();
    if (auto p = w.find("] "); w.starts_with("[json.exception") && p != std::string_view::npos) w.remove_prefix(p + 2);
    error = fmt::format("json: {}", w);
    return false;
  }

 private:
  std::vector<JValue*> open_;  // the containers not yet closed; only the last one grows
  std::string pending_key_;

  // Stores v as the root, as the next array item or as the member named by pending_key_, and
  // returns its final address so that Open can go on filling it.
  JValue* Place(JValue v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    JValue* parent = open_.back();
    if (parent->kind == JValue::Kind::kArray) {
      parent->items.push_back(std::move(v));
      return &parent->items.back();
    }
    parent->members.push_back(JMember{std::move(pending_key_), std::move(v)});
    pending_key_.clear();
    return &parent->members.back().value;
  }
  bool Put(JValue v) {
    Place(std::move(v));
    return true;
  }
  bool Open(JValue v) {
    // With 64 containers open, a 65th is refused.
    if (open_.size() >= kMaxDepth) {
      error = "json: nesting too deep";
      return false;
    }
    // The pointer leads into the parent's vector, which may reallocate when it grows. It stays
    // valid because the parent gets its next element only after this container has been closed and
    // popped.
    open_.push_back(Place(std::move(v)));
    return true;
  }
};

std::string KindText(const JValue& v) {
  switch (v.kind) {
    case JValue::Kind::kNull: return "null";
    case JValue::Kind::kBool: return "bool";
    case JValue::Kind::kInt:
    case JValue::Kind::kUint:
    case JValue::Kind::kFloat: return "number " + v.text;
    case JValue::Kind::kString: return "string";
    case JValue::Kind::kArray: return "array";
    case JValue::Kind::kObject: return "object";
  }
  return "value";
}

// Walks the tree and writes it over an existing record, so a key that the body leaves out keeps
// the value already there. Null leaves scalars and records alone but empties lists and maps. The
// first mismatch stops the walk and fills error; fields decoded before it stay changed, which is
// why DecodeJSONInto works on a copy.
class JsonReader {
 public:
  std::string error;

  template <Record R>
  bool DecodeTop(const JValue& v, R& r) {
    if (v.kind != JValue::Kind::kNull && v.kind != JValue::Kind::kObject) {
      error = fmt::format("json: cannot unmarshal {} into config value of type config.{}", KindText(v),
                          Schema<R>::kName);
      return false;
    }
    return Decode(v, r);
  }

 private:
  std::vector<std::string> path_;

  bool Mismatch(const JValue& v, std::string_view type) {
    error = fmt::format("json: cannot unmarshal {} into config field {} of type {}", KindText(v),
                        fmt::join(path_, "."), type);
    return false;
  }

  // Offers one member of the body to the fields of a record in turn. The first field whose name
  // equals the key, ignoring case, takes the value; a key that matches no field leaves ok true and
  // is thereby ignored.
  struct Field {
    JsonReader* rd;
    const std::string& key;
    const JValue& value;
    bool matched = false;
    bool ok = true;
    template <class T>
    void operator()(const char* name, T& dst, unsigned) {
      if (matched || !base::EqualFold(key, name)) return;
      matched = true;
      rd->path_.emplace_back(name);
      ok = rd->Decode(value, dst);
      rd->path_.pop_back();
    }
  };

  template <Record R>
  bool Decode(const JValue& v, R& r) {
    if (v.kind == JValue::Kind::kNull) return true;
    if (v.kind != JValue::Kind::kObject) return Mismatch(v, fmt::format("config.{}", Schema<R>::kName));
    // Members are applied in document order, so of repeated keys a later scalar or list overwrites
    // the earlier one, while a repeated section adds to what the earlier one set.
    for (const auto& [k, val] : v.members) {
      Field f{this, k, val};
      Schema<R>::Each(f, r);
      if (!f.ok) return false;
    }
    return true;
  }

  bool Decode(const JValue& v, std::string& dst) {
    if (v.kind == JValue::Kind::kNull) return true;
    if (v.kind != JValue::Kind::kString) return Mismatch(v, "string");
    dst = v.text;
    return true;
  }

  bool Decode(const JValue& v, bool& dst) {
    if (v.kind == JValue::Kind::kNull) return true;
    if (v.kind != JValue::Kind::kBool) return Mismatch(v, "bool");
    dst = v.b;
    return true;
  }

  bool Decode(const JValue& v, int& dst) {
    if (v.kind == JValue::Kind::kNull) return true;
    // Both integer kinds are tested against the range of int, so 3000000000 is an error rather
    // than a wrapped value. A literal such as 1500.0 is a float and is refused too.
    if (v.kind == JValue::Kind::kInt && v.i >= std::numeric_limits<int>::min() &&
        v.i <= std::numeric_limits<int>::max()) {
      dst = static_cast<int>(v.i);
      return true;
    }
    if (v.kind == JValue::Kind::kUint && v.u <= static_cast<uint64_t>(std::numeric_limits<int>::max())) {
      dst = static_cast<int>(v.u);
      return true;
    }
    return Mismatch(v, "int");
  }

  // Integers of nanoseconds.
  bool Decode(const JValue& v, std::chrono::nanoseconds& dst) {
    if (v.kind == JValue::Kind::kNull) return true;
    if (v.kind == JValue::Kind::kInt) {
      dst = std::chrono::nanoseconds{v.i};
      return true;
    }
    if (v.kind == JValue::Kind::kUint && v.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      dst = std::chrono::nanoseconds{static_cast<int64_t>(v.u)};
      return true;
    }
    return Mismatch(v, "time.Duration");
  }

  // Members are merged into the map that is there.
  bool Decode(const JValue& v, std::map<std::string, std::string>& dst) {
    if (v.kind == JValue::Kind::kNull) {
      dst.clear();
      return true;
    }
    if (v.kind != JValue::Kind::kObject) return Mismatch(v, "map[string]string");
    for (const auto& [k, val] : v.members) {
      std::string s;
      path_.push_back(k);
      bool ok = Decode(val, s);
      path_.pop_back();
      if (!ok) return false;
      dst[k] = std::move(s);
    }
    return true;
  }

  // A list replaces the one that is there, element by element from zero values.
  template <class T>
  bool Decode(const JValue& v, std::vector<T>& dst) {
    if (v.kind == JValue::Kind::kNull) {
      dst.clear();
      return true;
    }
    if (v.kind != JValue::Kind::kArray) {
      if constexpr (Record<T>) {
        return Mismatch(v, fmt::format("[]config.{}", Schema<T>::kName));
      } else {
        return Mismatch(v, "[]string");
      }
    }
    // Built aside and moved in at the end, so a bad element leaves dst as it was. A null element
    // keeps its zero value: [null, "a"] gives "" and "a".
    std::vector<T> out(v.items.size());
    for (size_t i = 0; i < v.items.size(); ++i) {
      if (!Decode(v.items[i], out[i])) return false;
    }
    dst = std::move(out);
    return true;
  }
};

// Adds the fields of one record to obj_ as the schema visits them; ordered_json keeps insertion
// order, so keys come out in schema order. A nested record gets a writer of its own.
class JsonWriter {
 public:
  template <Record R>
  static nlohmann::ordered_json Object(const R& r) {
    JsonWriter w;
    w.obj_ = nlohmann::ordered_json::object();
    Schema<R>::Each(w, r);
    return std::move(w.obj_);
  }

  template <class T>
  void operator()(const char* key, const T& v, unsigned flags) {
    // A field is dropped only if it is flagged kOmitEmpty and equals a value-initialized T, such
    // as 0, false or an empty list.
    if ((flags & detail::kOmitEmpty) && v == T{}) return;
    obj_[key] = Value(v);
  }

 private:
  nlohmann::ordered_json obj_;

  template <class T>
  static nlohmann::ordered_json Value(const T& v) {
    if constexpr (detail::Record<T>) {
      return Object(v);
    } else if constexpr (IsVector<T>::value) {
      auto a = nlohmann::ordered_json::array();
      for (const auto& e : v) a.push_back(Value(e));
      return a;
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
      auto o = nlohmann::ordered_json::object();
      for (const auto& [k, val] : v) o[k] = val;
      return o;
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
      return v.count();
    } else {
      return v;
    }
  }
};

}  // namespace

// Keys missing from the body keep what into holds. Decoding goes to a copy, so on failure into is
// unchanged.
base::Status DecodeJSONInto(std::string_view body, Config& into) {
  TreeBuilder tb;
  // Strict mode: text after the top-level value is an error, and so are comments.
  bool ok = nlohmann::json::sax_parse(body, &tb, nlohmann::json::input_format_t::json, true, false);
  if (!ok) return base::Fail(tb.error.empty() ? std::string("json: invalid body") : tb.error);
  Config out = into;
  JsonReader rd;
  if (!rd.DecodeTop(tb.root, out)) return base::Fail(rd.error);
  into = std::move(out);
  return base::Ok();
}

// A body of {"tun":{"mtu":1400}} gives NewConfig with that MTU and the rest, such as the name
// tun0, as it was. FillLoadDefaults is not run here; Manager::ValidateAndConvert does that when
// the record is loaded.
base::Result<Config> DecodeJSON(std::string_view body) {
  Config cfg = NewConfig();
  if (auto st = DecodeJSONInto(body, cfg); !st) return base::Fail(st.error());
  return cfg;
}

std::string EncodeJSON(const Config& cfg) {
  // Text that is not valid UTF-8 is written with replacement characters rather than failing.
  return JsonWriter::Object(cfg).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vendral::config
