// Runs Debian's python3 (whose python3-cryptography, python3-yaml and python3-websockets the
// install script provides) as an independent implementation to check our formats against.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vendral::testsupport {

inline constexpr const char* kPython = "/usr/bin/python3";

// Standard output of `python3 -c program args...` fed `input` on standard input, with trailing
// line ends removed; nullopt when it could not run or exited non-zero.
std::optional<std::string> RunPython(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& input = "");

}  // namespace vendral::testsupport
