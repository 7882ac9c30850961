// The configuration file: our own block-style writer (so the layout is fixed: four-space
// indentation, list items under their key, keys in record order) and a reader over yaml-cpp's
// node tree with the lenient rules of the file (unknown keys ignored, missing keys zero).
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include "base/text.h"
#include "p2p-vendral/config/codec.h"
#include "p2p-vendral/config/scalar.h"
#include "p2p-vendral/config/schema.h"

namespace vendral::config {
namespace {

using detail::IsVector;
using detail::PlainKind;
using detail::Record;
using detail::Schema;

// ---------------------------------------------------------------------------------------------
// Writing

bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  // Text that looks like another kind gets quotes: a name of "no" would read back as a boolean and
  // "1:30" as a base 60 number.
  if (detail::ResolvePlain(s) != PlainKind::kString) return true;
  const char first = s.front(), last = s.back();
  if (first == ' ' || first == '\t' || last == ' ' || last == '\t') return true;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  // Any leading indicator is enough, even where YAML would allow the plain form, as in "-abc"; the
  // cost is only a pair of quotes.
  if (kIndicators.find(first) != std::string_view::npos) return true;
  if (last == ':' || s == "=") return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // C1 controls, NEL, the line and paragraph separators and the byte-order mark are not
    // printable in a plain scalar.
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return true;
    if (b == 0xE2 && s.substr(i, 3) >= "\xE2\x80\xA8" && s.substr(i, 3) <= "\xE2\x80\xA9") return true;
    if (s.substr(i, 3) == "\xEF\xBB\xBF") return true;
  }
  return false;
}

// Expects valid UTF-8, which Scalar has checked. The short escapes go straight to the next byte
// through continue; what no branch below handles is copied byte by byte, so other multi-byte
// characters pass unchanged.
std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    switch (b) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\x{:02X}", b);
    } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // A C1 control character, U+0080..U+009F: YAML's \x escape names the code point.
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else if (s.substr(i, 3) == "\xE2\x80\xA8") {
      out += "\\L";
      i += 2;
    } else if (s.substr(i, 3) == "\xE2\x80\xA9") {
      out += "\\P";
      i += 2;
    } else if (s.substr(i, 3) == "\xEF\xBB\xBF") {
      out += "\\uFEFF";
      i += 2;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  out += "\"";
  return out;
}

// Compared with the key as written, in bytes and with its quotes and escapes, so it stays below
// the readers' limit with some room.
constexpr size_t kMaxImplicitKey = 1000;

// Visitor for Schema<R>::Each that appends to out. WriteRecord starts a record, Each calls
// operator() for its keys, and WriteValue writes the value or calls WriteRecord again for a nested
// record. The indentation passes through indent_stack_, since Each has no argument for it. Invalid
// text is noted in error without stopping the writing, so error must be checked before out is
// used.
class YamlWriter {
 public:
  std::string out;
  std::string error;  // the first text that cannot be written

  // With inline_first the caller has already written the indentation and "- ", and the first key
  // goes on that same line; later keys get indent spaces.
  template <class R>
  void WriteRecord(const R& r, int indent, bool inline_first) {
    indent_stack_.push_back(indent);
    first_inline_ = inline_first;
    Schema<R>::Each(*this, r);
    indent_stack_.pop_back();
  }

  template <class T>
  void operator()(const char* key, const T& v, unsigned flags) {
    // Runs before first_inline_ is cleared, so an omitted first key leaves the place after the
    // dash to the next one. The comparison is compiled for every field type, whatever its flags,
    // so each needs == and a default constructor.
    if ((flags & detail::kOmitEmpty) && v == T{}) return;
    const int indent = indent_stack_.back();
    if (first_inline_) {
      first_inline_ = false;
    } else {
      out.append(static_cast<size_t>(indent), ' ');
    }
    out += key;
    out += ':';
    WriteValue(v, indent);
  }

 private:
  std::vector<int> indent_stack_;
  bool first_inline_ = false;

  std::string Scalar(const std::string& s) {
    if (!detail::ValidUTF8(s)) {
      if (error.empty()) error = "invalid UTF-8 in a text value";
      return "\"\"";
    }
    return NeedsQuotes(s) ? DoubleQuoted(s) : s;
  }
  static std::string Scalar(int v) { return std::to_string(v); }
  static std::string Scalar(bool v) { return v ? "true" : "false"; }
  // Written without quotes, while the reader takes a duration only from a kString scalar, so this
  // text must not look like a number.
  static std::string Scalar(std::chrono::nanoseconds d) { return base::DurationText(d); }

  // Called right after "key:", so each branch adds its own space or line break and ends with a
  // newline. For a key at indent 0, nested keys, dashes and map entries start after four spaces.
  template <class T>
  void WriteValue(const T& v, int indent) {
    if constexpr (Record<T>) {
      out += '\n';
      WriteRecord(v, indent + 4, false);
    } else if constexpr (IsVector<T>::value) {
      if (v.empty()) {
        out += " []\n";
        return;
      }
      out += '\n';
      for (const auto& e : v) {
        out.append(static_cast<size_t>(indent + 4), ' ');
        out += "- ";
        if constexpr (Record<typename IsVector<T>::Elem>) {
          // The dash and its space take columns indent + 4 and indent + 5, so the item's keys line
          // up at indent + 6.
          WriteRecord(e, indent + 6, true);
        } else {
          out += Scalar(e);
          out += '\n';
        }
      }
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
      if (v.empty()) {
        out += " {}\n";
        return;
      }
      out += '\n';
      for (const auto& [k, val] : v) {  // sorted by key, so the file is stable
        out.append(static_cast<size_t>(indent + 4), ' ');
        std::string key_text = Scalar(k);
        if (key_text.size() > kMaxImplicitKey) {
          // Readers accept at most 1024 characters in a simple key; a longer one is written
          // as an explicit "? key" line with its value on the next line.
          out += "? ";
          out += key_text;
          out += '\n';
          out.append(static_cast<size_t>(indent + 4), ' ');
        } else {
          out += key_text;
        }
        // Serves both forms: it ends a simple key, and on a line of its own it opens the value of
        // an explicit one.
        out += ": ";
        out += Scalar(val);
        out += '\n';
      }
    } else {
      out += ' ';
      out += Scalar(v);
      out += '\n';
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Reading

class YamlReader {
 public:
  // Problems gather here and decoding goes on, so one load can report several; when the list is
  // not empty the decoded record must not be used.
  std::vector<std::string> errors;

  template <class R>
  void DecodeRecord(const YAML::Node& n, R& r) {
    // An empty document is a null node too, so it gives the default record.
    if (n.IsNull()) {
      r = R{};
      return;
    }
    if (!n.IsMap()) {
      Mismatch(n, fmt::format("config.{}", Schema<R>::kName));
      return;
    }
    std::map<std::string, int> seen;  // key -> line
    for (const auto& kv : n) {
      const YAML::Node& k = kv.first;
      if (!k.IsScalar()) continue;  // no key of the record is anything but text
      const std::string key = k.Scalar();
      const int line = Line(k);
      // The first of two equal keys is decoded; a later one only adds an error that names both
      // lines.
      if (auto [pos, fresh] = seen.emplace(key, line); !fresh) {
        errors.push_back(fmt::format("line {}: mapping key {} already defined at line {}", line,
                                     base::Quote(key), pos->second));
        continue;
      }
      // Field borrows key and kv.second, so it must not outlive this turn of the loop. Each offers
      // it every key of the record and only the one with the same name decodes; an unknown key
      // matches none and is dropped.
      Field f{this, key, kv.second};
      Schema<R>::Each(f, r);
    }
  }

 private:
  struct Field {
    YamlReader* rd;
    const std::string& key;
    const YAML::Node& value;
    template <class T>
    void operator()(const char* name, T& dst, unsigned) {
      if (key == name) rd->Decode(value, dst);
    }
  };

  static int Line(const YAML::Node& n) { return n.Mark().line + 1; }

  static bool IsPlain(const YAML::Node& n) { return n.Tag() == "?"; }

  // The tag a scalar resolves to, as a reader shows it ("!!str", "!!int", ...).
  static std::string TagOf(const YAML::Node& n) {
    if (n.IsMap()) return "!!map";
    if (n.IsSequence()) return "!!seq";
    if (n.IsNull()) return "!!null";
    // yaml-cpp gives an untagged plain scalar the tag "?" and a quoted one "!".
    const std::string& t = n.Tag();
    if (t == "?") return std::string("!!") + detail::PlainTagName(detail::ResolvePlain(n.Scalar()));
    static constexpr std::string_view kCore = "tag:yaml.org,2002:";
    if (t.starts_with(kCore)) return "!!" + t.substr(kCore.size());
    if (t == "!") return "!!str";
    return t;
  }

  void Mismatch(const YAML::Node& n, std::string_view into) {
    if (n.IsScalar()) {
      errors.push_back(
          fmt::format("line {}: cannot unmarshal {} `{}` into {}", Line(n), TagOf(n), n.Scalar(), into));
    } else {
      errors.push_back(fmt::format("line {}: cannot unmarshal {} into {}", Line(n), TagOf(n), into));
    }
  }

  // The explicit or resolved kind of a scalar.
  static PlainKind KindOf(const YAML::Node& n) {
    const std::string& t = n.Tag();
    if (t == "?") return detail::ResolvePlain(n.Scalar());
    if (t == "tag:yaml.org,2002:int") return PlainKind::kInt;
    if (t == "tag:yaml.org,2002:bool") return PlainKind::kBool;
    if (t == "tag:yaml.org,2002:float") return PlainKind::kFloat;
    // Quoted text ends up here, so "42" in quotes is refused as an int, while a quoted duration
    // can still be parsed.
    return PlainKind::kString;
  }

  void Decode(const YAML::Node& n, std::string& dst) {
    if (n.IsNull()) {
      dst.clear();
    } else if (n.IsScalar()) {
      // Any scalar will do, whatever its kind: an unquoted 123 becomes the text "123".
      dst = n.Scalar();
    } else {
      Mismatch(n, "string");
    }
  }

  void Decode(const YAML::Node& n, int& dst) {
    if (n.IsNull()) {
      dst = 0;
      return;
    }
    if (n.IsScalar() && KindOf(n) == PlainKind::kInt) {
      // A kInt scalar may still have no value here, when it is too large for int64_t, and
      // 3000000000 has one that a 32-bit int cannot hold. Both cases fall through to Mismatch and
      // leave dst as it was.
      auto v = detail::PlainInt(n.Scalar());
      if (v && *v >= std::numeric_limits<int>::min() && *v <= std::numeric_limits<int>::max()) {
        dst = static_cast<int>(*v);
        return;
      }
    }
    Mismatch(n, "int");
  }

  void Decode(const YAML::Node& n, bool& dst) {
    if (n.IsNull()) {
      dst = false;
      return;
    }
    if (n.IsScalar() && KindOf(n) == PlainKind::kBool) {
      // An explicit !!bool tag sets the kind without looking at the text, so the word is still
      // checked.
      if (auto v = detail::PlainBool(n.Scalar())) {
        dst = *v;
        return;
      }
    }
    Mismatch(n, "bool");
  }

  // Only duration text: a bare number is refused, so "30" is never read as 30 ns.
  void Decode(const YAML::Node& n, std::chrono::nanoseconds& dst) {
    if (n.IsNull()) {
      dst = std::chrono::nanoseconds{0};
      return;
    }
    if (n.IsScalar() && KindOf(n) == PlainKind::kString) {
      if (auto d = ParseDuration(n.Scalar())) {
        dst = *d;
        return;
      }
    }
    Mismatch(n, "time.Duration");
  }

  void Decode(const YAML::Node& n, std::map<std::string, std::string>& dst) {
    dst.clear();
    if (n.IsNull()) return;
    if (!n.IsMap()) {
      Mismatch(n, "map[string]string");
      return;
    }
    std::map<std::string, int> seen;
    for (const auto& kv : n) {
      std::string k;
      Decode(kv.first, k);
      if (auto [pos, fresh] = seen.emplace(k, Line(kv.first)); !fresh) {
        errors.push_back(fmt::format("line {}: mapping key {} already defined at line {}", Line(kv.first),
                                     base::Quote(k), pos->second));
        continue;
      }
      Decode(kv.second, dst[k]);
    }
  }

  template <class T>
  void Decode(const YAML::Node& n, std::vector<T>& dst) {
    dst.clear();
    if (n.IsNull()) return;
    if (!n.IsSequence()) {
      if constexpr (Record<T>) {
        Mismatch(n, fmt::format("[]config.{}", Schema<T>::kName));
      } else {
        Mismatch(n, "[]string");
      }
      return;
    }
    // Sized up front so that items decode in place; a null item gives a default element.
    dst.resize(n.size());
    size_t i = 0;
    for (const auto& item : n) Decode(item, dst[i++]);
  }

  // Closes the circle of DecodeRecord, Field and Decode. It goes only as deep as the record types
  // nest, since the values of unknown keys are not entered.
  template <Record R>
  void Decode(const YAML::Node& n, R& r) {
    DecodeRecord(n, r);
  }
};

}  // namespace

base::Result<std::string> EncodeYAML(const Config& cfg) {
  YamlWriter w;
  w.WriteRecord(cfg, 0, false);
  if (!w.error.empty()) return base::Fail(w.error);
  // A member is not moved implicitly on return; without std::move the text would be copied.
  return std::move(w.out);
}

base::Result<Config> DecodeYAML(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  Config cfg;
  YamlReader rd;
  try {
    rd.DecodeRecord(root, cfg);
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  // One error is enough to drop the whole Config, so callers do not get a partly filled one.
  if (!rd.errors.empty()) {
    return base::Fail(base::Errorf("yaml: unmarshal errors:\n  {}", fmt::join(rd.errors, "\n  ")));
  }
  return cfg;
}

}  // namespace vendral::config
