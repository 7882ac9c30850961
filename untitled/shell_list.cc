#include "untitled/shell_list.h"

#include <algorithm>
#include <array>

namespace untitled {
namespace {

constexpr std::array<std::string_view, 16> kExecutables = {
    "nautilus",  "nemo",       "nemo-desktop", "caja",       "thunar",    "pcmanfm",
    "pcmanfm-qt", "dolphin",   "konqueror",    "xfdesktop",  "plasmashell", "spacefm",
    "peony",     "dde-file-manager", "dde-desktop", "lxqt-desktop"};

// The class names these programs give their windows; a client whose executable is renamed or
// wrapped (a Flatpak, a script) is still recognised by its windows.
constexpr std::array<std::string_view, 17> kClasses = {
    "Nautilus", "org.gnome.Nautilus", "Nemo",    "nemo-desktop", "Caja",       "Thunar",
    "Pcmanfm",  "pcmanfm-qt",         "dolphin", "konqueror",    "plasmashell", "Xfdesktop",
    "Spacefm",  "peony",              "dde-file-manager", "dde-desktop", "lxqt-desktop"};

}  // namespace

bool IsShellExecutable(std::string_view base_name) {
  return std::find(kExecutables.begin(), kExecutables.end(), base_name) != kExecutables.end();
}

bool IsShellClass(std::string_view wm_class) {
  return std::find(kClasses.begin(), kClasses.end(), wm_class) != kClasses.end();
}

}  // namespace untitled
