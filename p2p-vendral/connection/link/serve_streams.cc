#include "p2p-vendral/connection/link/serve_streams.h"

#include <memory>
#include <utility>

#include "base/context.h"
#include "base/mutex.h"
#include "p2p-vendral/connection/link/serial_pool.h"

namespace vendral::connection {

namespace {

// What the caller and the task's end both reach: the end may run on the pool before the caller
// has stored the registration, which is then dropped.
struct Registration {
  base::Mutex mu;
  base::CancelRegistration onCancel GUARDED_BY(mu);
  bool ended GUARDED_BY(mu) = false;
};

}  // namespace

void ServeIncomingStreams(const SessionPtr& session, std::function<bool()> accept, std::function<void()> ended) {
  auto reg = std::make_shared<Registration>();
  auto serial = std::make_shared<SerialTask>();
  // The cycle through the task is broken at the end (SetRun(nullptr)); the job runs from a copy
  // of itself, so what it captured lives until it returns.
  serial->SetRun([reg, serial, accept = std::move(accept), ended = std::move(ended)] {
    if (accept()) return;
    serial->SetRun(nullptr);
    base::CancelRegistration onCancel;  // released outside the lock
    {
      base::MutexLock lk(reg->mu);
      reg->ended = true;
      onCancel = std::move(reg->onCancel);
    }
    onCancel.Reset();
    ended();
  });
  const auto notify = [serial] { serial->Notify(); };
  // A session that has ended already calls `notify` at once, and the task may run to its end on
  // the pool before the lines below: they reach the multiplexer through a reference of their
  // own, since the end lets go of what `accept` and `ended` held.
  const transport::mux::SessionPtr mux = session->GetSession();
  auto onCancel = session->Context().OnCancel(notify);
  {
    base::MutexLock lk(reg->mu);
    if (!reg->ended) reg->onCancel = std::move(onCancel);
  }
  if (mux) (void)mux->SetAcceptNotify(notify);
  serial->Notify();
}

}  // namespace vendral::connection
