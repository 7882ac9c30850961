/*
 * Asks the version service over HTTPS which builds exist and decides what the update prompt is
 * given. GetVersion drives the check: it fetches the body under a deadline, ParseUpdateDate turns
 * it into records, ListText renders them for the log, and PickVersion reduces them to one entry
 * for kOs. ToJSON writes an entry with its keys in a fixed order. No state is kept between calls;
 * failures come back as base::Result errors.
 */
#include "internal/app/update/version.h"

#include <fmt/format.h>

#include "base/context.h"
#include "pkg/log.h"

namespace pellora::update {

nlohmann::ordered_json ToJSON(const version& v) {
  nlohmann::ordered_json j;
  j["version"] = v.Version;
  j["url"] = v.Url;
  j["os"] = v.Os;
  j["update"] = v.Updated;
  j["dialog"] = v.Dialog;
  return j;
}

base::Result<updateDate> ParseUpdateDate(std::string_view body) {
  // With exceptions switched off, malformed text yields a discarded value, which the next check
  // turns into an ordinary error.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("invalid version reply");
  updateDate d;
  auto it = j.find("recourds");
  // An absent or null list reads as an empty one; PickVersion then reports that no build was
  // found.
  if (it == j.end() || it->is_null()) return d;
  if (!it->is_array()) return base::Fail("invalid version list");
  for (const auto& e : *it) {
    if (!e.is_object()) return base::Fail("invalid version entry");
    version v;
    // Absent and null members leave the field empty, while a wrong type rejects the whole reply
    // and not just this entry.
    auto text = [&](const char* key, std::string& out) -> bool {
      auto f = e.find(key);
      if (f == e.end() || f->is_null()) return true;
      if (!f->is_string()) return false;
      out = f->get<std::string>();
      return true;
    };
    if (!text("version", v.Version) || !text("url", v.Url) || !text("os", v.Os) || !text("update", v.Updated))
      return base::Fail("invalid version entry");
    if (auto f = e.find("dialog"); f != e.end() && !f->is_null()) {
      if (!f->is_boolean()) return base::Fail("invalid version entry");
      v.Dialog = f->get<bool>();
    }
    d.recourds.push_back(std::move(v));
  }
  return d;
}

std::string ListText(const std::vector<version>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& v = list[i];
    if (i) out += ' ';
    out += fmt::format("{{{} {} {} {} {}}}", v.Version, v.Url, v.Os, v.Updated, v.Dialog);
  }
  return out + "]";
}

bool ValidVersion(std::string_view s) {
  if (s.size() != 8) return false;
  // Digits are checked before the conversions, since std::stoi would throw on letters and accept a
  // sign.
  for (char c : s)
    if (c < '0' || c > '9') return false;
  int y = std::stoi(std::string(s.substr(0, 4)));
  int m = std::stoi(std::string(s.substr(4, 2)));
  int d = std::stoi(std::string(s.substr(6, 2)));
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int days = kDays[m - 1];
  // 20240229 passes because 2024 divides by 4 and not by 100; 20230229 fails against 28 days.
  if (m == 2 && y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) days = 29;
  return d <= days;
}

base::Result<version> PickVersion(const std::vector<version>& list, std::string_view running) {
  version out;
  for (const auto& e : list) {
    // Entries of other platforms are skipped before the date checks, so an odd version text there
    // fails nothing.
    if (e.Os != kOs) continue;
    out.Version = e.Version;
    out.Url = e.Url;
    out.Os = e.Os;
    out.Updated = e.Updated;
    // Without a running version there is nothing to compare, so neither text has to be a date.
    if (running.empty()) {
      out.Dialog = false;
      continue;
    }
    if (!ValidVersion(e.Version)) return base::Fail("新版应用版本号解析失败");
    if (!ValidVersion(running)) return base::Fail("当前版本号解析失败");
    // Equal-length digit strings of valid dates order like the dates.
    if (e.Version > running) out.Dialog = true;
  }
  if (out.Version.empty()) return base::Fail("未找到当前系统的最新版本，请联系管理员");
  return out;
}

base::Result<version> GetVersion(base::HttpClient& client, const std::string& host, std::string_view running,
                                 base::Duration timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  auto resp = client.Get(ctx, "https://" + host + "/getVersion");
  cancel();
  if (!resp) return base::Fail(base::Error::WithCause("无法获取最新版本信息", resp.error()));
  if (resp->status != 200) return base::Fail("获取最新版本信息失败");
  if (resp->truncated) return base::Fail("最新版本信息异常，请联系管理员");
  auto list = ParseUpdateDate(resp->body);
  if (!list) return base::Fail(base::Error::WithCause("最新版本信息异常，请联系管理员", list.error()));
  pkg::AppLog().Infof("version list: {}", ListText(list->recourds));
  return PickVersion(list->recourds, running);
}

}  // namespace pellora::update
