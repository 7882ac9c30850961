// The main window's saved size: rows "width" and "height" of the settings table.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace pellora::app {

// A width counts only as a decimal integer of at least 800, a height of at least 600;
// otherwise 1000 and 700.
std::pair<int, int> WidthAndHeight(const std::optional<std::string>& width, const std::optional<std::string>& height);

// The saved size from tamsel.db (defaults when there is no database or no row).
std::pair<int, int> GetWidthAndHeight();
// Stores both rows (each an insert or an update); failures are logged.
void SaveWidthAndHeight(int width, int height);

}  // namespace pellora::app
