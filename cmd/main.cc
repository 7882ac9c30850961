// Pellora: the desktop client. `--send PATH` hands a path to the running client; otherwise
// the main application runs.
#include <CLI/CLI.hpp>

#include "cmd/app.h"
#include "cmd/cli.h"
#include "cmd/ipc.h"
#include "internal/global/applog.h"
#include "internal/models/startup.h"
#include "pkg/log.h"

int main(int argc, char** argv) {
  pellora::global::SetupAppLog();
  pellora::models::InitDatabase();
  return pellora::cmd::Run(argc, argv, {
    .send = [](const std::string& path) {
      if (auto st = pellora::cmd::SendFileViaIPC(path); !st) {
        pellora::pkg::AppLog().Errorf("IPC发送失败:{}", st.error().Message());
        return false;
      }
      return true;
    },
    .runMainApp = [](const pellora::cmd::Flags& f) { return pellora::cmd::RunMainApp(f); },
  });
}
