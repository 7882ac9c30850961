/*
 * Turns the arguments into a Flags value with CLI11, then calls one of the two callbacks in Modes,
 * or neither when parsing itself ends the run.
 */
#include "cmd/cli.h"

#include <CLI/CLI.hpp>

#include "pkg/log.h"

namespace pellora::cmd {

int Run(int argc, char** argv, const Modes& modes) {
  CLI::App app{"Pellora客户端", "Pellora"};
  // A refused command line shows the usage with the error.
  app.failure_message(CLI::FailureMessage::help);
  Flags f;
  app.add_option("--send", f.send, "文件传输路径（IPC客户端模式）");
  app.add_flag("--autostart", f.autostart, "自动启动（隐藏界面）");
  app.add_option("--netdisk-port", f.netdiskPort, "本地网盘 Web 服务端口")->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // CLI::Success derives from CLI::ParseError, so this handler must come first or --help would
    // be logged as a failure and give 1.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    pkg::AppLog().Errorf("启动失败: {}", e.what());
    return 1;
  }
  // An empty path counts as no --send and falls through to the main mode.
  if (!f.send.empty()) {
    pkg::AppLog().Infof("IPC客户端模式, file={}", f.send);
    return modes.send(f.send) ? 0 : 1;
  }
  if (f.autostart) pkg::AppLog().Infof("检测到自启动参数 --autostart");
  return modes.runMainApp(f);
}

}  // namespace pellora::cmd
