// Plain diagnostic lines on the process's standard error, with the local date and time in
// front ("2006/01/02 15:04:05 text"), outside the structured logger.
#pragma once

#include <string_view>

namespace vendral::transport::kcp {

void StderrLine(std::string_view text);

}  // namespace vendral::transport::kcp
