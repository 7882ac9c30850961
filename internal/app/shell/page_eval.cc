/*
 * Runs a script in one of the shell's pages and hands its result, or an error, to a callback: the
 * work moves to the main thread, picks the view by window name, and ends in WebKit's asynchronous
 * completion.
 */
#include <memory>

#include "internal/app/shell/windows.h"

namespace pellora::app {

// `body` is the inside of an async function, so it may await and must return its value: `return
// "a"` gives `done` the three characters "a", quotes included, and no return gives null.
void Shell::Eval(const std::string& window, const std::string& body, EvalDone done) {
  RunOnMain([this, window, body, done = std::move(done)]() mutable {
    WebKitWebView* child = window == "main"       ? mainView_
                           : window == "upload"   ? uploadView_
                           : window == "settings" ? settingsView_
                                                  : nullptr;
    // Also taken for a known name whose view pointer is still null.
    if (!child) {
      done(std::unexpected(base::Error("no window \"" + window + "\"")));
      return;
    }
    // The value crosses as JSON text: JSCValue conversions would lose nested objects.
    std::string fn = "const __v = await (async () => {\n" + body + "\n})();\nreturn __v === undefined ? 'null' : JSON.stringify(__v);";
    webkit_web_view_call_async_javascript_function(
        child, fn.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer d) {
          // Takes back the heap copy made for this call, so both exits below free it.
          std::unique_ptr<EvalDone> cb(static_cast<EvalDone*>(d));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          // A script that throws or rejects ends here too, with no value to unref.
          if (err) {
            std::string msg = err->message;
            g_error_free(err);
            (*cb)(std::unexpected(base::Error(msg)));
            return;
          }
          char* s = jsc_value_to_string(v);
          std::string text = s ? s : "null";
          g_free(s);
          g_object_unref(v);
          (*cb)(std::move(text));
        },
        new EvalDone(std::move(done)));
  });
}

}  // namespace pellora::app
