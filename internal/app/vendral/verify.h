// Checks a child executable before it is started: present, a regular non-empty ELF file, and
// equal to its ".sha256" manifest when one lies beside it.
#pragma once

#include <string>

#include "base/error.h"

namespace pellora::vendral {

base::Status VerifySubprocessFile(const std::string& path);

// Lower-case hexadecimal SHA-256 of the whole file.
base::Result<std::string> FileSHA256(const std::string& path);

}  // namespace pellora::vendral
