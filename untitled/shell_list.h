// Which X clients count as the desktop's shell: the file managers and desktops that files are
// dragged out of. docs/drag.md lists both lists and why they look as they do.
#pragma once

#include <string_view>

namespace untitled {

// The base name of a client's executable (/proc/<pid>/exe), compared exactly.
bool IsShellExecutable(std::string_view base_name);
// The class part of a window's WM_CLASS, compared exactly and case-sensitively.
bool IsShellClass(std::string_view wm_class);

}  // namespace untitled
