// The automation socket's requests as read before any script runs: only an object with a text
// script, and a text window when one is named, is taken.
#include <gtest/gtest.h>

#include "cmd/automation.h"

namespace pellora::cmd {
namespace {

TEST(AutomationRequest, OnlyAScriptAndANamedWindowAreTaken) {
  const std::string refused = "request must be {\"window\": name, \"script\": text}";
  struct Case {
    const char* request;
    const char* window;  // null: refused
    const char* script;
  } cases[] = {
      {R"({"window":"upload","script":"return 1"})", "upload", "return 1"},
      {R"({"script":"return 2"})", "main", "return 2"},
      {R"({"window":"","script":""})", "", ""},
      // A window that is no text was read as one: the exception ended the client (shown by a
      // seed of the sockets' fuzz target).
      {R"({"window":1,"script":"x"})", nullptr, nullptr},
      {R"({"window":null,"script":"x"})", nullptr, nullptr},
      {R"({"window":["main"],"script":"x"})", nullptr, nullptr},
      {R"({"script":1})", nullptr, nullptr},
      {R"(["script"])", nullptr, nullptr},
      {"not json", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    base::Result<AutomationRequest> r = std::unexpected(base::Error("threw"));
    EXPECT_NO_THROW(r = ParseAutomationRequest(c.request)) << c.request;
    if (!c.window) {
      ASSERT_FALSE(r.has_value()) << c.request;
      EXPECT_EQ(r.error().Message(), refused) << c.request;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.request << ": " << r.error().Message();
    EXPECT_EQ(r->window, c.window);
    EXPECT_EQ(r->script, c.script);
  }
}

}  // namespace
}  // namespace pellora::cmd
