// Where the client keeps its files: everything lies below the folder of its executable
// ("logs", "data", "core", "tunnel").
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace pellora::global {

// The executable's folder with symbolic links resolved; failing that the folder of the path
// as started, the working folder, then ".". Never fails.
std::string AppBaseDir();

// The base folder joined with `parts` ("logs", "crash" -> <base>/logs/crash).
std::string JoinAppPath(std::initializer_list<std::string_view> parts);

// `base` joined with `parts` by the platform's rules (an empty part adds nothing).
std::string JoinPath(std::string base, std::initializer_list<std::string_view> parts);

}  // namespace pellora::global
