/*
 * Runs real buses and checks what subscribers receive, when an emit has to wait and what ends that
 * wait. The helpers turn events into short strings, so that a whole queue can be compared with one
 * expected list. Tests about waiting start the blocking emit on a second thread and use the bus's
 * count of waiting emits as the signal that it is stuck, instead of sleeping. They then make room,
 * close something or drop the subscription, and expect the emit's future to become ready. The last
 * test mixes subscribing, emitting and closing across threads.
 */
#include "p2p-vendral/pkg/eventbus/eventbus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "p2p-vendral/pkg/eventbus/event/event.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace vendral::eventbus {
namespace {

using namespace std::chrono_literals;
using event::EvtPeerConnected;
using event::EvtPeerDisconnected;
using event::EvtRelayConnectionLost;
using event::EvtTUNAddressChanged;
using testsupport::Eventually;
using testsupport::LogCapture;
constexpr auto kBound = 10s;  // generous bound for something that must happen

// The pointer form of any_cast yields null on a type mismatch, so the types can be tried in turn
// without exceptions. The prefix keeps a connect and a disconnect of one peer apart: peer "a"
// gives "a" or "-a". An empty optional, which Recv returns once a queue has ended, becomes
// "<end>".
std::string PeerOf(const std::optional<types::Event>& ev) {
  if (!ev) return "<end>";
  if (auto* c = std::any_cast<EvtPeerConnected>(&*ev)) return c->PeerID;
  if (auto* d = std::any_cast<EvtPeerDisconnected>(&*ev)) return "-" + d->PeerID;
  if (auto* t = std::any_cast<EvtTUNAddressChanged>(&*ev)) return "tun " + t->Address;
  return "<other>";
}

// Receives what is queued now, without waiting.
std::vector<std::string> Drain(types::Subscription& sub) {
  std::vector<std::string> out;
  auto ch = sub.Out();
  std::optional<types::Event> ev;
  while (ch.TryRecv(ev) == base::ChanStatus::kOk) out.push_back(PeerOf(ev));
  return out;
}

// Drops the value and keeps only success or the error, so that calls with different result types
// fit in one table of cases.
template <class T>
base::Status StatusOf(const base::Result<T>& r) {
  if (r) return base::Ok();
  return base::Fail(r.error());
}

EvtPeerConnected Conn(int i) { return {"peer" + std::to_string(i), {}}; }

// One bus with one default subscription and one emitter for the same type. The fixture holds the
// only reference to the subscription that the tests take, so resetting sub drops it for good. The
// waiting emit uses this object from another thread, so the fixture must outlive the future; tests
// declare the future after it, and its destructor then joins the thread first.
struct Fixture {
  explicit Fixture(Options o = {}) : bus(BasicBus::NewBasicBus(o)) {
    sub = *bus->Subscribe({TypeOf<EvtPeerConnected>()});
    em = *bus->Emitter(TypeOf<EvtPeerConnected>());
  }
  // Fills the subscription's queue, then starts the emit that has to wait.
  std::future<base::Status> FillAndBlock() {
    // Sixteen is the default queue size, so these emits all find room and number 17 is the first
    // that cannot.
    for (int i = 1; i <= 16; ++i) EXPECT_TRUE(em->Emit(Conn(i)));
    auto f = std::async(std::launch::async, [this] { return em->Emit(Conn(17)); });
    // Returning only once the emit is counted as waiting keeps later steps honest: a clock advance
    // or a close made earlier could come before the wait it is meant to affect.
    EXPECT_TRUE(Eventually([&] { return bus->WaitingEmits() == 1; }));
    return f;
  }
  std::shared_ptr<BasicBus> bus;
  std::shared_ptr<types::Subscription> sub;
  std::shared_ptr<types::Emitter> em;
};

TEST(EventBusTest, EachSubscriptionQueuesSixteenAndTheNextEmitWaitsForRoom) {
  auto bus = NewEventBus(base::Background(), 100);  // the size argument changes nothing
  auto sub = *SubscribeTo<EvtPeerConnected>(*bus);
  auto em = *EmitterFor<EvtPeerConnected>(*bus);
  EXPECT_EQ(sub->Name(), "");
  EXPECT_EQ(sub->Out().Cap(), 16u);
  for (int i = 1; i <= 16; ++i) ASSERT_TRUE(em->Emit(Conn(i)));
  auto seventeenth = std::async(std::launch::async, [&] { return em->Emit(Conn(17)); });
  ASSERT_TRUE(Eventually([&] { return bus->Basic().WaitingEmits() == 1; }));
  EXPECT_EQ(seventeenth.wait_for(0s), std::future_status::timeout);

  // One read frees one place, which is just enough for the waiting event. The queue is then full
  // again with peer2 to peer17, the 16 events checked below.
  EXPECT_EQ(PeerOf(sub->Out().Recv()), "peer1");
  ASSERT_EQ(seventeenth.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(seventeenth.get());
  auto rest = Drain(*sub);
  ASSERT_EQ(rest.size(), 16u);
  EXPECT_EQ(rest.front(), "peer2");
  EXPECT_EQ(rest.back(), "peer17");
}

// The fake clock decides how long the emit seems to have waited, so the delay in the message is
// exact: 700 ms and 612.5 ms exceed the 500 ms limit, 300 ms does not. The blocking limit runs in
// real time and is set to one hour to keep the second warning out of this test.
TEST(EventBusTest, SlowConsumerWarnings) {
  LogCapture logs;
  struct Case {
    const char* name;
    base::Duration waited;  // on the fake clock, before the subscriber reads
    std::string want;       // empty: no warning
  };
  const Case cases[] = {
      {"read after 0.7 s", 700ms, "Slow consumer detected: subscription=, delay=700ms"},
      {"read after 612.5 ms", 612500us, "Slow consumer detected: subscription=, delay=612.5ms"},
      {"read after 0.3 s", 300ms, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    Fixture f(Options{&clock, 500ms, 1h});
    auto blocked = f.FillAndBlock();
    clock.Advance(c.waited);
    f.sub->Out().Recv();
    ASSERT_EQ(blocked.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(blocked.get());
    if (!c.want.empty()) {
      auto rec = logs.WaitFor(c.want, "eventbus");
      ASSERT_TRUE(rec.has_value());
      EXPECT_EQ(rec->Level, "warn");
    }
  }
  // The capture spans all the cases, so these checks cover the whole run. The first looks for the
  // exact text the 0.3 s case would have logged.
  EXPECT_FALSE(logs.Has("Slow consumer detected: subscription=, delay=300ms"));
  EXPECT_FALSE(logs.Has("Slow consumer blocking"));
}

TEST(EventBusTest, AnEmitBlockedPastTheLimitWarnsAndWaitsOnUntilRoom) {
  LogCapture logs;
  // A 20 ms blocking limit brings the second warning quickly; the 500 ms limit stays at its
  // default.
  Fixture f(Options{&base::Clock::Real(), 500ms, 20ms});
  auto blocked = f.FillAndBlock();
  auto rec = logs.WaitFor("Slow consumer blocking: subscription=", "eventbus");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Level, "warn");
  EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout);  // still waiting, without limit
  f.sub->Out().Recv();
  ASSERT_EQ(blocked.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(Drain(*f.sub).back(), "peer17");
}

// A stop must never hang on an emit: whatever ends the full queue wakes the emitter, which
// drops the event for that queue and goes on with the next subscriber.
TEST(EventBusTest, ClosingWakesAWaitingEmitter) {
  struct Case {
    const char* name;
    base::Duration block_after;  // before or after the "blocking" warning
    // Runs on the test's thread while the emit is waiting on its own.
    std::function<void(Fixture&)> end;
    bool later_subscriber_gets_it;
  };
  const Case cases[] = {
      {"subscription closed", 1h, [](Fixture& f) { ASSERT_TRUE(f.sub->Close()); }, true},
      {"subscription closed while blocking", 1ms, [](Fixture& f) { ASSERT_TRUE(f.sub->Close()); }, true},
      {"subscription dropped by its reader", 1h, [](Fixture& f) { f.sub.reset(); }, true},
      {"bus closed", 1h, [](Fixture& f) { ASSERT_TRUE(f.bus->Close()); }, false},
      {"bus closed while blocking", 1ms, [](Fixture& f) { ASSERT_TRUE(f.bus->Close()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(Options{&base::Clock::Real(), 500ms, c.block_after});
    // Subscribed after the fixture's own queue, so the waiting emit has not reached it yet. Its 32
    // places hold all 17 events, so it can never be what blocks.
    auto later = *f.bus->Subscribe({TypeOf<EvtPeerConnected>()}, {BufSize(32)});
    auto blocked = f.FillAndBlock();
    c.end(f);
    ASSERT_EQ(blocked.wait_for(kBound), std::future_status::ready);
    // The emit reports success even though the closed queue did not get the event.
    EXPECT_TRUE(blocked.get());
    auto got = Drain(*later);
    // After a bus close the later queue still holds peer1 to peer16, so its last entry is peer16
    // and the comparison is false. In the other cases the emitter went on and peer17 is last.
    EXPECT_EQ(!got.empty() && got.back() == "peer17", c.later_subscriber_gets_it);
    EXPECT_EQ(f.bus->WaitingEmits(), 0u);
  }
}

TEST(EventBusTest, OneSubscriptionForSeveralTypesKeepsEmissionOrder) {
  auto bus = BasicBus::NewBasicBus();
  auto sub = *bus->Subscribe({TypeOf<EvtPeerConnected>(), TypeOf<EvtPeerDisconnected>(), TypeOf<EvtTUNAddressChanged>()});
  auto c = *bus->Emitter(TypeOf<EvtPeerConnected>());
  auto d = *bus->Emitter(TypeOf<EvtPeerDisconnected>());
  auto t = *bus->Emitter(TypeOf<EvtTUNAddressChanged>());
  auto other = *bus->Emitter(TypeOf<EvtRelayConnectionLost>());
  ASSERT_TRUE(d->Emit(EvtPeerDisconnected{"a", "", {}}));
  ASSERT_TRUE(t->Emit(EvtTUNAddressChanged{"10.0.0.1/24", {}}));
  ASSERT_TRUE(other->Emit(EvtRelayConnectionLost{"relay", "", {}}));  // nobody subscribed: no effect
  ASSERT_TRUE(c->Emit(EvtPeerConnected{"b", {}}));
  ASSERT_TRUE(d->Emit(EvtPeerDisconnected{"b", "", {}}));
  // Three emitters feed one queue, so the order across types is the order of the Emit calls.
  // Separate queues per type could not show that "-a" came before the address change.
  EXPECT_EQ(Drain(*sub), (std::vector<std::string>{"-a", "tun 10.0.0.1/24", "b", "-b"}));
}

TEST(EventBusTest, WildcardSubscribersComeAfterTheTypesOwn) {
  auto bus = BasicBus::NewBasicBus();
  // A single place makes the second connect event wait at this queue, which exposes the delivery
  // order.
  auto own = *bus->Subscribe({TypeOf<EvtPeerConnected>()}, {BufSize(1)});
  auto all = *bus->Subscribe({WildcardSubscription});
  auto c = *bus->Emitter(TypeOf<EvtPeerConnected>());
  auto t = *bus->Emitter(TypeOf<EvtTUNAddressChanged>());
  ASSERT_TRUE(t->Emit(EvtTUNAddressChanged{"x", {}}));  // only the wildcard subscriber has it
  ASSERT_TRUE(c->Emit(Conn(1)));
  // The type's own queue is full: the next emit waits there before reaching the wildcard.
  auto blocked = std::async(std::launch::async, [&] { return c->Emit(Conn(2)); });
  ASSERT_TRUE(Eventually([&] { return bus->WaitingEmits() == 1; }));
  // peer2 is absent because its emit is still waiting at the type's own queue; it arrives here
  // only after the read below makes room.
  EXPECT_EQ(Drain(*all), (std::vector<std::string>{"tun x", "peer1"}));
  EXPECT_EQ(PeerOf(own->Out().Recv()), "peer1");
  ASSERT_EQ(blocked.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(PeerOf(all->Out().Recv()), "peer2");
  EXPECT_EQ(Drain(*own), (std::vector<std::string>{"peer2"}));
}

TEST(EventBusTest, APointerNamesTheRecordTypeButIsNotARecord) {
  LogCapture logs;
  auto bus = BasicBus::NewBasicBus();
  EXPECT_EQ(TypeOf<EvtPeerConnected*>(), TypeOf<EvtPeerConnected>());
  auto sub = *bus->Subscribe({TypeOf<EvtPeerConnected*>()});
  auto em = *bus->Emitter(TypeOf<const EvtPeerConnected&>());
  ASSERT_TRUE(em->Emit(Conn(1)));
  EXPECT_EQ(Drain(*sub), (std::vector<std::string>{"peer1"}));

  // The pointer case stores this record's address, so the record is declared before the table and
  // outlives it.
  EvtPeerConnected rec = Conn(2);
  struct Case {
    const char* name;
    types::Event ev;
    std::string got;
  };
  const Case cases[] = {
      {"pointer", types::Event(&rec), "vendral::event::EvtPeerConnected*"},
      {"other record", types::Event(EvtTUNAddressChanged{}), "vendral::event::EvtTUNAddressChanged"},
      {"empty", types::Event(), "void"},
  };
  // The emitter compares the type held in the event with its own and refuses a mismatch. The same
  // text must appear in the returned error and in the log. An empty std::any reports its type as
  // void, hence that name in the last case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = em->Emit(c.ev);
    ASSERT_FALSE(st.has_value());
    const std::string want = "eventbus: emit type mismatch: expected vendral::event::EvtPeerConnected, got " + c.got;
    EXPECT_EQ(st.error().Message(), want);
    auto rec = logs.WaitFor(want, "eventbus");
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->Level, "error");
  }
  // Refused events must not reach the queue; the earlier peer1 was already drained.
  EXPECT_TRUE(Drain(*sub).empty());
}

TEST(EventBusTest, ClosingTheBusEndsEveryQueueAndLaterCallsFail) {
  LogCapture logs;
  auto bus = NewEventBus(base::Background(), 100);
  auto typed = *SubscribeTo<EvtPeerConnected>(*bus);
  auto all = *bus->Subscribe({WildcardSubscription});
  auto em = *EmitterFor<EvtPeerConnected>(*bus);
  auto closed_em = *EmitterFor<EvtPeerConnected>(*bus);
  ASSERT_TRUE(em->Emit(Conn(1)));
  ASSERT_TRUE(closed_em->Close());
  ASSERT_TRUE(typed->Close());  // closing twice, and again after the bus, does nothing more
  ASSERT_TRUE(typed->Close());
  ASSERT_TRUE(bus->Close());
  ASSERT_TRUE(bus->Close());
  ASSERT_TRUE(typed->Close());
  ASSERT_TRUE(all->Close());
  ASSERT_TRUE(logs.WaitFor("EventBus closed", "eventbus").has_value());

  // The queues hand out what they hold, then end.
  for (auto* s : {typed.get(), all.get()}) {
    auto ch = s->Out();
    EXPECT_EQ(PeerOf(ch.Recv()), "peer1");
    EXPECT_EQ(PeerOf(ch.Recv()), "<end>");
  }
  // The calls run while the table is being built, after the bus has closed. For the emitter that
  // was closed as well, its own error wins over the bus's.
  struct Case {
    const char* name;
    base::Status st;
    std::string want;
  };
  const Case cases[] = {
      {"emit", em->Emit(Conn(2)), "eventbus: bus is closed"},
      {"emit on a closed emitter", closed_em->Emit(Conn(2)), "eventbus: emitter is closed"},
      {"subscribe", StatusOf(bus->Subscribe({TypeOf<EvtPeerConnected>()})), "eventbus: bus is closed"},
      {"emitter", StatusOf(bus->Emitter(TypeOf<EvtPeerConnected>())), "eventbus: bus is closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.st.has_value());
    EXPECT_EQ(c.st.error().Message(), c.want);
  }
}

TEST(EventBusTest, KnownTypesAndStatefulEmitters) {
  auto bus = BasicBus::NewBasicBus();
  auto em = *bus->Emitter(TypeOf<EvtTUNAddressChanged>(), {Stateful()});
  auto plain = *bus->Emitter(TypeOf<EvtPeerConnected>());
  auto types = bus->GetAllEventTypes();
  EXPECT_EQ(types.size(), 2u);  // types that only ever had an emitter are known
  EXPECT_NE(std::find(types.begin(), types.end(), TypeOf<EvtTUNAddressChanged>()), types.end());

  ASSERT_TRUE(em->Emit(EvtTUNAddressChanged{"10.0.0.1/24", {}}));
  ASSERT_TRUE(em->Emit(EvtTUNAddressChanged{"10.0.0.2/24", {}}));
  ASSERT_TRUE(plain->Emit(Conn(1)));
  // A late subscriber of a stateful type learns the last event; of another type, nothing.
  auto late = *bus->Subscribe({TypeOf<EvtTUNAddressChanged>()}, {Name("late")});
  auto late_list = *bus->Subscribe({TypeOf<EvtPeerConnected>(), TypeOf<EvtTUNAddressChanged>()});
  EXPECT_EQ(late->Name(), "late");
  EXPECT_EQ(Drain(*late), (std::vector<std::string>{"tun 10.0.0.2/24"}));
  EXPECT_EQ(Drain(*late_list), (std::vector<std::string>{"tun 10.0.0.2/24"}));
  // Stateful for good: a later plain emitter of the type keeps the last event too.
  auto again = *bus->Emitter(TypeOf<EvtTUNAddressChanged>());
  ASSERT_TRUE(again->Emit(EvtTUNAddressChanged{"10.0.0.3/24", {}}));
  auto later = *bus->Subscribe({TypeOf<EvtTUNAddressChanged>()});
  EXPECT_EQ(Drain(*later), (std::vector<std::string>{"tun 10.0.0.3/24"}));
  // Further emitters and subscriptions for a known type add no new entry.
  EXPECT_EQ(bus->GetAllEventTypes().size(), 2u);
}

// Subscribing, emitting and closing from many threads while queues overflow: nothing hangs,
// every reader sees its own emitter's events in order.
TEST(EventBusTest, ConcurrentUseEndsCleanlyOnClose) {
  auto bus = BasicBus::NewBasicBus(Options{&base::Clock::Real(), 500ms, 1ms});
  std::vector<std::thread> threads;
  for (int e = 0; e < 3; ++e) {
    threads.emplace_back([&, e] {
      auto em = bus->Emitter(TypeOf<EvtPeerConnected>());
      if (!em) return;  // the bus may close before this thread starts
      // Each emitter numbers its events from 0, as in "2:17" for emitter 2. The loop ends only
      // when Emit fails, which here means that the bus has closed.
      for (int i = 0; (*em)->Emit(EvtPeerConnected{std::to_string(e) + ":" + std::to_string(i), {}}); ++i) {
      }
    });
  }
  std::atomic<int> disorder{0};
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      for (int round = 0; round < 20; ++round) {
        auto sub = bus->Subscribe({r == 0 ? WildcardSubscription : TypeOf<EvtPeerConnected>()});
        if (!sub) return;
        // Starts empty in each round, because a new subscription joins in the middle of every
        // emitter's sequence.
        std::map<std::string, long> last;
        auto ch = (*sub)->Out();
        for (int n = 0; n < 50; ++n) {
          auto ev = ch.Recv();
          if (!ev) return;
          // This form of any_cast throws on another type. The wildcard reader can use it too,
          // since nothing but connect events is emitted on this bus.
          auto id = std::any_cast<EvtPeerConnected>(*ev).PeerID;
          auto colon = id.find(':');
          long seq = std::stol(id.substr(colon + 1));
          // emplace leaves an existing entry alone, so it->second is still the previous number
          // when compared. After 5, another 5 or a 4 counts as disorder, while 7 passes: gaps are
          // not checked.
          auto [it, fresh] = last.emplace(id.substr(0, colon), seq);
          if (!fresh && seq <= it->second) disorder++;
          it->second = seq;
        }
        // Every other round the reader simply walks away.
        if (round % 2) (void)(*sub)->Close();
      }
    });
  }
  // An idle subscriber nobody reads: emitters block on it until the bus closes.
  auto idle = *bus->Subscribe({TypeOf<EvtPeerConnected>()});
  // Closing only once an emit is stuck makes sure that the close has someone to wake. With the
  // idle queue full after 16 events, that point is reached even if the readers have finished.
  ASSERT_TRUE(Eventually([&] { return bus->WaitingEmits() > 0; }));
  ASSERT_TRUE(bus->Close());
  // The joins are the check against hanging: a thread that the close did not wake would keep the
  // test here.
  for (auto& t : threads) t.join();
  EXPECT_EQ(disorder.load(), 0);
}

}  // namespace
}  // namespace vendral::eventbus
