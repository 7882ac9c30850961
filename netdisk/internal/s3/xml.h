// The few XML shapes of the S3 protocol: escaped text, S3's error document, and the small
// request bodies (multi-object delete, multipart completion) read without a full parser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/escape.h"

namespace netdisk::s3 {

inline constexpr const char* kNs = "http://s3.amazonaws.com/doc/2006-03-01/";

using base::XmlEscape;
// Replaces the five predefined entities and numeric character references.
std::string XmlUnescape(std::string_view s);

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool IsUtf8(std::string_view s);
// `s` with every byte sequence that is not UTF-8 replaced by U+FFFD, the rule the disk's own
// JSON replies follow, so that a name reads the same on the disk page and through S3.
std::string Utf8Text(std::string_view s);

// <tag>escaped text</tag>; text that is not UTF-8 goes out as Utf8Text (an XML reply must be
// UTF-8, and rclone and libxml2 refuse the whole document otherwise).
std::string El(std::string_view tag, std::string_view text);

// The text of every <tag>...</tag> directly or deeply inside `doc`, in order, unescaped.
std::vector<std::string> AllText(std::string_view doc, std::string_view tag);
// Every <tag>...</tag> element's inner XML, in order.
std::vector<std::string> AllElements(std::string_view doc, std::string_view tag);

// <Error><Code>..</Code><Message>..</Message>[<Resource>..</Resource>]<RequestId>..</RequestId></Error>
// without a declaration line.
std::string ErrorDoc(std::string_view code, std::string_view message, std::string_view resource = "",
                     std::string_view request_id = "");

}  // namespace netdisk::s3
