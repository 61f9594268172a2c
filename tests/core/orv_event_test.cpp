/*
 * Checks how OrvEventType passes an event to its listeners and what their removal guarantees. A
 * listener without a worker is called inside Dispatch(), on the dispatching thread, so its effects
 * can be read as soon as that returns. One with a worker gets a posted call instead, which runs
 * when the worker processes it and may do so after the listener is gone.
 */
#include "core/orv_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/orv_worker.h"
#include "tests/core/orv_runtime_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using EventTest = test::RuntimeTest;

// The created type already carries one reference. kAdoptRef takes that one over instead of adding
// a second, so the count is back at exactly 1 once the listeners are removed.
refcount::reffed_ptr<OrvEventType> NewType() {
  return refcount::reffed_ptr<OrvEventType>(OrvEventType::Create(kOrvHeapMain), refcount::kAdoptRef);
}

// Records whether it is still alive.
class TrackedEvent : public OrvEvent {
 public:
  explicit TrackedEvent(std::atomic<bool>* alive) : alive_(alive) { *alive_ = true; }
  ~TrackedEvent() override { *alive_ = false; }

 private:
  // Not owned. The destructor still writes through it, so the flag must outlive the last reference
  // on the event.
  std::atomic<bool>* alive_;
};

TEST_F(EventTest, ListenersRunNewestFirstAndRemovedOnesNoMore) {
  refcount::reffed_ptr<OrvEventType> type = NewType();
  std::string order;
  struct Tag {
    std::string* order;
    char name;
  } a{&order, 'A'}, b{&order, 'B'}, c{&order, 'C'};
  // Captures nothing, so it converts to a plain function pointer; the log and the name reach it
  // through the context pointer.
  auto fn = [](void* ctx, OrvEvent* e) {
    Tag* t = static_cast<Tag*>(ctx);
    t->order->push_back(t->name);
  };
  OrvEventListener* la = nullptr;
  OrvEventListener* lb = nullptr;
  OrvEventListener* lc = nullptr;
  ASSERT_EQ(type->AddListener(fn, &a, &la), kOrvErrNone);
  // A null worker is the direct form.
  ASSERT_EQ(type->AddListener(static_cast<OrvWorker*>(nullptr), fn, &b, &lb), kOrvErrNone);
  ASSERT_EQ(type->AddListener(fn, &c, &lc), kOrvErrNone);
  refcount::reffed_ptr<OrvEvent> event = OrvMakeReffed<OrvEvent>(kOrvHeapMain);
  type->Dispatch(event.get());
  EXPECT_EQ(order, "CBA");
  EXPECT_EQ(event->type(), type.get());
  type->RemoveListener(lb);
  order.clear();
  type->Dispatch(event.get());
  EXPECT_EQ(order, "CA");
  type->RemoveListener(la);
  type->RemoveListener(lc);
  // Each listener held a reference on the type.
  EXPECT_EQ(type->RefCount(), 1u);

  test::LogCapture log;
  type->Dispatch(nullptr);
  EXPECT_EQ(log.Count("Empty event passed into Dispatch()."), 1);
}

TEST_F(EventTest, CallerProvidedListenerAndUnlinkedRemoval) {
  refcount::reffed_ptr<OrvEventType> type = NewType();
  int calls = 0;
  // RemoveListener() deletes the listener, also one the caller supplied, so it has to come from
  // new and must not be touched after its removal.
  OrvEventListener* own = new (kOrvHeapMain) OrvEventListener();
  type->AddListener(
      own, [](void* ctx, OrvEvent*) { ++*static_cast<int*>(ctx); }, &calls);
  refcount::reffed_ptr<OrvEvent> event = OrvMakeReffed<OrvEvent>(kOrvHeapMain);
  type->Dispatch(event.get());
  EXPECT_EQ(calls, 1);
  type->RemoveListener(own);
  // A listener that was never linked is deleted without touching the list.
  type->RemoveListener(new (kOrvHeapMain) OrvEventListener());
  type->Dispatch(event.get());
  EXPECT_EQ(calls, 1);
}

// The removed listener is not the one that is running: removal waits for the whole dispatch. The
// callback gives the main thread 50 ms to get past RemoveListener(). If that returned early, the
// callback would see `removed` set; if it waits as it must, the callback times out and records
// false.
TEST_F(EventTest, RemoveWaitsForAnotherThreadsDispatch) {
  refcount::reffed_ptr<OrvEventType> type = NewType();
  struct State {
    std::atomic<bool> in_callback{false};
    std::atomic<bool> callback_done{false};
    std::atomic<bool> removed{false};
    std::atomic<bool> removed_before_done{false};
  } s;
  OrvEventListener* slow = nullptr;
  ASSERT_EQ(type->AddListener(
                [](void* ctx, OrvEvent*) {
                  State* st = static_cast<State*>(ctx);
                  st->in_callback = true;
                  // Stays inside the dispatch while the other thread tries to remove.
                  test::WaitUntil([&] { return st->removed.load(); }, std::chrono::milliseconds(50));
                  st->removed_before_done = st->removed.load();
                  st->callback_done = true;
                },
                &s, &slow),
            kOrvErrNone);
  OrvEventListener* other = nullptr;
  ASSERT_EQ(type->AddListener([](void*, OrvEvent*) {}, nullptr, &other), kOrvErrNone);
  refcount::reffed_ptr<OrvEvent> event = OrvMakeReffed<OrvEvent>(kOrvHeapMain);
  std::thread dispatcher([&] { type->Dispatch(event.get()); });
  // Without this wait the removal could come before the dispatch has begun and would have nothing
  // to wait for.
  ASSERT_TRUE(test::WaitUntil([&] { return s.in_callback.load(); }));
  type->RemoveListener(other);
  // Set only after RemoveListener() has returned, so the callback can tell an early return from a
  // proper wait.
  s.removed = true;
  EXPECT_TRUE(s.callback_done.load());
  dispatcher.join();
  EXPECT_FALSE(s.removed_before_done.load());
  type->RemoveListener(slow);
}

// Calls already posted by a worker listener still run after it is removed, and keep the event
// (and a reference-counted context) alive until they have.
TEST_F(EventTest, PostedCallsOutliveListenerAndPublisher) {
  // Nothing here runs the queue but the test itself, through ProcessHeadWorkItem(). That leaves a
  // point between dispatch and execution at which lifetimes can be checked.
  refcount::reffed_ptr<OrvQueueWorker> worker = OrvMakeReffed<OrvQueueWorker>(kOrvHeapMain);
  ASSERT_EQ(worker->Init(), kOrvErrNone);
  refcount::reffed_ptr<OrvEventType> type = NewType();
  struct Ctx : OrvRefCounted {
    explicit Ctx(std::atomic<bool>* alive) : alive_(alive) { *alive_ = true; }
    ~Ctx() override { *alive_ = false; }
    std::atomic<bool>* alive_;
  };
  std::atomic<bool> ctx_alive{false};
  Ctx* ctx = new (kOrvHeapMain) Ctx(&ctx_alive);
  // Static, because the callbacks capture nothing and get either a null context or one without
  // counters.
  static int plain_calls = 0;
  static int rc_calls = 0;
  static bool event_alive_in_call = false;
  static std::atomic<bool>* event_alive_flag = nullptr;
  OrvEventListener* plain = nullptr;
  OrvEventListener* rc = nullptr;
  ASSERT_EQ(type->AddListener(
                worker.get(),
                [](void*, OrvEvent*) {
                  ++plain_calls;
                  event_alive_in_call = event_alive_flag->load();
                },
                nullptr, &plain),
            kOrvErrNone);
  ASSERT_EQ(type->AddListenerRcCtx(
                worker.get(), [](void*, OrvEvent*) { ++rc_calls; }, ctx, &rc),
            kOrvErrNone);
  std::atomic<bool> event_alive{false};
  event_alive_flag = &event_alive;
  {
    // The test's own reference ends with this block. After it, only the posted calls keep the
    // event alive: two dispatches to two listeners, so four calls.
    refcount::reffed_ptr<OrvEvent> event = OrvMakeReffed<TrackedEvent>(kOrvHeapMain, &event_alive);
    type->Dispatch(event.get());
    type->Dispatch(event.get());
  }
  type->RemoveListener(plain);
  type->RemoveListener(rc);
  // Gives up the test's reference from new. With the listener removed as well, the context now
  // lives through its two posted calls alone.
  ctx->Release();
  EXPECT_TRUE(event_alive.load());
  EXPECT_TRUE(ctx_alive.load());
  while (worker->ProcessHeadWorkItem()) {
  }
  EXPECT_EQ(plain_calls, 2);
  EXPECT_EQ(rc_calls, 2);
  EXPECT_TRUE(event_alive_in_call);
  EXPECT_FALSE(event_alive.load());
  EXPECT_FALSE(ctx_alive.load());
}

}  // namespace
}  // namespace orv
