// The update check: the maker's version service lists its published builds; the newest build
// for this platform, and whether it is newer than the running one, go to the update prompt.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"

namespace pellora::update {

// The platform text of the version service's entries for this client.
inline constexpr std::string_view kOs = "linux";

// One published build.
struct version {
  std::string Version;  // YYYYMMDD
  std::string Url;
  std::string Os;
  std::string Updated;
  bool Dialog = false;
};

// The version service's reply body.
struct updateDate {
  std::vector<version> recourds;
};

// {"version", "url", "os", "update", "dialog"} in this order.
nlohmann::ordered_json ToJSON(const version& v);
// The version service's body; fails on anything but an object whose "recourds" is a list.
base::Result<updateDate> ParseUpdateDate(std::string_view body);
// The list as the log line shows it: "[{20261023 https://… linux note false} …]".
std::string ListText(const std::vector<version>& list);

// True when `text` is a calendar date written YYYYMMDD (eight digits, a real day).
bool ValidVersion(std::string_view text);

// The newest entry for this platform of `list` (the last one's texts), with Dialog true when
// any of them is newer than `running`; failures carry the texts the prompt shows.
base::Result<version> PickVersion(const std::vector<version>& list, std::string_view running);

// GET https://<host>/getVersion within `timeout`, then PickVersion.
base::Result<version> GetVersion(base::HttpClient& client, const std::string& host, std::string_view running,
                                 base::Duration timeout);

}  // namespace pellora::update
