// The web user interface's built files (frontend/dist), compiled into the program.
#pragma once

#include <span>
#include <string_view>

namespace pellora::frontend {

struct File {
  std::string_view path;         // "/index.html", "/assets/index-1a2b.js"
  std::string_view contentType;  // by extension
  std::string_view body;
};

// Every built file, sorted by path.
std::span<const File> Files();

}  // namespace pellora::frontend
