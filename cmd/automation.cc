#include "cmd/automation.h"

#include <chrono>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "pkg/log.h"

namespace pellora::cmd {
namespace {

// A request carries a script, not data: a page call's own limit is 1 MiB.
constexpr size_t kRequestLimit = 1 << 20;
// A page call may wait on the network for long (a join retries for tens of seconds).
constexpr auto kScriptBound = std::chrono::minutes(5);

std::string Failure(const std::string& why) { return nlohmann::json{{"ok", false}, {"error", why}}.dump(); }

}  // namespace

std::unique_ptr<Automation> Automation::FromEnv(app::Shell& shell, const std::string& socketDir) {
  const char* on = std::getenv("PELLORA_AUTOMATION");
  if (!on || std::string(on) != "1") return nullptr;
  std::unique_ptr<Automation> a(new Automation(shell));
  std::string path = socketDir + "/" + kAutomationSocket;
  a->server_ = std::make_unique<IpcServer>(
      path, [p = a.get()](const std::string& req) { return p->Handle(req); }, kRequestLimit);
  if (auto st = a->server_->Start(); !st) {
    pkg::AppLog().Errorf("automation socket failed: {}", st.error().Message());
    return nullptr;
  }
  pkg::AppLog().Warnf("automation socket open: {}", path);
  return a;
}

Automation::~Automation() {
  Stop();
  server_.reset();  // joins the requests still answering
}

void Automation::Stop() {
  {
    base::MutexLock lk(w_->mu);
    w_->stopped = true;
  }
  w_->cv.notify_all();
  if (server_) server_->Stop();
}

base::Result<AutomationRequest> ParseAutomationRequest(const std::string& request) {
  const std::string shape = "request must be {\"window\": name, \"script\": text}";
  auto j = nlohmann::json::parse(request, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("script") || !j["script"].is_string()) return base::Fail(shape);
  AutomationRequest r{"main", j["script"].get<std::string>()};
  // A window that is no name is refused like any other malformed request: reading it as text
  // threw, and the exception ended the client (a fuzz seed showed it).
  if (auto w = j.find("window"); w != j.end()) {
    if (!w->is_string()) return base::Fail(shape);
    r.window = w->get<std::string>();
  }
  return r;
}

std::string Automation::Handle(const std::string& request) {
  auto parsed = ParseAutomationRequest(request);
  if (!parsed) return Failure(parsed.error().Message());
  struct Slot {
    std::optional<base::Result<std::string>> result;
  };
  auto slot = std::make_shared<Slot>();
  shell_.Eval(parsed->window, parsed->script, [w = w_, slot](base::Result<std::string> r) {
    {
      base::MutexLock lk(w->mu);
      slot->result = std::move(r);
    }
    w->cv.notify_all();
  });
  base::MutexLock lk(w_->mu);
  if (!w_->cv.WaitFor(w_->mu, kScriptBound, [&] {
        w_->mu.AssertHeld();  // the wait calls this with the lock held
        return slot->result.has_value() || w_->stopped;
      }))
    return Failure("script did not finish within 5 minutes");
  if (!slot->result) return Failure("client is shutting down");
  if (!*slot->result) return Failure(slot->result->error().Message());
  auto v = nlohmann::json::parse(**slot->result, nullptr, false);
  if (v.is_discarded()) v = **slot->result;
  return nlohmann::json{{"ok", true}, {"value", v}}.dump();
}

}  // namespace pellora::cmd
