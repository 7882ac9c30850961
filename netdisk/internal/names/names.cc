/*
 * Checks single file names against Windows rules and reduces client paths by text alone, without
 * touching the file system. Sanitize picks the last segment and passes it through Valid, while
 * CleanRooted resolves dots but does not apply Valid to the segments it keeps.
 */
#include "netdisk/internal/names/names.h"

#include <array>
#include <vector>

#include "base/text.h"

namespace netdisk::names {
namespace {

constexpr std::array<std::string_view, 22> kReserved = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

}  // namespace

bool Valid(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  // Unsigned, so UTF-8 bytes from 0x80 up do not turn negative and count as control characters.
  for (unsigned char c : name) {
    if (c < 32) return false;
    switch (c) {
      case '<': case '>': case ':': case '"': case '|': case '?': case '*': case '\\': case '/':
        return false;
      default:
        break;
    }
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  // The part before the first dot decides: Com1.tar.gz gives com1 and is refused, console is not.
  const std::string stem = base::ToLower(name.substr(0, name.find('.')));
  for (auto r : kReserved) {
    if (stem == r) return false;
  }
  return true;
}

std::string Sanitize(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  std::string t(base::TrimSpace(s));
  std::string seg;
  if (t.empty()) {
    // A dot stands in for empty input; Valid refuses it, so the result is empty text.
    seg = ".";
  } else {
    size_t end = t.find_last_not_of('/');
    if (end == std::string::npos) {
      seg = "/";
    } else {
      t.resize(end + 1);
      size_t slash = t.rfind('/');
      seg = slash == std::string::npos ? t : t.substr(slash + 1);
    }
  }
  return Valid(seg) ? seg : std::string();
}

std::string CleanRooted(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // i may equal the size, which yields one empty last segment that is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // nothing
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (auto seg : out) {
    if (!r.empty()) r += '/';
    r += seg;
  }
  return r;
}

}  // namespace netdisk::names
