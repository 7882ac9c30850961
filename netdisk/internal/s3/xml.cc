/*
 * Writes and reads small XML documents by plain string work. For output, El repairs text to valid
 * UTF-8, then escapes it, and ErrorDoc is put together from such elements. For input, AllElements
 * cuts out the inner XML of a tag by searching for its opening and closing text, and AllText
 * unescapes what was cut. There is no tree and no validation, so malformed input yields fewer
 * elements rather than an error.
 */
#include "netdisk/internal/s3/xml.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

namespace netdisk::s3 {

// Works in one pass and does not read its own output again: "&amp;lt;" becomes "&lt;", not "<". An
// entity it does not know is copied unchanged.
std::string XmlUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    size_t semi = s.find(';', i);
    // With no semicolon ahead this cannot be an entity, so the "&" stands for itself.
    if (semi == std::string_view::npos) {
      out.push_back('&');
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") out += '&';
    else if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (ent.starts_with("#")) {
      std::string num(ent.substr(1));
      // A lowercase "x" selects hexadecimal: "&#xE9;" and "&#233;" both give U+00E9, written below
      // as 0xC3 0xA9.
      unsigned long cp = num.starts_with("x") ? std::strtoul(num.c_str() + 1, nullptr, 16) : std::strtoul(num.c_str(), nullptr, 10);
      // UTF-8 encode.
      if (cp < 0x80) out += static_cast<char>(cp);
      else if (cp < 0x800) { out += static_cast<char>(0xC0 | (cp >> 6)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
      else if (cp < 0x10000) { out += static_cast<char>(0xE0 | (cp >> 12)); out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
      else { out += static_cast<char>(0xF0 | (cp >> 18)); out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F)); out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
    } else {
      out.append(s.substr(i, semi - i + 1));
    }
    // Leaves `i` on the semicolon; the loop's own step moves past it.
    i = semi;
  }
  return out;
}

bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    // The lead byte gives the length. Zero marks bytes that cannot start a character: stray
    // continuation bytes, 0xC0, 0xC1 and everything from 0xF5 up.
    const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    // The second byte's range rules out overlong forms, surrogates and code points past U+10FFFF.
    const unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    // ED A0 80 would be the surrogate U+D800, and F4 90 would start beyond U+10FFFF; both fail on
    // these upper bounds.
    const unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi) return false;
    for (size_t k = 2; k < n; k++)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

std::string Utf8Text(std::string_view s) {
  if (IsUtf8(s)) return std::string(s);
  // The disk's JSON replies replace as nlohmann's serializer does; taking its output back keeps
  // the two faces showing a name the same way.
  const std::string quoted =
      nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Parsing takes off the quotes and undoes the escapes that dump added, leaving the text with its
  // replacements.
  return nlohmann::json::parse(quoted).get<std::string>();
}

// `tag` is written as given, without escaping, so it must already be a valid element name.
std::string El(std::string_view tag, std::string_view text) {
  std::string out = "<";
  out.append(tag);
  out += ">";
  out += XmlEscape(Utf8Text(text));
  out += "</";
  out.append(tag);
  out += ">";
  return out;
}

// An element ends at the first closing tag after it, so a tag nested inside one of the same name
// would cut the outer one short.
std::vector<std::string> AllElements(std::string_view doc, std::string_view tag) {
  std::vector<std::string> out;
  const std::string open = "<" + std::string(tag), close = "</" + std::string(tag) + ">";
  size_t pos = 0;
  while ((pos = doc.find(open, pos)) != std::string_view::npos) {
    size_t after = pos + open.size();
    // The name must end here, or a search for "Key" would also match "<KeyMarker>". A space is
    // allowed because attributes may follow.
    if (after >= doc.size() || (doc[after] != '>' && doc[after] != ' ')) {
      pos = after;
      continue;
    }
    size_t gt = doc.find('>', after);
    if (gt == std::string_view::npos) break;
    size_t end = doc.find(close, gt + 1);
    // An element that is never closed ends the search; those found before it are still returned.
    if (end == std::string_view::npos) break;
    out.emplace_back(doc.substr(gt + 1, end - gt - 1));
    pos = end + close.size();
  }
  return out;
}

std::vector<std::string> AllText(std::string_view doc, std::string_view tag) {
  auto els = AllElements(doc, tag);
  // Unescaping waits until the elements are cut, so an escaped "&lt;/Key&gt;" inside a name is not
  // taken for a closing tag.
  for (auto& e : els) e = XmlUnescape(e);
  return els;
}

std::string ErrorDoc(std::string_view code, std::string_view message, std::string_view resource,
                     std::string_view request_id) {
  std::string out = "<Error>" + El("Code", code) + El("Message", message);
  if (!resource.empty()) out += El("Resource", resource);
  if (!request_id.empty()) out += El("RequestId", request_id);
  return out + "</Error>";
}

}  // namespace netdisk::s3
