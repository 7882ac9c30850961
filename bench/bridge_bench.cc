// The page bridge in one web view on a private Xvfb, driven in process as the shell's tests do.
//
// 1. BM_CallRoundTrip: `await pellora.call("GetNowState", [])` through the bridge (a dispatcher
//    answering like the real method) against a bare script-message round trip (a handler
//    registered with reply in the same view, answering at once with the same text). The page
//    alternates blocks of both and times them itself. Goal: bridge rate ≥ 0.8× the bare rate.
// 2. BM_SendMsg: 10,000 events sent by `Bridge::SendMsg` from another thread while the main
//    loop runs; the page checks they arrive in order. Goal: p99 of one SendMsg call ≤ 100 µs.
//
// Other engineers share the machine: note `uptime` beside the figures (docs/performance.md).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/app/shell/assets.h"
#include "internal/app/shell/bridge.h"
#include "internal/app/shell/testdata/desktop.h"

namespace {

using pellora::app::Bridge;
using pellora::app::testing::Desktop;
using Clock = std::chrono::steady_clock;

constexpr const char* kNowState = R"({"Code":1,"Msg":"获取成功","Date":0})";

WebKitWebView* g_view = nullptr;
Bridge* g_bridge = nullptr;

base::Result<std::string> Dispatch(const std::string& method, const nlohmann::json&) {
  if (method == "GetNowState") return std::string(kNowState);
  if (method == "GetVersion") return std::string(R"({"Code":1,"Msg":"获取成功","Date":"20261023"})");
  return std::unexpected(base::Error("unknown method: " + method));
}

gboolean OnBare(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), kNowState);
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  return TRUE;
}

std::string MustJs(const std::string& body) {
  auto r = Desktop::Js(g_view, body);
  if (!r || r->starts_with("error:")) {
    std::fprintf(stderr, "page script failed: %s\n", r ? r->c_str() : "(no answer)");
    std::abort();
  }
  return *r;
}

// One iteration: `rounds` pairs of blocks of `block` calls each, bare first then bridge; the
// page's own clock times each block, so neither the harness nor the main loop's idle time
// counts. The bare call posts the same text the bridge posts.
void BM_CallRoundTrip(benchmark::State& state) {
  const int block = 100, rounds = 5;
  double bareMs = 0, bridgeMs = 0;
  const std::string script = "const n = " + std::to_string(block) + ", rounds = " + std::to_string(rounds) + R"(;
    const bare = window.webkit.messageHandlers.bare;
    let tBare = 0, tBridge = 0, last;
    for (let r = 0; r < rounds; r++) {
      const t0 = performance.now();
      for (let i = 0; i < n; i++) last = await bare.postMessage(JSON.stringify({ method: "GetNowState", args: [] }));
      const t1 = performance.now();
      for (let i = 0; i < n; i++) last = await pellora.call("GetNowState", []);
      tBare += t1 - t0;
      tBridge += performance.now() - t1;
    }
    if (last.Code !== 1 || last.Date !== 0) throw new Error("wrong reply " + JSON.stringify(last));
    return JSON.stringify([tBare, tBridge]);)";
  for (auto _ : state) {
    auto t = nlohmann::json::parse(MustJs(script));
    double b = t[0].get<double>(), w = t[1].get<double>();
    bareMs += b;
    bridgeMs += w;
    state.SetIterationTime((b + w) / 1e3);
  }
  const double calls = static_cast<double>(state.iterations()) * block * rounds;
  state.counters["bare_us"] = bareMs * 1e3 / calls;
  state.counters["bridge_us"] = bridgeMs * 1e3 / calls;
  state.counters["bridge_per_bare"] = bareMs / bridgeMs;  // bridge rate / bare rate
}
BENCHMARK(BM_CallRoundTrip)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// 10,000 events from another thread while the main loop flushes them into the page.
void BM_SendMsg(benchmark::State& state) {
  constexpr int kEvents = 10'000;
  for (auto _ : state) {
    MustJs(R"(window.__next = 0; window.__bad = null;
      if (!window.__seqOn) { window.__seqOn = true; pellora.on("seq", (p) => {
        if (p.i !== window.__next && window.__bad === null) window.__bad = "got " + p.i + " after " + (window.__next - 1);
        window.__next++;
        if (window.__next === p.total) window.__doneAt = performance.now();
      }); }
      return 1)");
    std::vector<int64_t> ns(kEvents);
    std::atomic<bool> sent{false};
    const auto start = Clock::now();
    std::thread sender([&] {
      for (int i = 0; i < kEvents; ++i) {
        nlohmann::json payload = {{"i", i}, {"total", kEvents}, {"state", "2"}};
        auto t0 = Clock::now();
        g_bridge->SendMsg("seq", payload);
        ns[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      }
      sent = true;
    });
    bool arrived = Desktop::Pump([&] { return sent.load(); }, std::chrono::seconds(120)) &&
                   Desktop::Pump([&] { return MustJs("return String(window.__next)") == std::to_string(kEvents); },
                                 std::chrono::seconds(120));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sender.join();
    if (!arrived) {
      state.SkipWithError(("events lost: page has " + MustJs("return String(window.__next)")).c_str());
      break;
    }
    if (auto bad = MustJs("return String(window.__bad)"); bad != "null") {
      state.SkipWithError(("out of order: " + bad).c_str());
      break;
    }
    std::sort(ns.begin(), ns.end());
    state.SetIterationTime(seconds);
    state.counters["p50_us"] = static_cast<double>(ns[kEvents / 2]) / 1e3;
    state.counters["p99_us"] = static_cast<double>(ns[kEvents * 99 / 100]) / 1e3;
    state.counters["max_us"] = static_cast<double>(ns.back()) / 1e3;
    state.counters["delivered_per_s"] = kEvents / seconds;
  }
}
BENCHMARK(BM_SendMsg)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Desktop desk;
  std::string why;
  if (!desk.Start(&why)) {
    std::fprintf(stderr, "no desktop: %s\n", why.c_str());
    return 1;
  }
  {
    Bridge bridge(Dispatch);
    g_bridge = &bridge;
    g_view = bridge.NewView();
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(g_view);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(OnBare), nullptr);
    // In a shown window as the client's main page is, so the page is never throttled as hidden.
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 1000, 700);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(g_view));
    gtk_widget_show_all(win);
    webkit_web_view_load_uri(g_view, (std::string(pellora::app::kOrigin) + "/").c_str());
    if (!Desktop::PageReady(g_view)) {
      std::fprintf(stderr, "the page did not load\n");
      return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    gtk_widget_destroy(win);
    bridge.Stop();
  }
  benchmark::Shutdown();
  return 0;
}
