// Certificate and key files of "https" proxies: references given as https URLs are
// downloaded below the system's temporary folder at
// "saascli/frpc/tunnel_<id>/<proxy>/<file>" and the plugin then names the local file. Only
// https is fetched (redirects too), checked against the certificate authorities of
// HttpsCAFile(); an http URL, or a redirect to one, fails and writes nothing.
//
// The temporary folder is shared with other users, so nothing below it is trusted: each
// folder from "saascli" down is opened without following links and must belong to this
// process's user (folders 0700), and files are written 0600 under a temporary name and
// renamed when complete. Downloads are bounded: 30 s and 1 MiB per file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "saascliRpc/instance_config.h"

namespace saascli {

base::Result<InstanceConfig> prepareFRPCInstanceConfig(int64_t tunnelId, InstanceConfig cfg);

// The local path of `ref`: a local path as it is, an https URL downloaded first (an http URL
// fails: "refused certificate URL <url>: only https is fetched").
base::Result<std::string> materializeRemoteFile(int64_t tunnelId, const std::string& proxyName, std::string_view ref,
                                                const std::string& defaultName);

std::string sanitizePathSegment(std::string_view name);
std::string fileNameFromURL(std::string_view url, const std::string& defaultName);

constexpr size_t kMaxCertFileSize = 1 << 20;

}  // namespace saascli
