// The stand-in page: shown until the web UI's built files are embedded. It exercises what the
// real page relies on (a method call through the bridge, the four events) and shows Chinese
// text, so a screenshot proves the font and the page load.
#include <string_view>

namespace pellora::app {

extern const std::string_view kStandinIndex;
const std::string_view kStandinIndex = R"HTML(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Pellora</title>
<style>
  html, body { margin: 0; height: 100%; background: #f6f7f5; font-family: "Noto Sans CJK SC", sans-serif; color: #1d2129; }
  header { background: #1f7a5c; color: #fff; padding: 14px 20px; font-size: 22px; font-weight: bold; }
  main { padding: 20px; }
  .card { background: #fff; border-radius: 8px; padding: 16px 20px; margin-bottom: 14px; box-shadow: 0 1px 3px rgba(0,0,0,.12); }
  .label { color: #86909c; font-size: 14px; }
  .value { font-size: 20px; margin-top: 6px; word-break: break-all; }
  #drop { border: 2px dashed #1f7a5c; border-radius: 8px; padding: 30px; text-align: center; font-size: 18px; }
</style>
</head>
<body>
<header>Pellora</header>
<main id="app">
  <div class="card"><div class="label">版本</div><div class="value" id="version">…</div></div>
  <div class="card"><div class="label">连接状态</div><div class="value" id="state">未连接</div></div>
  <div class="card"><div class="label">最近的事件</div><div class="value" id="events">暂无</div></div>
  <div id="drop">将要传输的文件移入此处<br>释放文件，即可发送给在线设备</div>
</main>
<script>
  const stateText = { "0": "未连接", "1": "连接中", "2": "已连接", "3": "关闭中", "4": "已连接" };
  const shown = [];
  function note(ev, payload) {
    shown.unshift(ev + ": " + JSON.stringify(payload));
    document.getElementById("events").textContent = shown.slice(0, 4).join("\n");
  }
  if (window.pellora) {
    pellora.call("GetVersion", []).then(r => {
      document.getElementById("version").textContent = (r && r.Code === 1) ? String(r.Date) : "未知错误";
    }, e => { document.getElementById("version").textContent = "异常调用"; });
    pellora.on("change", s => { document.getElementById("state").textContent = stateText[String(s)] || String(s); note("change", s); });
    for (const ev of ["drop", "deviceNetWorkInfo", "downLoad"]) pellora.on(ev, p => note(ev, p));
  }
</script>
</body>
</html>
)HTML";

}  // namespace pellora::app
