/*
 * Carries each named logger's line to one process-wide output: the installed sink if there is one,
 * otherwise stderr. The sink and the level are atomics, so they can be changed while other threads
 * are logging. Log passes on whatever it is given without comparing it with the stored level.
 */
#include "saascliRpc/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/chrono.h>

namespace saascli {
namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::Info)};

// Swapped whole, so a line being written keeps the sink it started with.
std::atomic<std::shared_ptr<const LogSink>> g_sink;

void WriteStderr(std::string_view name, LogLevel level, std::string_view msg) {
  auto now = std::chrono::system_clock::now();
  // UTC, to the second. The line is built whole and written with one call, so lines from several
  // threads don't mix.
  std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S} {} {} {}\n", fmt::gmtime(std::chrono::system_clock::to_time_t(now)),
                                 LevelName(level), name, msg);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string_view LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
  }
  return "info";
}

void SetLogSink(LogSink sink) {
  // An empty sink is stored as null, which sends output back to stderr.
  g_sink.store(sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr);
}

void SetLogLevel(LogLevel level) { g_level.store(static_cast<int>(level)); }
LogLevel GetLogLevel() { return static_cast<LogLevel>(g_level.load()); }

void NamedLogger::Log(LogLevel l, std::string_view msg) const {
  if (auto sink = g_sink.load()) {
    (*sink)(name_, l, msg);
    return;
  }
  WriteStderr(name_, l, msg);
}

const NamedLogger& CliLogger() {
  static const NamedLogger l("tamsel-cli");
  return l;
}

const NamedLogger& FrpcLogger() {
  static const NamedLogger l("frpc-cli");
  return l;
}

}  // namespace saascli
