// The update operations of the settings service: `Update` checks the maker's version service,
// `Updates` downloads the installer beside the executable, verifies its signature and runs it.
//
//   update::Updater up(opts);
//   auto v = up.Update();                        // the prompt's data, or the failure's text
//   auto st = up.Updates(ctx, v->Url, v->Version);  // blocks until the installer has ended
//
// A failure's message is the reply's text; its cause (when there is one) went to the log.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/app/update/version.h"

namespace pellora::update {

#ifndef PELLORA_UPDATE_PUBLIC_KEY
#define PELLORA_UPDATE_PUBLIC_KEY ""
#endif

// The version service's host: $TAMSEL_VERSION_HOST when set (a demo's service on the loopback),
// else the maker's "update.tamsel.cn".
std::string DefaultVersionHost();
// $TAMSEL_HTTPS_CA_FILE: certificate authorities (PEM file) trusted instead of the system's by the
// requests to the maker's services (version service, installer download, public-address
// service); empty when unset.
std::string HttpsCAFileSetting();

struct Options {
  // The version service's host and the installer download host (host or host:port).
  std::string version_host = DefaultVersionHost();
  std::string download_host = "download.tamsel.cn";
  // The running build's version; empty: never prompt.
  std::string running_version = "20261023";
  // The maker's Ed25519 update key, 64 hex digits (set at build time); without one no
  // installer is ever run.
  std::string public_key = PELLORA_UPDATE_PUBLIC_KEY;
  // The installer's folder; empty: the executable's.
  std::string folder{};
  // Certificate authorities for both hosts (PEM file); empty: the system's.
  std::string ca_file = HttpsCAFileSetting();
  base::Duration check_timeout = std::chrono::seconds(15);
  // A download slower than this many bytes per second for `low_speed_time` is aborted.
  long low_speed_limit = 1024;
  base::Duration low_speed_time = std::chrono::seconds(60);
  int max_redirects = 10;
  // The "downLoad" event's sender: the percentage done, whenever it changes.
  std::function<void(double)> on_progress{};
  // Runs the verified installer and waits for it (pkg::OpenInstaller).
  std::function<void(const std::string& path)> open_installer{};
};

class Updater {
 public:
  explicit Updater(Options opts);

  base::Result<version> Update();
  base::Status Updates(const base::Context& ctx, std::string_view address, std::string_view version);

 private:
  base::Status downloadAndStart(const base::Context& ctx, const std::string& address, const std::string& ver,
                                const std::set<std::string>& trusted);

  Options opts_;
};

}  // namespace pellora::update
