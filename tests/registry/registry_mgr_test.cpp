/*
 * Checks the registry manager from the outside: who hears of a change to the node tree, in what
 * order and on which thread, and what remains after a failure. A test registers listeners on path
 * texts, changes the tree through the manager, a node or a script, and compares the calls noted by
 * a Recorder with the expected ones. A listener without a worker is called inside the change
 * itself; one with a worker is called when that worker runs the posted item. RegistryMgrTest
 * starts a fresh registry for each of its tests, while the last test starts and stops its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_worker.h"
#include "msg/orv_server.h"
#include "msg/orv_server_mgr.h"
#include "registry/orv_registry_event.h"
#include "registry/orv_registry_mgr.h"
#include "registry/orv_registry_script.h"
#include "tests/core/orv_runtime_fixture.h"
#include "tests/registry/orv_registry_recorder.h"
#include "tests/registry/orv_registry_test_env.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using NodeRef = refcount::reffed_ptr<OrvRegistryNode>;
using Handle = refcount::reffed_ptr<OrvRegistryMgr::OrvRegistryEventListener>;

// The thread, work and server managers, which the registry manager runs on.
class RegistryRuntimeTest : public test::RuntimeTest {
 protected:
  void SetUp() override {
    test::RuntimeTest::SetUp();
    ASSERT_EQ(OrvServerMgr::Init(), kOrvErrNone);
  }
  void TearDown() override {
    OrvServerMgr::Deinit();
    test::RuntimeTest::TearDown();
  }
};

// ... and the registry manager, up for one test.
class RegistryMgrTest : public RegistryRuntimeTest {
 protected:
  // Init lists a server named "Registry" with OrvServerMgr, so the server manager has to be up
  // before it and may go down only after Deinit has taken that server off the list again.
  void SetUp() override {
    RegistryRuntimeTest::SetUp();
    ASSERT_EQ(OrvRegistryMgr::Init(), kOrvErrNone);
  }
  void TearDown() override {
    OrvRegistryMgr::Deinit();
    RegistryRuntimeTest::TearDown();
  }

  OrvRegistryMgrInst* mgr() { return OrvRegistryMgr::inst_; }

  // Creates what is missing of the path and returns its last node; a complete path yields the
  // present node and raises no event. A failure is noted with EXPECT, because gtest's ASSERT
  // macros need a function returning void, so the test goes on after it.
  NodeRef Add(char const* path) {
    NodeRef node;
    EXPECT_EQ(mgr()->AddNodeWithPath(path, &node), kOrvErrNone) << path;
    return node;
  }

  // A worker without a thread: posted calls wait until the test runs them.
  refcount::reffed_ptr<OrvWorker> NewQueueWorker() {
    // kAdoptRef hands the reference the new object starts with to the smart pointer; taking
    // another one would keep the worker alive after its last user has gone.
    auto* q = new (kOrvHeapMain) OrvQueueWorker();
    EXPECT_NE(q, nullptr);
    EXPECT_EQ(q->Init(), kOrvErrNone);
    return refcount::reffed_ptr<OrvWorker>(q, refcount::kAdoptRef);
  }

  // Runs queued work on the calling thread until the queue is empty and returns how many items
  // ran. An item counts even if its listener has been dropped and nothing is called. The cast
  // holds only for workers made by NewQueueWorker.
  static int RunPosted(OrvWorker* worker) {
    int n = 0;
    while (static_cast<OrvQueueWorker*>(worker)->ProcessHeadWorkItem()) {
      ++n;
    }
    return n;
  }
};

using test::Listen;
using test::Recorder;

enum class Change { kAddNode, kRemoveNode, kSetProp, kRemoveProp };
enum class Outcome { kDirect, kPosted, kNone };

struct RouteCase {
  char const* listener_path;
  // In the rows below, 0x2 lets node adds through, 0x4 node removals, and 0x8 property sets and
  // removals. 0x40000000 widens the match from the exact path to paths whose text begins with the
  // listener's; alone it does not let a property set through.
  uint32_t mask;
  bool with_worker;
  Change change;
  char const* event_path;
  Outcome outcome;
};

// Runs each row with one listener and one change. Besides the masks, the rows pin down that the
// wide match works on text, not on path components: "/dev" hears "/device", while "/dev/" hears
// "/dev/x" but not "/dev".
TEST_F(RegistryMgrTest, ListenerRouting) {
  RouteCase const cases[] = {
      {"/dev", 0x40000006, false, Change::kAddNode, "/dev/x/y", Outcome::kDirect},
      {"/dev", 0x40000006, false, Change::kAddNode, "/device", Outcome::kDirect},
      {"/dev", 0x40000006, false, Change::kRemoveNode, "/dev/x", Outcome::kDirect},
      {"/dev", 0x40000006, false, Change::kSetProp, "/dev/x", Outcome::kNone},
      {"/dev", 0x40000006, false, Change::kAddNode, "/de", Outcome::kNone},
      {"/dev", 0x40000006, true, Change::kAddNode, "/dev/x", Outcome::kPosted},
      {"/dev", 0x6, false, Change::kAddNode, "/dev/x", Outcome::kNone},
      {"/dev", 0x6, false, Change::kAddNode, "/device", Outcome::kNone},
      {"/dev", 0x6, false, Change::kAddNode, "/dev", Outcome::kDirect},
      {"/dev", 0x6, true, Change::kRemoveNode, "/dev", Outcome::kPosted},
      {"/dev/", 0x40000002, false, Change::kAddNode, "/dev", Outcome::kNone},
      {"/dev/", 0x40000002, false, Change::kAddNode, "/dev/x", Outcome::kDirect},
      {"/dev/x", 0x40000002, false, Change::kAddNode, "/dev", Outcome::kNone},
      {"/a", 0x8, false, Change::kAddNode, "/a/b", Outcome::kNone},
      {"/a", 0x8, false, Change::kSetProp, "/a/b", Outcome::kNone},
      {"/a", 0x8, false, Change::kSetProp, "/a", Outcome::kDirect},
      {"/a", 0x8, true, Change::kSetProp, "/a", Outcome::kPosted},
      {"/a", 0x8, false, Change::kRemoveProp, "/a", Outcome::kDirect},
      {"/a", 0x8, false, Change::kRemoveNode, "/a", Outcome::kNone},
      {"/a", 0x40000008, false, Change::kSetProp, "/a/b", Outcome::kDirect},
      {"/a", 0x4000000a, false, Change::kRemoveNode, "/a/b", Outcome::kNone},
      {"/a", 0x4000000a, true, Change::kAddNode, "/a/b", Outcome::kPosted},
      {"/", 0x4000000e, false, Change::kSetProp, "/x", Outcome::kDirect},
      {"/", 0x4000000e, true, Change::kRemoveNode, "/x/y", Outcome::kPosted},
      {"/", 0xe, false, Change::kSetProp, "/x", Outcome::kNone},
      {"/", 0xe, false, Change::kSetProp, "/", Outcome::kDirect},
      {"/", 0x40000000, false, Change::kSetProp, "/x", Outcome::kNone},
  };
  int index = 0;
  for (RouteCase const& c : cases) {
    SCOPED_TRACE("case " + std::to_string(index++) + ": " + c.listener_path + " mask " + std::to_string(c.mask) +
                 " at " + c.event_path);
    // Each case works below a fresh top node, so earlier cases leave nothing in its way.
    std::string const top = "/case" + std::to_string(index);
    // A plain join would turn "/" into "/case26/", which as a listener path no longer matches
    // "/case26" itself, so the top node stands in for the root. In the first row "/dev" becomes
    // "/case1/dev".
    auto rebase = [&top](char const* path) { return std::string(path) == "/" ? top : top + path; };
    std::string const listener_path = rebase(c.listener_path);
    std::string const event_path = rebase(c.event_path);
    NodeRef node;
    // The parent is made before the listener exists, so an add announces just the node under test:
    // for "/case1/dev/x/y", "/case1/dev/x" is there already. An event on the top node itself has
    // the empty text as parent, which names the root.
    std::string const parent = event_path.substr(0, event_path.rfind('/'));
    Add(parent.c_str());
    if (c.change != Change::kAddNode) {
      node = Add(event_path.c_str());
      ASSERT_EQ(node->SetProp("p", "1", false), kOrvErrNone);
    }
    refcount::reffed_ptr<OrvWorker> worker = c.with_worker ? NewQueueWorker() : nullptr;
    // Declared before the handle and so destroyed after it, since the listener may write to the
    // recorder until its handle has gone.
    Recorder r;
    Handle handle = Listen(listener_path.c_str(), c.mask, &r, worker);
    ASSERT_TRUE(handle);
    switch (c.change) {
      case Change::kAddNode:
        node = Add(event_path.c_str());
        break;
      case Change::kRemoveNode:
        node->Remove();
        break;
      case Change::kSetProp:
        ASSERT_EQ(node->SetProp("p", "2", true), kOrvErrNone);
        break;
      case Change::kRemoveProp:
        node->RemoveProp("p");
        break;
    }
    // Taken before the queue runs, which tells calls made inside the change from posted ones; the
    // size read after RunPosted covers both kinds.
    size_t const direct = r.Calls().size();
    int const posted = worker ? RunPosted(worker.get()) : 0;
    EXPECT_EQ(r.Calls().size(), c.outcome == Outcome::kNone ? 0u : 1u);
    EXPECT_EQ(direct, c.outcome == Outcome::kDirect ? 1u : 0u);
    EXPECT_EQ(posted, c.outcome == Outcome::kPosted ? 1 : 0);
  }
}

// The listener on "/" is registered last and still comes first, because order follows path depth;
// dev1 and dev2 sit on one path, so there registration order decides. The three recorders append
// their tags to one shared vector, which makes the order across them visible.
TEST_F(RegistryMgrTest, ListenersAreHandledShallowFirstThenInRegistrationOrder) {
  Add("/dev");
  std::vector<std::string> order;
  Recorder dev1, dev2, root;
  dev1.tag = "dev1";
  dev2.tag = "dev2";
  root.tag = "root";
  dev1.shared = dev2.shared = root.shared = &order;
  Handle h1 = Listen("/dev", 0x8, &dev1);
  Handle h2 = Listen("/dev", 0x8, &dev2);
  Handle h3 = Listen("/", 0x40000008, &root);
  NodeRef dev;
  ASSERT_EQ(mgr()->FindNodeByPath("/dev", &dev), kOrvErrNone);
  ASSERT_EQ(dev->SetProp("k", "v", true), kOrvErrNone);
  EXPECT_EQ(order, (std::vector<std::string>{"root", "dev1", "dev2"}));
}

// A listener registered on a prefix of an existing listener's path takes that tree node below
// its own; when it goes, the node is handed back and still routes.
TEST_F(RegistryMgrTest, ListenerTreeIsRebuiltAroundNewAndDroppedPaths) {
  Add("/dev/x");
  Add("/devices");
  Recorder x, devices, dev;
  Handle hx = Listen("/dev/x", 0x8, &x);
  Handle hdevices = Listen("/devices", 0x8, &devices);
  // Both "/dev/x" and "/devices" begin with the text "/dev", so this later listener is placed
  // above the two. They must keep hearing their own paths before, during and after its time.
  Handle hdev = Listen("/dev", 0x40000008, &dev);
  NodeRef nx, ndevices;
  ASSERT_EQ(mgr()->FindNodeByPath("/dev/x", &nx), kOrvErrNone);
  ASSERT_EQ(mgr()->FindNodeByPath("/devices", &ndevices), kOrvErrNone);
  ASSERT_EQ(nx->SetProp("a", "1", true), kOrvErrNone);
  ASSERT_EQ(ndevices->SetProp("a", "1", true), kOrvErrNone);
  EXPECT_EQ(x.Calls().size(), 1u);
  EXPECT_EQ(devices.Calls().size(), 1u);
  // A recorded call reads as kind, path and, for a property change, the property name. Kind 1 is
  // an added node, 2 a removed one and 3 a changed property.
  EXPECT_EQ(dev.Calls(), (std::vector<std::string>{"3 /dev/x a", "3 /devices a"}));

  hdev = nullptr;
  ASSERT_EQ(nx->SetProp("a", "2", true), kOrvErrNone);
  ASSERT_EQ(ndevices->SetProp("a", "2", true), kOrvErrNone);
  EXPECT_EQ(x.Calls().size(), 2u);
  EXPECT_EQ(devices.Calls().size(), 2u);
  EXPECT_EQ(dev.Calls().size(), 2u);

  // A second listener on an existing path, then the first one goes: the second still hears.
  Recorder x2;
  Handle hx2 = Listen("/dev/x", 0x8, &x2);
  hx = nullptr;
  ASSERT_EQ(nx->SetProp("a", "3", true), kOrvErrNone);
  EXPECT_EQ(x.Calls().size(), 2u);
  EXPECT_EQ(x2.Calls().size(), 1u);
}

TEST_F(RegistryMgrTest, DroppingTheHandleStopsDeliveries) {
  NodeRef a = Add("/a");
  refcount::reffed_ptr<OrvWorker> worker = NewQueueWorker();
  Recorder direct, posted;
  Handle hd = Listen("/a", 0x8, &direct);
  Handle hp = Listen("/a", 0x8, &posted, worker);
  ASSERT_EQ(a->SetProp("k", "1", true), kOrvErrNone);
  EXPECT_EQ(RunPosted(worker.get()), 1);
  EXPECT_EQ(direct.Calls().size(), 1u);
  EXPECT_EQ(posted.Calls().size(), 1u);

  // A call posted before the handle went is not made either.
  ASSERT_EQ(a->SetProp("k", "2", true), kOrvErrNone);
  hd = nullptr;
  hp = nullptr;
  ASSERT_EQ(a->SetProp("k", "3", true), kOrvErrNone);
  // The item queued by the second change is still run and counted, but it finds its listener
  // dropped and makes no call, so posted stays at 1. The third change queues nothing, or this
  // would be 2.
  EXPECT_EQ(RunPosted(worker.get()), 1);
  EXPECT_EQ(direct.Calls().size(), 2u);
  EXPECT_EQ(posted.Calls().size(), 1u);
}

// The context of a listener that the test frees as soon as the handle has gone.
struct HeldCtx {
  std::atomic<bool> in_call{false};
  std::atomic<bool> release{false};
  // Raised as the callback's last use of the context, so a count of 1 means the call is done with
  // it.
  std::atomic<int> calls{0};
  Handle self;
};

// Dropping the handle waits for a call running on another thread, so the owner may free the
// context right after; dropped from inside its own call, it does not wait for itself.
TEST_F(RegistryMgrTest, DroppingTheHandleWaitsForARunningCall) {
  NodeRef a = Add("/a");
  refcount::reffed_ptr<OrvWorker> worker;
  ASSERT_EQ(OrvWorkMgr::inst_->GetDefaultWorker(&worker), kOrvErrNone);
  auto* held = new HeldCtx();
  // This first part holds a callback open on the default worker and drops the handle from another
  // thread, which has to block until the callback returns. The loop further down lets callbacks
  // drop themselves, where the same wait would never end.
  Handle h = OrvRegistryMgr::RegisterEventListener(
      "/a", 0x8,
      [](void* ctx, OrvRegistryEvent*) {
        auto* c = static_cast<HeldCtx*>(ctx);
        c->in_call = true;
        test::WaitUntil([c] { return c->release.load(); });
        c->calls.fetch_add(1);
      },
      held, worker);
  ASSERT_TRUE(h);
  ASSERT_EQ(a->SetProp("k", "1", true), kOrvErrNone);
  // Without this wait the drop could come before the worker starts the call, which would then be
  // cancelled instead of waited for, leaving the count below at 0.
  ASSERT_TRUE(test::WaitUntil([held] { return held->in_call.load(); }));
  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    h = nullptr;
    dropped = true;
  });
  // The callback is still held open, so the drop must not come through; 50 ms is how long the test
  // watches for that.
  EXPECT_FALSE(test::WaitUntil([&] { return dropped.load(); }, std::chrono::milliseconds(50)));
  held->release = true;
  dropper.join();
  EXPECT_EQ(held->calls.load(), 1);
  delete held;

  // Dropped from inside its own call, direct and posted.
  for (bool posted : {false, true}) {
    SCOPED_TRACE(posted ? "posted" : "direct");
    auto* self = new HeldCtx();
    self->self = OrvRegistryMgr::RegisterEventListener(
        "/a", 0x8,
        [](void* ctx, OrvRegistryEvent*) {
          auto* c = static_cast<HeldCtx*>(ctx);
          // The context has to outlive this line: dropping the handle ends later calls, not the
          // one in progress, which goes on to count itself in the context.
          c->self = nullptr;
          c->calls.fetch_add(1);
        },
        self, posted ? worker : nullptr);
    ASSERT_TRUE(self->self);
    ASSERT_EQ(a->SetProp("k", "2", true), kOrvErrNone);
    ASSERT_TRUE(test::WaitUntil([self] { return self->calls.load() == 1; }));
    ASSERT_EQ(a->SetProp("k", "3", true), kOrvErrNone);
    // The posted item may still be on its way through the worker, so the context is deleted only
    // once the worker is idle.
    ASSERT_TRUE(test::WaitUntil([&] { return worker->IsIdle(); }));
    EXPECT_EQ(self->calls.load(), 1);
    delete self;
  }
}

// A subtree built while detached raises no events. Attaching it announces its nodes from the top
// down with their properties already set, so no separate property events follow although the mask
// would let them through.
TEST_F(RegistryMgrTest, NewSubtreeIsAnnouncedNodeByNodeWithItsProperties) {
  Add("/a");
  Recorder all;
  Handle h = Listen("/", 0x4000000e, &all);
  NodeRef sub;
  ASSERT_EQ(OrvRegistryNode::Create("s", &sub), kOrvErrNone);
  ASSERT_EQ(sub->SetProp("k", "v", true), kOrvErrNone);
  NodeRef leaf;
  ASSERT_EQ(sub->AddNodeWithPath("t/u", &leaf), kOrvErrNone);
  ASSERT_EQ(leaf->SetProp("k", "w", true), kOrvErrNone);
  EXPECT_TRUE(all.Calls().empty());
  ASSERT_EQ(mgr()->AddNodeWithPath("/a/s", sub.get()), kOrvErrNone);
  EXPECT_EQ(all.Calls(), (std::vector<std::string>{"1 /a/s", "1 /a/s/t", "1 /a/s/t/u"}));

  all.calls.clear();
  NodeRef a;
  ASSERT_EQ(mgr()->FindNodeByPath("/a", &a), kOrvErrNone);
  // One event for the top stands for the whole subtree, though "s", "t" and "u" go with it. A
  // listener on a deeper node gets no removal event of that node's own.
  a->Remove();
  EXPECT_EQ(all.Calls(), std::vector<std::string>{"2 /a"});
  // Changes below a removed node are no longer events.
  ASSERT_EQ(leaf->SetProp("k", "x", true), kOrvErrNone);
  EXPECT_EQ(all.Calls().size(), 1u);
}

// The listener comes after "/x" exists, so creating "/x/y/z" announces two nodes, parent first.
// Creating the same path again finds it complete and announces nothing.
TEST_F(RegistryMgrTest, CreatingAPathAnnouncesOnlyTheNewNodes) {
  Add("/x");
  Recorder all;
  Handle h = Listen("/", 0x40000002, &all);
  Add("/x/y/z");
  EXPECT_EQ(all.Calls(), (std::vector<std::string>{"1 /x/y", "1 /x/y/z"}));
  Add("/x/y/z");
  EXPECT_EQ(all.Calls().size(), 2u);
  // A trailing '/' names the same nodes.
  NodeRef t;
  ASSERT_EQ(OrvRegistryNode::Create("", &t), kOrvErrNone);
  ASSERT_EQ(mgr()->AddNodeWithPath("/x/t/", t.get()), kOrvErrNone);
  EXPECT_EQ(all.Calls().back(), "1 /x/t");
}

// When the change notice cannot be made, the new value stays set and the error is returned.
TEST_F(RegistryMgrTest, SetPropKeepsTheNewValueWhenTheNoticeFails) {
  NodeRef a = Add("/a");
  ASSERT_EQ(a->SetProp("k", "old", true), kOrvErrNone);
  Recorder r;
  Handle h = Listen("/a", 0x8, &r);
  test::LogCapture log;
  // The property, its name and its value succeed; the event does not.
  compat::FailAllocAfter(3);
  // The value is stored before the event is made, so this failure comes too late to undo it. An
  // error from SetProp therefore does not prove that the property is unchanged.
  EXPECT_EQ(a->SetProp("k", "new", true), kOrvErrNoMem);
  compat::FailAllocAfter(-1);
  EXPECT_TRUE(log.Contains("Failed to create a ORV registry event."));
  OrvRegistryPropValue value;
  ASSERT_EQ(a->GetPropValue("k", &value), kOrvErrNone);
  EXPECT_STREQ(value.text(), "new");
  EXPECT_TRUE(r.Calls().empty());
}

// The tree refuses what would take it past its bounds of nodes and properties, with 17 and a log
// line, and leaves itself unchanged; replacing a value, and what removals free, stays possible.
TEST_F(RegistryMgrTest, TheTreeHoldsAtMostItsBoundsOfNodesAndProperties) {
  // The bounds are 65536 nodes and 262144 properties, and the root counts as a node. A created
  // path or attached subtree is judged as a whole: with 65535 nodes, "/x/y" would bring 65537, so
  // not even "/x", which alone would fit, is created.
  constexpr unsigned long kNodes = OrvRegistryNode::kMaxTreeNodes;
  constexpr unsigned long kProps = OrvRegistryNode::kMaxTreeProps;
  struct Case {
    char const* what;
    unsigned long nodes_before;  // in the tree before the change
    unsigned long props_before;
    char const* add_path;        // a path to create, or null
    unsigned long attach_props;  // when not 0: a detached node with this many properties goes at add_path
    char const* set_prop;        // a property to set on "/fill", or null
    OrvErr expected;
    char const* log_part;  // in the refusal's line
  };
  const Case cases[] = {
      {"a node up to the bound", kNodes - 1, 0, "/x", 0, nullptr, kOrvErrNone, nullptr},
      {"a node above the bound", kNodes, 0, "/x", 0, nullptr, kOrvErrFull,
       "ORV registry node \"x\" not added: the registry would hold 65537 nodes and 0 properties (at most 65536 and "
       "262144)."},
      {"a new path that would cross the bound", kNodes - 1, 0, "/x/y", 0, nullptr, kOrvErrFull,
       "ORV registry node \"x\" not added: the registry would hold 65537 nodes"},
      {"a property up to the bound", 2, kProps - 1, nullptr, 0, "new", kOrvErrNone, nullptr},
      {"a property above the bound", 2, kProps, nullptr, 0, "new", kOrvErrFull,
       "ORV registry property \"new\" not set: the registry holds 262144 properties, the most it may hold."},
      {"a value replaced at the bound", 2, kProps, nullptr, 0, "p0", kOrvErrNone, nullptr},
      {"a subtree with properties up to the bound", 2, kProps - 2, "/x", 2, nullptr, kOrvErrNone, nullptr},
      {"a subtree whose properties would cross the bound", 2, kProps - 1, "/x", 2, nullptr, kOrvErrFull,
       "ORV registry node \"x\" not added: the registry would hold 3 nodes and 262145 properties"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The removals at the end of the previous turn must have given everything back; a leftover
    // would shift the bounds for this row.
    ASSERT_EQ(OrvRegistryNode::TreeNodeCount(), 1u);
    ASSERT_EQ(OrvRegistryNode::TreePropCount(), 0u);
    // The root and the attached filling make up the tree's count.
    NodeRef fill = test::FillSubtree("fill", c.nodes_before - 1, c.props_before);
    ASSERT_EQ(mgr()->AddNodeWithPath("/fill", fill.get()), kOrvErrNone);
    ASSERT_EQ(OrvRegistryNode::TreeNodeCount(), c.nodes_before);
    ASSERT_EQ(OrvRegistryNode::TreePropCount(), c.props_before);
    test::LogCapture log;
    NodeRef added;
    OrvErr err = kOrvErrNone;
    if (c.attach_props != 0) {
      added = test::FillSubtree("x", 1, c.attach_props);
      err = mgr()->AddNodeWithPath(c.add_path, added.get());
    } else if (c.add_path != nullptr) {
      err = mgr()->AddNodeWithPath(c.add_path, &added);
    } else {
      err = fill->SetProp(c.set_prop, "w", true);
    }
    EXPECT_EQ(err, c.expected);
    if (c.log_part != nullptr) {
      EXPECT_EQ(log.CountContaining(c.log_part), 1);
      EXPECT_EQ(OrvRegistryNode::TreeNodeCount(), c.nodes_before);
      EXPECT_EQ(OrvRegistryNode::TreePropCount(), c.props_before);
      NodeRef none;
      EXPECT_EQ(mgr()->FindNodeByPath("/x", &none), kOrvErrNotFound);
    } else {
      EXPECT_LE(OrvRegistryNode::TreeNodeCount(), kNodes);
      EXPECT_LE(OrvRegistryNode::TreePropCount(), kProps);
    }
    // Empties the tree for the next row. After a refusal, added is null where a path was to be
    // created, and a detached node where a subtree was to be attached; Remove has nothing to do on
    // the latter.
    fill->Remove();
    if (added) {
      added->Remove();
    }
  }
}

// Removing a property or a node gives its room back; moving a subtree in and out keeps the counts.
TEST_F(RegistryMgrTest, RemovalsGiveTheirRoomBack) {
  // The variable a holds node "c". With the root there are 4 nodes, and setting "k" twice makes 1
  // property. Removing "b" takes "c" along and leaves 2 nodes; attached at "/z/b", the subtree
  // adds "z", "b" and "c" for 5 in all, and brings back "k" and "m".
  NodeRef a = Add("/a/b/c");
  ASSERT_EQ(a->SetProp("k", "1", false), kOrvErrNone);
  ASSERT_EQ(a->SetProp("k", "2", false), kOrvErrNone);
  EXPECT_EQ(OrvRegistryNode::TreeNodeCount(), 4u);
  EXPECT_EQ(OrvRegistryNode::TreePropCount(), 1u);
  a->RemoveProp("k");
  EXPECT_EQ(OrvRegistryNode::TreePropCount(), 0u);
  ASSERT_EQ(a->SetProp("k", "3", false), kOrvErrNone);
  NodeRef b;
  ASSERT_EQ(mgr()->FindNodeByPath("/a/b", &b), kOrvErrNone);
  b->Remove();
  EXPECT_EQ(OrvRegistryNode::TreeNodeCount(), 2u);
  EXPECT_EQ(OrvRegistryNode::TreePropCount(), 0u);
  // Detached, the subtree changes no count; attached again, it brings its own back.
  ASSERT_EQ(a->SetProp("m", "4", false), kOrvErrNone);
  EXPECT_EQ(OrvRegistryNode::TreePropCount(), 0u);
  ASSERT_EQ(mgr()->AddNodeWithPath("/z/b", b.get()), kOrvErrNone);
  EXPECT_EQ(OrvRegistryNode::TreeNodeCount(), 5u);
  EXPECT_EQ(OrvRegistryNode::TreePropCount(), 2u);
}

// PropMayHaveChanged tells from one event whether a property at some path may have a new value. A
// property event answers for its own node and name, while adding or removing a node answers yes
// for that path and paths below it. "/ab" is not below "/a" here, unlike in the text match that
// routes events to listeners.
TEST_F(RegistryMgrTest, PropMayHaveChanged) {
  struct Case {
    Change change;  // property changes are to "loaded"
    char const* node_path;
    char const* path;
    char const* prop;
    bool may;
  };
  Case const cases[] = {
      {Change::kSetProp, "/", "/", "loaded", true},    {Change::kSetProp, "/", "/", "other", false},
      {Change::kSetProp, "/a", "/", "loaded", false},  {Change::kSetProp, "/a", "/a", "loaded", true},
      {Change::kRemoveProp, "/", "/", "loaded", true}, {Change::kAddNode, "/a", "/a/b", "p", true},
      {Change::kAddNode, "/a/b", "/a/b", "p", true},   {Change::kAddNode, "/a/b/c", "/a/b", "p", false},
      {Change::kRemoveNode, "/a", "/a/b", "p", true},  {Change::kRemoveNode, "/ab", "/a", "p", false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.node_path) + " for " + c.path + " " + c.prop);
    NodeRef node;
    if (c.change != Change::kAddNode) {
      node = Add(c.node_path);
    } else if (mgr()->FindNodeByPath(c.node_path, &node) == kOrvErrNone) {
      // The rows share one tree, so a node left by an earlier row must go first; adding a path
      // that exists raises no event.
      node->Remove();
    }
    std::vector<refcount::reffed_ptr<OrvRegistryEvent>> seen;
    auto keep = [](void* ctx, OrvRegistryEvent* e) {
      static_cast<std::vector<refcount::reffed_ptr<OrvRegistryEvent>>*>(ctx)->emplace_back(e);
    };
    Handle h = OrvRegistryMgr::RegisterEventListener("/", 0x4000000e, keep, &seen, nullptr);
    switch (c.change) {
      case Change::kAddNode:
        node = Add(c.node_path);
        break;
      case Change::kRemoveNode:
        node->Remove();
        break;
      case Change::kSetProp:
        ASSERT_EQ(node->SetProp("loaded", "1", true), kOrvErrNone);
        break;
      case Change::kRemoveProp:
        // Creates the property that the next line removes. Whatever this set reports, the event
        // checked below is the last one seen, the removal.
        ASSERT_EQ(node->SetProp("loaded", "1", false), kOrvErrNone);
        node->RemoveProp("loaded");
        break;
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back()->PropMayHaveChanged(c.path, c.prop), c.may);
  }
}

// The worked example of a board script, run against the registry.
TEST_F(RegistryMgrTest, ScriptChangesBecomeEvents) {
  // "/log" exists beforehand, so its section raises a property event. "/dev/x" does not, so its
  // nodes are announced instead, and bus_addr brings no event of its own.
  NodeRef log = Add("/log");
  Recorder all;
  Handle h = Listen("/", 0x4000000e, &all);
  // A node-added listener reads the properties of the new node: they are all set already.
  struct Seen {
    std::string bus_addr;
  } seen;
  Handle reader = OrvRegistryMgr::RegisterEventListener(
      "/dev/x", 0x2,
      [](void* ctx, OrvRegistryEvent* e) {
        OrvRegistryPropValue v;
        if (e->node()->GetPropValue("bus_addr", &v) == kOrvErrNone) {
          static_cast<Seen*>(ctx)->bus_addr = v.text();
        }
      },
      &seen, nullptr);
  char const* script =
      "+/log\nlevel=3\n?+0x00130000:0xffff0000\n?+0x00120000:0xffff0000\n&-7 9\n"
      "+/dev/x\nbus_addr=0x29\n";
  ASSERT_EQ(OrvRegistryScriptParser::ParseRegScript(script, 0x00120301, 5), kOrvErrNone);
  EXPECT_EQ(all.Calls(), (std::vector<std::string>{"3 /log level", "1 /dev", "1 /dev/x"}));
  EXPECT_EQ(seen.bus_addr, "0x29");
  int level = 0;
  EXPECT_EQ(log->GetPropValue("level", &level), kOrvErrNone);
  EXPECT_EQ(level, 3);
}

// A path without a leading '/' and a null path give an empty handle. The loop then registers "/a"
// above the listener on "/a/b", so a failure can strike while the listener tree is being rebuilt.
TEST_F(RegistryMgrTest, RegistrationFailures) {
  test::LogCapture log;
  Recorder r;
  EXPECT_FALSE(Listen("dev", 0x8, &r));
  EXPECT_TRUE(log.Contains("Failed to register registry event listener on path: dev"));
  EXPECT_FALSE(OrvRegistryMgr::RegisterEventListener(nullptr, 0x8, &Recorder::Record, &r, nullptr));
  Handle keep = Listen("/a/b", 0x8, &r);
  // Lets 0 to 3 allocations succeed first, so the registration breaks off at a different point in
  // each turn.
  for (long fail_at = 0; fail_at < 4; ++fail_at) {
    compat::FailAllocAfter(fail_at);
    Handle h = Listen("/a", 0x8, &r);
    compat::FailAllocAfter(-1);
    EXPECT_FALSE(h) << fail_at;
  }
  // The failed attempts left the tree as it was.
  NodeRef b = Add("/a/b");
  ASSERT_EQ(b->SetProp("k", "v", true), kOrvErrNone);
  EXPECT_EQ(r.Calls().size(), 1u);
  NodeRef a;
  ASSERT_EQ(mgr()->FindNodeByPath("/a", &a), kOrvErrNone);
  ASSERT_EQ(a->SetProp("k", "v", true), kOrvErrNone);
  EXPECT_EQ(r.Calls().size(), 1u);
}

// The callbacks add to a node before it is written out as a script, and run in registration order.
// Registering the same one twice is refused, unregistering takes the function without its context,
// and unregistering it again changes nothing.
TEST_F(RegistryMgrTest, ProduceScriptCallbacks) {
  struct Calls {
    std::string order;
  } calls;
  auto first = [](void* ctx, OrvRegistryNode* node) {
    static_cast<Calls*>(ctx)->order += "1";
    EXPECT_EQ(node->SetProp("filled", "yes", false), kOrvErrNone);
  };
  auto second = [](void* ctx, OrvRegistryNode*) { static_cast<Calls*>(ctx)->order += "2"; };
  ASSERT_EQ(mgr()->RegisterProdScriptCallback(first, &calls), kOrvErrNone);
  ASSERT_EQ(mgr()->RegisterProdScriptCallback(second, &calls), kOrvErrNone);
  EXPECT_EQ(mgr()->RegisterProdScriptCallback(first, &calls), kOrvErrExists);
  NodeRef persist;
  // The '/' is part of the name here. A detached node's path starts with its own name, which gives
  // the "+/persist" line below.
  ASSERT_EQ(OrvRegistryNode::Create("/persist", &persist), kOrvErrNone);
  mgr()->OnRegistryProdScriptReq(persist.get());
  EXPECT_EQ(calls.order, "12");
  OrvString text;
  ASSERT_EQ(OrvRegistryScriptProducer::ProduceRegScript(persist.get(), &text), kOrvErrNone);
  EXPECT_STREQ(text.c_str(), "+/persist\nfilled=yes\n");
  mgr()->UnregisterProdScriptCallback(first);
  mgr()->UnregisterProdScriptCallback(first);
  mgr()->OnRegistryProdScriptReq(persist.get());
  EXPECT_EQ(calls.order, "122");
}

TEST_F(RegistryMgrTest, PathsFromTheRoot) {
  NodeRef c = Add("/a/b/c");
  OrvString path;
  ASSERT_EQ(mgr()->GetNodePath(c.get(), &path), kOrvErrNone);
  EXPECT_STREQ(path.c_str(), "/a/b/c");
  ASSERT_EQ(mgr()->GetNodePath(mgr()->GetRootNode(), &path), kOrvErrNone);
  EXPECT_STREQ(path.c_str(), "/");
  char const* props[][2] = {{"x", "1"}};
  NodeRef d;
  ASSERT_EQ(mgr()->ConfigNode("/a/d", props, 1, &d), kOrvErrNone);
  NodeRef found;
  ASSERT_EQ(mgr()->FindNodeByPath("a//d/", &found), kOrvErrNone);
  EXPECT_EQ(found, d);
  // The root can be "removed": its event is dispatched and nothing else changes.
  Recorder r;
  Handle h = Listen("/", 0x4, &r);
  mgr()->GetRootNode()->Remove();
  EXPECT_EQ(r.Calls(), std::vector<std::string>{"2 /"});
  ASSERT_EQ(mgr()->FindNodeByPath("/a/d", &found), kOrvErrNone);
}

// Listeners come and go on several threads while others change the tree; posted calls run on a
// thread worker.
TEST_F(RegistryMgrTest, ConcurrentChangesAndListeners) {
  // Two threads register and drop listeners while two others create, set and remove nodes. Each
  // changer stays below its own "/c0" or "/c1", so no two of them race to create one name.
  refcount::reffed_ptr<OrvThreadWorker> worker;
  ASSERT_EQ(OrvWorkMgr::inst_->CreateThreadWorker("reg_test", kOrvHeapMain, nullptr, &worker), kOrvErrNone);
  std::atomic<int> calls{0};
  auto count = [](void* ctx, OrvRegistryEvent*) { static_cast<std::atomic<int>*>(ctx)->fetch_add(1); };
  // Registered throughout, so every change below reaches at least this listener.
  std::atomic<int> steady_calls{0};
  Handle steady = OrvRegistryMgr::RegisterEventListener("/c", 0x4000000e, count, &steady_calls, nullptr);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      while (!stop.load()) {
        std::string path = "/c" + std::to_string(t);
        Handle a = OrvRegistryMgr::RegisterEventListener(path.c_str(), 0x4000000e, count, &calls,
                                                         refcount::reffed_ptr<OrvWorker>(worker));
        Handle b = OrvRegistryMgr::RegisterEventListener("/c", 0x4000000e, count, &calls, nullptr);
        a = nullptr;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        std::string path = "/c" + std::to_string(t) + "/n" + std::to_string(i % 7);
        NodeRef node;
        if (mgr()->AddNodeWithPath(path.c_str(), &node) == kOrvErrNone) {
          EXPECT_EQ(node->SetProp("v", i, true), kOrvErrNone);
          if (i % 3 == 0) {
            node->Remove();
          }
        }
      }
    });
  }
  // The changers, threads 2 and 3, end by themselves and are joined first, so listeners come and
  // go during the whole run of changes. Threads 0 and 1 loop until stop is set, so joining them
  // earlier would hang.
  threads[2].join();
  threads[3].join();
  stop.store(true);
  threads[0].join();
  threads[1].join();
  // Two changers set a property 300 times each, which makes at least 600 calls; adds and removals
  // come on top.
  EXPECT_GE(steady_calls.load(), 600);
  steady = nullptr;
  // Calls still queued hold their listeners, and these the worker: free them unrun.
  worker->Stop();
  worker->ClearRemainingWork();
}

using RegistryMgrLifeTest = RegistryRuntimeTest;

// Finds the server that Init registers by its UUID. The name is read only after the lookup has
// succeeded, as server is null otherwise.
bool RegistryServerListed() {
  refcount::reffed_ptr<OrvServer> server;
  return OrvServerMgr::FindServer(&kOrvRegistryServerUuid, &server) == kOrvErrNone &&
         std::string(server->name()) == "Registry";
}

// Uses the fixture without a manager, because Init and Deinit are themselves under test. Init is
// tried with 0 to 15 allocations succeeding first; after an error neither inst_ nor the listed
// server may remain, so that the next Init can start afresh.
TEST_F(RegistryMgrLifeTest, InitFailuresLeaveNothingAndHandlesMayOutliveTheManager) {
  int failures = 0;
  for (long fail_at = 0; fail_at < 16; ++fail_at) {
    compat::FailAllocAfter(fail_at);
    OrvErr err = OrvRegistryMgr::Init();
    compat::FailAllocAfter(-1);
    // This Init got through, so it has to be undone before the next turn, where Init would
    // otherwise return kOrvErrExists.
    if (err == kOrvErrNone) {
      EXPECT_TRUE(RegistryServerListed());
      OrvRegistryMgr::Deinit();
      EXPECT_FALSE(RegistryServerListed());
      continue;
    }
    ++failures;
    EXPECT_EQ(err, kOrvErrNoMem) << fail_at;
    EXPECT_EQ(OrvRegistryMgr::inst_, nullptr);
    EXPECT_FALSE(RegistryServerListed());
  }
  EXPECT_GT(failures, 0);
  ASSERT_EQ(OrvRegistryMgr::Init(), kOrvErrNone);
  EXPECT_EQ(OrvRegistryMgr::Init(), kOrvErrExists);
  NodeRef kept;
  ASSERT_EQ(OrvRegistryMgr::inst_->AddNodeWithPath("/kept", &kept), kOrvErrNone);
  Recorder r;
  Handle h = Listen("/kept", 0x8, &r);
  OrvRegistryMgr::Deinit();
  // Neither a change to a node that outlived the registry nor the late handle do anything.
  EXPECT_EQ(kept->SetProp("k", "v", true), kOrvErrNone);
  EXPECT_TRUE(r.Calls().empty());
  h = nullptr;
  EXPECT_EQ(OrvRegistryScriptParser::ParseRegScript("+/a\n", 0, 0), kOrvErrNotAvailable);
}

}  // namespace
}  // namespace orv
