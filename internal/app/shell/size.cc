/*
 * Keeps the window size as two text settings and checks them on load, so a missing database,
 * failed read or unusable text falls back to a default, each dimension on its own.
 */
#include "internal/app/shell/size.h"

#include <charconv>

#include "internal/models/db.h"
#include "internal/models/records.h"
#include "pkg/log.h"

namespace pellora::app {
namespace {

int Parse(const std::optional<std::string>& text, int min, int fallback) {
  if (!text || text->empty()) return fallback;
  int v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // The end check turns down "1024px", where parsing stops at "p"; overflow sets ec. A width of
  // "799" gives 1000, not 800.
  if (ec != std::errc() || end != text->data() + text->size() || v < min) return fallback;
  return v;
}

std::optional<std::string> Read(models::DB& db, const char* name) {
  auto v = models::GetConfigValue(db, name);
  // A failed read is treated like a missing row.
  return v ? *v : std::nullopt;
}

}  // namespace

std::pair<int, int> WidthAndHeight(const std::optional<std::string>& width, const std::optional<std::string>& height) {
  return {Parse(width, 800, 1000), Parse(height, 600, 700)};
}

std::pair<int, int> GetWidthAndHeight() {
  auto db = models::TheDB();
  if (!db) return WidthAndHeight(std::nullopt, std::nullopt);
  return WidthAndHeight(Read(*db, "width"), Read(*db, "height"));
}

void SaveWidthAndHeight(int width, int height) {
  auto db = models::TheDB();
  if (!db) return;
  // A failed width doesn't stop the height from being saved.
  for (auto [name, v] : {std::pair{"width", width}, std::pair{"height", height}})
    if (auto st = models::SaveConfig(*db, {name, std::to_string(v)}); !st)
      pkg::AppLog().Errorf("保存窗口尺寸失败: {}", st.error().Message());
}

}  // namespace pellora::app
