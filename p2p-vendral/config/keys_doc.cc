// Writes docs/config-keys.md from the key tree (schema.h): every key with its type, its range,
// its value when a JSON body leaves it out (merged over NewConfig) and when a YAML file does
// (zero), both after the fill-ins every load makes, and its meaning. The meanings
// (keys_meaning.cc) are the only hand-written part; a key without one, or one for a key that
// no longer exists, fails the run.
//
//   config_keys_doc                 the page on standard output
//   config_keys_doc --check FILE    exit 1, naming the first difference, when FILE is not the page
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "p2p-vendral/config/keys_meaning.h"
#include "p2p-vendral/config/schema.h"

namespace vendral::config {
namespace {

using detail::IsVector;
using detail::Record;
using detail::Schema;

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_same_v<T, int>) {
    return "integer";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return "duration";
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    return "map of text to text";
  } else if constexpr (Record<T>) {
    return "section";
  } else if constexpr (IsVector<T>::value) {
    using E = typename IsVector<T>::Elem;
    if constexpr (Record<E>) {
      return "list of records";
    } else {
      return "list of " + TypeName<E>();
    }
  } else {
    static_assert(sizeof(T) == 0, "a key of a type the page does not name");
  }
}

template <class T>
std::string ValueText(const T& v);

std::string Joined(const std::vector<std::string>& parts, const char* open, const char* close) {
  return open + fmt::format("{}", fmt::join(parts, ", ")) + close;
}

// A value as the page shows it: JSON-like, durations as duration text.
template <class T>
std::string ValueText(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, int>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return base::Quote(v);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return base::DurationText(v);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    std::vector<std::string> parts;
    for (const auto& [k, x] : v) parts.push_back(base::Quote(k) + ": " + base::Quote(x));
    return Joined(parts, "{", "}");
  } else if constexpr (IsVector<T>::value) {
    std::vector<std::string> parts;
    for (const auto& e : v) parts.push_back(ValueText(e));
    return Joined(parts, "[", "]");
  } else {
    std::vector<std::string> parts;
    auto each = [&](const char* key, const auto& f, unsigned) { parts.push_back(std::string(key) + ": " + ValueText(f)); };
    Schema<T>::Each(each, v);
    return Joined(parts, "{", "}");
  }
}

struct Row {
  std::string path, type, range, value;
};

// Every key below `rec` in file order; the keys of a list's records under "<list>[].", with the
// zero values a new element starts from.
template <class R>
void Collect(const R& rec, const std::string& prefix, std::vector<Row>& rows) {
  auto visit = [&](const char* key, const auto& f, unsigned flags) {
    using T = std::remove_cvref_t<decltype(f)>;
    const std::string path = prefix + key;
    std::string range;
    if (flags & detail::kPort) range = fmt::format("{}–{}", detail::kPortRange.min, detail::kPortRange.max);
    if constexpr (Record<T>) {
      rows.push_back(Row{path, TypeName<T>(), range, ""});
      Collect(f, path + ".", rows);
    } else {
      rows.push_back(Row{path, TypeName<T>(), range, ValueText(f)});
      if constexpr (IsVector<T>::value) {
        using E = typename IsVector<T>::Elem;
        if constexpr (Record<E>) Collect(E{}, path + "[].", rows);
      }
    }
  };
  Schema<R>::Each(visit, rec);
}

std::string Cell(const std::string& s) { return s.empty() ? "" : "`" + s + "`"; }

base::Result<std::string> Page() {
  // The defaults a deployment sets through the environment are not this page's.
  ::unsetenv("VENDRAL_PROVIDER_URL");
  ::unsetenv("VENDRAL_STUN_SERVERS");
  Config from_json = NewConfig();
  Config from_yaml;
  FillLoadDefaults(from_json);
  FillLoadDefaults(from_yaml);
  std::vector<Row> json_rows, yaml_rows;
  Collect(from_json, "", json_rows);
  Collect(from_yaml, "", yaml_rows);

  const auto& meanings = KeyMeanings();
  std::set<std::string> unused;
  for (const auto& [k, m] : meanings) unused.insert(std::string(k));
  std::string out(kKeysPageHead);
  std::string section;
  for (size_t i = 0; i < json_rows.size(); ++i) {
    const Row& r = json_rows[i];
    auto m = meanings.find(r.path);
    if (m == meanings.end()) return base::Fail(fmt::format("key {} has no meaning in keys_meaning.cc", r.path));
    unused.erase(r.path);
    const std::string top = r.path.substr(0, r.path.find_first_of(".["));
    if (top != section) {
      section = top;
      out += fmt::format("\n## `{}`\n\n| key | type | range | left out of a JSON body | left out of a YAML file | meaning |\n"
                         "|---|---|---|---|---|---|\n", section);
    }
    out += fmt::format("| `{}` | {} | {} | {} | {} | {} |\n", r.path, r.type, r.range.empty() ? "—" : r.range,
                       Cell(r.value), Cell(yaml_rows[i].value), m->second);
  }
  if (!unused.empty()) return base::Fail(fmt::format("keys_meaning.cc names keys the schema does not have: {}", fmt::join(unused, ", ")));
  return out;
}

int Check(const std::string& page, const char* file) {
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file);
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string have = ss.str();
  if (have == page) return 0;
  std::istringstream want_lines(page), have_lines(have);
  std::string w, h;
  for (int line = 1;; ++line) {
    const bool more_w = static_cast<bool>(std::getline(want_lines, w));
    const bool more_h = static_cast<bool>(std::getline(have_lines, h));
    if (!more_w && !more_h) break;
    if (w != h || more_w != more_h) {
      std::fprintf(stderr, "%s differs from the key tree at line %d:\n  written:  %s\n  expected: %s\n", file, line,
                   more_h ? h.c_str() : "(end of file)", more_w ? w.c_str() : "(end of page)");
      break;
    }
  }
  std::fprintf(stderr, "regenerate it: config_keys_doc > %s\n", file);
  return 1;
}

}  // namespace
}  // namespace vendral::config

int main(int argc, char** argv) {
  auto page = vendral::config::Page();
  if (!page) {
    std::fprintf(stderr, "config_keys_doc: %s\n", page.error().Message().c_str());
    return 1;
  }
  if (argc == 3 && std::string(argv[1]) == "--check") return vendral::config::Check(*page, argv[2]);
  if (argc != 1) {
    std::fprintf(stderr, "usage: config_keys_doc [--check FILE]\n");
    return 2;
  }
  std::fwrite(page->data(), 1, page->size(), stdout);
  return 0;
}
