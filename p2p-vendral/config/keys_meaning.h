// The hand-written part of docs/config-keys.md: the page's opening and what each key means.
// config_keys_doc (keys_doc.cc) fails when a key of the schema has no entry here or an entry
// names a key the schema does not have.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace vendral::config {

extern const std::string_view kKeysPageHead;
// Full key path ("tun.mtu"; keys of a list's records as "peers[].id") to its meaning.
const std::map<std::string, std::string_view, std::less<>>& KeyMeanings();

}  // namespace vendral::config
