/*
 * Keeps the client in one atomic slot; the acquire load pairs with the exchange's release, so a
 * reader sees a fully built client.
 */
#include "internal/app/saas/client.h"

#include <atomic>

namespace pellora::saas {

namespace {
std::atomic<std::shared_ptr<saascli::Client>>& Slot() {
  static std::atomic<std::shared_ptr<saascli::Client>> slot;
  return slot;
}
}  // namespace

std::shared_ptr<saascli::Client> CurrentClient() { return Slot().load(std::memory_order_acquire); }

std::shared_ptr<saascli::Client> PublishClient(std::shared_ptr<saascli::Client> c) {
  return Slot().exchange(std::move(c), std::memory_order_acq_rel);
}

}  // namespace pellora::saas
