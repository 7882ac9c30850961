// The pages the windows show: the embedded web files, served from memory through the custom
// URI scheme of the bridge (pellora://app.localhost/...). The web UI's built files
// (frontend/dist) are compiled in when the frontend package is part of the build; without it a
// stand-in page takes their place.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::app {

// Scheme and host of the app's own pages. A host below ".localhost" is a secure context in
// WebKit and is what the network disk's CORS check admits.
inline constexpr std::string_view kScheme = "pellora";
inline constexpr std::string_view kOrigin = "pellora://app.localhost";

struct Asset {
  std::string_view body;
  std::string contentType;
  std::map<std::string, std::string> headers;
};

// The asset for a request path ("/", "/index.html", "/assets/x.js"); none when unknown.
// HTML ("/", "/index.html", "*.html") carries the three no-cache headers; text types say
// charset=utf-8.
std::optional<Asset> FindAsset(std::string_view path);

// The embedded tray icon (PNG, 256 x 256, RGBA).
std::string_view TrayIconPng();

}  // namespace pellora::app
