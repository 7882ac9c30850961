// Who may drive the control API, and where its callers may point it. The API runs as the
// user who started the program (root, for the adapters): a caller holds the token its
// starter handed over, and a path a caller names is confined to the folders the starter chose.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vendral::subprocess {

// The environment variable through which a supervisor hands the program its token (argv is
// readable by every user in /proc; the environment only by the process's own user and root).
inline constexpr const char* kTokenEnv = "VENDRAL_API_TOKEN";
// The file below the state folder where the program keeps a token it made itself (mode 0600).
inline constexpr const char* kTokenFile = "api-token";

// 32 random bytes as 64 hex digits.
base::Result<std::string> NewToken();


// The error every path outside its folder is refused with (wrapped in the message naming it).
extern const base::Error& ErrOutsideFolder;

// `path` (relative: below `folder`) with symbolic links of its existing part resolved, when it
// lies below `folder`; otherwise an error naming `what` that Is ErrOutsideFolder.
base::Result<std::string> Confine(std::string_view folder, std::string_view path, std::string_view what);

// Writes `data` to `path` readable by the owner only, replacing the file whole; missing
// folders are made with mode 0700.
base::Status WritePrivateFile(const std::string& path, std::string_view data);

}  // namespace vendral::subprocess
