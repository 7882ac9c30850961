// The process's one cloud session client. Services read it without a lock while Init or
// CloseClient may replace it: the reference is an atomic shared_ptr, so a reader either gets
// the old client (kept alive by its copy until it is done) or the new one, never a torn value.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "saascliRpc/client.h"

namespace pellora::saas {

// The published client, or null when none exists (before Init and after CloseClient).
std::shared_ptr<saascli::Client> CurrentClient();

// Replaces the published client and returns the one it replaced. Init publishes through it;
// tests publish a client of their own making.
std::shared_ptr<saascli::Client> PublishClient(std::shared_ptr<saascli::Client> c);

}  // namespace pellora::saas
