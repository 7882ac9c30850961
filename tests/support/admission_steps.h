// A listener's caps on strangers (per source address, per prefix, in all), checked the same way
// wherever they are held: connections from a table of addresses in turn, each admitted or
// turned away as its row says, then a place that frees is taken again. Header-only; its users
// link GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/net.h"
#include "tests/support/eventually.h"

namespace vendral::testsupport {

struct AdmissionStep {
  std::string from;
  bool admitted;
};

// One connection from the address `from` as the listener met it: the connection (held open by
// the caller, so that an admitted one keeps its place) and whether it was admitted.
using AdmitFrom = std::function<std::pair<base::ConnPtr, bool>(const std::string& from)>;

// Connections from the steps' addresses in turn, all held, each admitted or not as its step
// says; then the first one ends and a connection from `again` must be admitted (waited for:
// the listener frees the place once it sees the close).
inline void ExpectAdmissionSteps(const std::vector<AdmissionStep>& steps, const std::string& again,
                                 const AdmitFrom& admit) {
  ASSERT_FALSE(steps.empty());
  std::vector<base::ConnPtr> held;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i << " from " << steps[i].from);
    auto [c, admitted] = admit(steps[i].from);
    ASSERT_TRUE(c);
    EXPECT_EQ(admitted, steps[i].admitted);
    held.push_back(c);
  }
  (void)held[0]->Close();
  EXPECT_TRUE(Eventually([&] {
    auto [c, admitted] = admit(again);
    if (admitted) held.push_back(c);
    return admitted;
  })) << "no place for " << again << " after the first connection ended";
}

}  // namespace vendral::testsupport
