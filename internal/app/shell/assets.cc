#include "internal/app/shell/assets.h"

#include "internal/app/shell/tray_png.h"

#if PELLORA_EMBED_FRONTEND
#include "frontend/embedded.h"
#endif

namespace pellora::app {

extern const std::string_view kStandinIndex;

namespace {

// The size test must come first: for a shorter `s` the subtraction would wrap and substr would
// throw.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The web UI's built file at `path`, when the UI is compiled in.
std::optional<Asset> BuiltFile(std::string_view path) {
#if PELLORA_EMBED_FRONTEND
  if (path == "/") path = "/index.html";
  for (const auto& f : frontend::Files()) {
    if (f.path == path) return Asset{f.body, std::string(f.contentType), {}};
  }
#else
  (void)path;
#endif
  return std::nullopt;
}

}  // namespace

std::optional<Asset> FindAsset(std::string_view path) {
  // "/index.html?v=2#top" is looked up as "/index.html".
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  Asset a;
  if (auto built = BuiltFile(path)) {
    a = *built;
  } else if (path == "/" || path == "/index.html") {
    a.body = kStandinIndex;
    a.contentType = "text/html; charset=utf-8";
  } else if (path == "/tray.png") {
    a.body = TrayIconPng();
    a.contentType = "image/png";
  } else {
    return std::nullopt;
  }
  // "/" is tested here too, because BuiltFile rewrites only its own copy of the path.
  if (path == "/" || path == "/index.html" || EndsWith(path, ".html")) {
    a.headers["Cache-Control"] = "no-store, no-cache, must-revalidate, max-age=0";
    a.headers["Pragma"] = "no-cache";
    a.headers["Expires"] = "0";
  }
  return a;
}

// The explicit size matters, since PNG data contains zero bytes.
std::string_view TrayIconPng() { return {reinterpret_cast<const char*>(kTrayPng), kTrayPngSize}; }

}  // namespace pellora::app
