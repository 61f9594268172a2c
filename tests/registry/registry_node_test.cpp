/*
 * Exercises registry nodes on their own, without a manager: names, path lookups and creation,
 * attaching and detaching, properties read as text, numbers and arrays, walks and locking. The
 * tests build trees under a node from NewNode, change them through node calls and read them back
 * with ChildNames, PropLines and PathOf, which turn the stored order into plain strings.
 * Allocation failures are set up with FailAllocAfter(n), which lets n allocations succeed before
 * failing and is switched off with -1. Two longer tests compare a node with a simple vector model
 * over thousands of scrambled steps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "compat/orv_compat.h"
#include "registry/orv_registry_node.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using NodeRef = refcount::reffed_ptr<OrvRegistryNode>;

// The empty default name makes a top node: its path is "/", and paths below it begin with '/'. A
// named node without a parent starts its paths with its own name instead, as in "x/y".
NodeRef NewNode(char const* name = "") {
  NodeRef node;
  EXPECT_EQ(OrvRegistryNode::Create(name, &node), kOrvErrNone);
  return node;
}

std::vector<std::string> ChildNames(OrvRegistryNode* node) {
  OrvRegistryNode::ChildList children;
  EXPECT_EQ(node->GetChildList(&children), kOrvErrNone);
  std::vector<std::string> names;
  for (NodeRef const& c : children) {
    names.push_back(c->name());
  }
  return names;
}

std::vector<std::string> PropLines(OrvRegistryNode* node) {
  OrvRegistryNode::StringList names;
  OrvRegistryNode::StringList values;
  EXPECT_EQ(node->GetPropList(&names, &values), kOrvErrNone);
  std::vector<std::string> lines;
  for (unsigned long i = 0; i < names.size(); ++i) {
    lines.push_back(std::string(names[i].c_str()) + "=" + values[i].c_str());
  }
  return lines;
}

std::string PathOf(OrvRegistryNode const* node) {
  OrvString path;
  EXPECT_EQ(node->GetPath(&path), kOrvErrNone);
  return path.c_str();
}

// A name may have 31 characters. The limit of 32 includes the terminating zero, hence the message:
// 32 characters need 33. A refused name changes nothing, neither the output reference of Create
// nor the name that SetName was to replace.
TEST(RegistryNodeTest, NameLimit) {
  test::LogCapture log;
  NodeRef node;
  EXPECT_EQ(OrvRegistryNode::Create(std::string(31, 'n').c_str(), &node), kOrvErrNone);
  EXPECT_EQ(std::string(node->name()), std::string(31, 'n'));
  NodeRef kept = node;
  EXPECT_EQ(OrvRegistryNode::Create(std::string(32, 'n').c_str(), &node), kOrvErrTooBig);
  EXPECT_EQ(node, kept);
  EXPECT_TRUE(log.Contains("Registry node name too long (33 > 32)."));
  EXPECT_EQ(node->SetName("abcdef", 3), kOrvErrNone);
  EXPECT_STREQ(node->name(), "abc");
  EXPECT_EQ(node->SetName(std::string(40, 'x').c_str()), kOrvErrTooBig);
  EXPECT_STREQ(node->name(), "abc");
}

// Empty components are skipped, so a path without a real one names the node the search starts
// from. A failed search leaves the output as it was, and a component longer than a name can be is
// reported as not found rather than too big.
TEST(RegistryNodeTest, PathWalkIgnoresExtraSlashes) {
  NodeRef top = NewNode();
  NodeRef b;
  ASSERT_EQ(top->AddNodeWithPath("a/b", &b), kOrvErrNone);
  for (char const* path : {"a/b", "/a/b", "/a//b/", "//a///b//"}) {
    NodeRef found;
    EXPECT_EQ(top->FindNodeByPath(path, &found), kOrvErrNone) << path;
    EXPECT_EQ(found, b) << path;
  }
  for (char const* path : {"", "/", "///"}) {
    NodeRef found;
    EXPECT_EQ(top->FindNodeByPath(path, &found), kOrvErrNone) << path;
    EXPECT_EQ(found, top) << path;
  }
  NodeRef found = b;
  EXPECT_EQ(top->FindNodeByPath("/a/c", &found), kOrvErrNotFound);
  EXPECT_EQ(top->FindNodeByPath("/ab", &found), kOrvErrNotFound);
  EXPECT_EQ(top->FindNodeByPath(("/a/" + std::string(40, 'b')).c_str(), &found), kOrvErrNotFound);
  EXPECT_EQ(found, b);

  char const* p = "//ab/c";
  unsigned long length = 99;
  // Moves p past the slashes to the next component and gives its length without cutting the text
  // there, so the name has to be read from p and length together. For "//ab/c" the length is 2;
  // for nothing but slashes it is 0, with p at the terminating zero.
  OrvRegistryNode::GetNextNodeNameInPath(&p, &length);
  EXPECT_EQ(std::string(p, length), "ab");
  p = "///";
  OrvRegistryNode::GetNextNodeNameInPath(&p, &length);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(*p, '\0');
}

// Existing nodes are reused and the missing rest is created, or nothing at all: after an error,
// "x" still has "y" as its one child, with no half-built chain below it.
TEST(RegistryNodeTest, AddNodeWithPathCreatesOnlyWhatIsMissing) {
  NodeRef top = NewNode();
  NodeRef x;
  ASSERT_EQ(top->AddNodeWithPath("/x", &x), kOrvErrNone);
  NodeRef z;
  ASSERT_EQ(top->AddNodeWithPath("/x/y/z", &z), kOrvErrNone);
  EXPECT_STREQ(z->name(), "z");
  EXPECT_EQ(PathOf(z.get()), "/x/y/z");
  NodeRef again;
  ASSERT_EQ(top->AddNodeWithPath("x//y/z/", &again), kOrvErrNone);
  EXPECT_EQ(again, z);
  EXPECT_EQ(ChildNames(x.get()), std::vector<std::string>{"y"});
  NodeRef same;
  EXPECT_EQ(top->AddNodeWithPath("", &same), kOrvErrNone);
  EXPECT_EQ(same, top);

  // A component that is too long leaves the tree as it was.
  EXPECT_EQ(top->AddNodeWithPath(("/x/new/" + std::string(32, 'q') + "/w").c_str(), &same), kOrvErrTooBig);
  EXPECT_EQ(ChildNames(x.get()), std::vector<std::string>{"y"});

  // So does a lack of memory part-way through the new chain.
  compat::FailAllocAfter(1);
  EXPECT_EQ(top->AddNodeWithPath("/x/n1/n2/n3", &same), kOrvErrNoMem);
  compat::FailAllocAfter(-1);
  EXPECT_EQ(ChildNames(x.get()), std::vector<std::string>{"y"});
}

// A path with a trailing or doubled '/' names its node by the last component, never by an empty
// text after the last '/'.
TEST(RegistryNodeTest, AttachDetachedNodeAtPath) {
  struct Case {
    char const* path;
    char const* found_at;
  };
  for (Case const& c : {Case{"+/t/", "/t"}, Case{"t", "/t"}, Case{"/p//q//", "/p/q"}, Case{"//p/q", "/p/q"}}) {
    NodeRef top = NewNode();
    NodeRef node = NewNode();
    ASSERT_EQ(node->SetProp("k", "v", true), kOrvErrNone);
    // The '+' is a mark of this test and is cut off before use, so the first row attaches at
    // "/t/".
    ASSERT_EQ(top->AddNodeWithPath(c.path[0] == '+' ? c.path + 1 : c.path, node.get()), kOrvErrNone) << c.path;
    NodeRef found;
    ASSERT_EQ(top->FindNodeByPath(c.found_at, &found), kOrvErrNone) << c.path;
    EXPECT_EQ(found, node) << c.path;
    EXPECT_EQ(PropLines(found.get()), std::vector<std::string>{"k=v"});
  }
  NodeRef top = NewNode();
  NodeRef node = NewNode();
  // Without a component there is no name to give the node, so the call is refused. The name that
  // is too long below is refused without leaving "a" behind.
  for (char const* empty : {"", "/", "///"}) {
    EXPECT_EQ(top->AddNodeWithPath(empty, node.get()), kOrvErrInvalidArg) << empty;
  }
  EXPECT_EQ(top->AddNodeWithPath(("/a/" + std::string(32, 'n')).c_str(), node.get()), kOrvErrTooBig);
  EXPECT_TRUE(ChildNames(top.get()).empty());
}

// A node has at most one parent, sibling names are unique, and no node may come to lie below
// itself; AddChild refuses what would break this. DescendsFromNode counts a node as its own
// descendant.
TEST(RegistryNodeTest, AddChildRefusesDuplicatesAndCycles) {
  test::LogCapture log;
  NodeRef top = NewNode();
  NodeRef a = NewNode("a");
  NodeRef b = NewNode("b");
  ASSERT_EQ(top->AddChild(a.get()), kOrvErrNone);
  ASSERT_EQ(top->AddChild(b.get()), kOrvErrNone);
  NodeRef a2 = NewNode("a");
  EXPECT_EQ(top->AddChild(a2.get()), kOrvErrExists);
  EXPECT_TRUE(log.Contains("ORV registry node \"a\" already exists."));
  EXPECT_EQ(ChildNames(top.get()), (std::vector<std::string>{"a", "b"}));

  NodeRef other = NewNode();
  EXPECT_EQ(other->AddChild(a.get()), kOrvErrInvalidArg);  // already has a parent
  EXPECT_EQ(a->AddChild(top.get()), kOrvErrInvalidArg);    // would be its own ancestor
  EXPECT_EQ(a->AddChild(a.get()), kOrvErrInvalidArg);
  EXPECT_TRUE(a->DescendsFromNode(top.get()));
  EXPECT_TRUE(a->DescendsFromNode(a.get()));
  EXPECT_FALSE(top->DescendsFromNode(a.get()));

  a->Remove();
  EXPECT_EQ(ChildNames(top.get()), std::vector<std::string>{"b"});
  EXPECT_FALSE(a->DescendsFromNode(top.get()));
  EXPECT_EQ(other->AddChild(a.get()), kOrvErrNone);
  a->Remove();
  a->Remove();
}

TEST(RegistryNodeTest, PathTexts) {
  NodeRef root = NewNode();
  EXPECT_EQ(PathOf(root.get()), "/");
  NodeRef c;
  ASSERT_EQ(root->AddNodeWithPath("a/b/c", &c), kOrvErrNone);
  EXPECT_EQ(PathOf(c.get()), "/a/b/c");
  NodeRef x = NewNode("x");
  NodeRef y;
  ASSERT_EQ(x->AddNodeWithPath("y", &y), kOrvErrNone);
  EXPECT_EQ(PathOf(y.get()), "x/y");
  EXPECT_EQ(PathOf(x.get()), "x");
  // Long paths are built on the heap.
  std::string long_path;
  for (int i = 0; i < 20; ++i) {
    // 20 components of a '/' and 30 letters each give 620 characters.
    long_path += "/" + std::string(30, static_cast<char>('a' + i));
  }
  NodeRef deep;
  ASSERT_EQ(root->AddNodeWithPath(long_path.c_str(), &deep), kOrvErrNone);
  EXPECT_EQ(PathOf(deep.get()), long_path);
}

// Setting a property again moves it to the end of the list: "a" was first and follows "b" after
// its second set. Removing an absent property is allowed and changes nothing.
TEST(RegistryNodeTest, PropertiesKeepTheOrderOfTheirLastSet) {
  NodeRef node = NewNode();
  ASSERT_EQ(node->SetProp("a", "1", true), kOrvErrNone);
  ASSERT_EQ(node->SetProp("b", "2", false), kOrvErrNone);
  ASSERT_EQ(node->SetProp("a", 3, true), kOrvErrNone);
  EXPECT_EQ(PropLines(node.get()), (std::vector<std::string>{"b=2", "a=3"}));
  node->RemoveProp("absent");
  node->RemoveProp("b");
  EXPECT_EQ(PropLines(node.get()), std::vector<std::string>{"a=3"});

  OrvRegistryPropValue value;
  ASSERT_EQ(value.Set("stale"), kOrvErrNone);
  // A failed read into an OrvRegistryPropValue clears it, so the stale text is gone; the number
  // reads further down keep their output instead. A null text means missing, while a property set
  // to "" yields an empty text.
  EXPECT_EQ(node->GetPropValue("b", &value), kOrvErrNotFound);
  EXPECT_EQ(value.text(), nullptr);
  ASSERT_EQ(node->GetPropValue("a", &value), kOrvErrNone);
  EXPECT_STREQ(value.text(), "3");
  ASSERT_EQ(node->SetProp("e", "", true), kOrvErrNone);
  ASSERT_EQ(node->GetPropValue("e", &value), kOrvErrNone);
  EXPECT_STREQ(value.text(), "");
}

// A node with many properties finds them through an index beside its list: sets, sets again
// and removals in a scrambled order keep the list order and every lookup of a model; a table
// that cannot be allocated leaves the node working on its list alone.
TEST(RegistryNodeTest, ManyPropertiesKeepTheirOrderAndLookups) {
  // The model follows the node's rules: an old entry is erased first, and a set appends the new
  // one at the end. Names come from 400 candidates, so new names, replacements and removals mix;
  // about one step in four is a removal, also of names that are absent.
  for (bool const index_fails : {false, true}) {
    NodeRef node = NewNode();
    std::vector<std::pair<std::string, std::string>> model;
    uint32_t seed = 12345;
    // The fixed seed gives the same steps in each run. The shift drops the low bits, which repeat
    // after few steps in a generator that works modulo a power of two.
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    for (int step = 0; step < 3000; ++step) {
      std::string const name = "p" + std::to_string(next() % 400);
      auto it = std::find_if(model.begin(), model.end(), [&](auto const& p) { return p.first == name; });
      if (it != model.end()) {
        model.erase(it);
      }
      if (next() % 4 == 0) {
        node->RemoveProp(name.c_str());
      } else {
        std::string const value = std::to_string(step);
        // The 17th property makes the node allocate its table after the property's own three.
        compat::FailAllocAfter(index_fails && model.size() == 16 ? 3 : -1);
        // The model has already lost this name. At 16 entries the set therefore either adds the
        // 17th property or replaces one in a node that holds 17; both must succeed with just three
        // allocations granted.
        ASSERT_EQ(node->SetProp(name.c_str(), value.c_str(), false), kOrvErrNone) << step;
        compat::FailAllocAfter(-1);
        model.emplace_back(name, value);
      }
    }
    std::vector<std::string> want;
    for (auto const& [name, value] : model) {
      want.push_back(name + "=" + value);
    }
    EXPECT_EQ(PropLines(node.get()), want) << index_fails;
    for (int i = 0; i < 400; ++i) {
      std::string const name = "p" + std::to_string(i);
      auto it = std::find_if(model.begin(), model.end(), [&](auto const& p) { return p.first == name; });
      OrvRegistryPropValue value;
      if (it == model.end()) {
        EXPECT_EQ(node->GetPropValue(name.c_str(), &value), kOrvErrNotFound) << name;
      } else {
        ASSERT_EQ(node->GetPropValue(name.c_str(), &value), kOrvErrNone) << name;
        EXPECT_EQ(value.text(), it->second) << name;
      }
    }
  }
}

// A node with many children finds them through an index beside its list: adds, refused
// duplicates, removals and renames inside a detached subtree in a scrambled order keep the list
// order and every lookup of a model; a table that cannot be allocated leaves the node working on
// its list alone.
TEST(RegistryNodeTest, ManyChildrenKeepTheirOrderAndLookups) {
  // Names come from 300 candidates. Actions 0 and 1 remove or rename a child that exists; the
  // other actions, and these two when the name is absent, try to add it. A name already taken
  // gives kOrvErrExists and leaves the model as it is.
  for (bool const index_fails : {false, true}) {
    NodeRef top = NewNode();
    std::vector<std::pair<std::string, NodeRef>> model;
    uint32_t seed = 54321;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    auto find = [&model](std::string const& name) {
      return std::find_if(model.begin(), model.end(), [&](auto const& c) { return c.first == name; });
    };
    for (int step = 0; step < 3000; ++step) {
      std::string const name = "c" + std::to_string(next() % 300);
      auto it = find(name);
      unsigned const action = next() % 5;
      if (action == 0 && it != model.end()) {
        it->second->Remove();
        model.erase(it);
      } else if (action == 1 && it != model.end()) {
        // A child of a detached node may still be renamed; the new name must not be taken.
        std::string const renamed = "r" + std::to_string(step);
        ASSERT_EQ(it->second->SetName(renamed.c_str()), kOrvErrNone);
        // A rename keeps the child's place in the list, unlike a property that is set again, so
        // the model entry is changed where it stands.
        it->first = renamed;
      } else {
        NodeRef child = NewNode(name.c_str());
        // The 9th child makes the node allocate its table.
        compat::FailAllocAfter(index_fails && model.size() == 8 ? 0 : -1);
        // The child was created before failures were switched on, so granting no allocation at all
        // hits the table and nothing else.
        OrvErr const err = top->AddChild(child.get());
        compat::FailAllocAfter(-1);
        ASSERT_EQ(err, it != model.end() ? kOrvErrExists : kOrvErrNone) << step;
        if (err == kOrvErrNone) {
          model.emplace_back(name, child);
        }
      }
    }
    std::vector<std::string> want;
    for (auto const& [name, child] : model) {
      want.push_back(name);
    }
    EXPECT_EQ(ChildNames(top.get()), want) << index_fails;
    // Renamed children carry step numbers up to 2999, hence the range. The "c" names end at 299,
    // so the higher ones check lookups that must miss and leave found null.
    for (int i = 0; i < 3000; ++i) {
      for (std::string const& name : {"c" + std::to_string(i), "r" + std::to_string(i)}) {
        auto it = find(name);
        NodeRef found;
        EXPECT_EQ(top->FindChild(name.c_str(), &found), it == model.end() ? kOrvErrNotFound : kOrvErrNone) << name;
        EXPECT_EQ(found.get(), it == model.end() ? nullptr : it->second.get()) << name;
      }
    }
  }
}

// A set makes three allocations: the property, its name and its value. Whichever of them fails,
// the old property is still in place, since it is given up only once the new one is complete.
TEST(RegistryNodeTest, FailedSetPropLeavesTheOldValue) {
  test::LogCapture log;
  NodeRef node = NewNode();
  ASSERT_EQ(node->SetProp("a", "old", true), kOrvErrNone);
  for (long fail_at = 0; fail_at < 3; ++fail_at) {
    compat::FailAllocAfter(fail_at);
    EXPECT_EQ(node->SetProp("a", "new", true), kOrvErrNoMem) << fail_at;
    compat::FailAllocAfter(-1);
    EXPECT_EQ(PropLines(node.get()), std::vector<std::string>{"a=old"}) << fail_at;
  }
  EXPECT_TRUE(log.Contains("Failed to create ORV registry property."));
  // The sizes include the terminating zero: "a" takes 2 and "new" takes 4.
  EXPECT_TRUE(log.Contains("Failed to create ORV registry property name string of size 2."));
  EXPECT_TRUE(log.Contains("Failed to create ORV registry property value string of size 4."));
}

// Names and values belong together by index, so a copy that breaks off midway empties both lists
// rather than leaving them with unequal lengths. A turn that grants enough allocations must return
// both properties.
TEST(RegistryNodeTest, FailedListCopyEmptiesBothLists) {
  NodeRef node = NewNode();
  ASSERT_EQ(node->SetProp("a", "1", false), kOrvErrNone);
  ASSERT_EQ(node->SetProp("b", "2", false), kOrvErrNone);
  for (long fail_at = 0; fail_at < 6; ++fail_at) {
    OrvRegistryNode::StringList names;
    OrvRegistryNode::StringList values;
    compat::FailAllocAfter(fail_at);
    OrvErr err = node->GetPropList(&names, &values);
    compat::FailAllocAfter(-1);
    if (err == kOrvErrNone) {
      EXPECT_EQ(names.size(), 2u);
      continue;
    }
    EXPECT_EQ(err, kOrvErrNoMem);
    EXPECT_EQ(names.size(), 0u) << fail_at;
    EXPECT_EQ(values.size(), 0u) << fail_at;
  }
}

enum class Kind { kLong, kULong, kInt, kUInt, kUChar, kShort, kUShort, kFloat };

struct ReadCase {
  char const* text;  // null: the property is missing
  Kind kind;
  OrvErr err;
  // Held as a double for every kind. 18446744073709551615 has no exact double; the expected and
  // the read value both round to 2 to the power of 64 and so compare equal.
  double value;  // when err is kOrvErrNone
};

// Reads "p" as T and widens the result to double, so one table serves all kinds. After a failure
// out receives the sentinel, which TypedReads does not look at.
template <class T>
OrvErr ReadAs(OrvRegistryNode* node, double* out) {
  // A sentinel shows whether a failing read wrote the output.
  T v = static_cast<T>(77);
  OrvErr err = node->GetPropValue("p", &v);
  if (err != kOrvErrNone) {
    EXPECT_EQ(v, static_cast<T>(77));
  }
  *out = static_cast<double>(v);
  return err;
}

OrvErr Read(OrvRegistryNode* node, Kind kind, double* out) {
  switch (kind) {
    case Kind::kLong:
      return ReadAs<long>(node, out);
    case Kind::kULong:
      return ReadAs<unsigned long>(node, out);
    case Kind::kInt:
      return ReadAs<int>(node, out);
    case Kind::kUInt:
      return ReadAs<unsigned int>(node, out);
    case Kind::kUChar:
      return ReadAs<unsigned char>(node, out);
    case Kind::kShort:
      return ReadAs<short>(node, out);
    case Kind::kUShort:
      return ReadAs<unsigned short>(node, out);
    case Kind::kFloat:
      return ReadAs<float>(node, out);
  }
  return kOrvErrNone;
}

TEST(RegistryNodeTest, TypedReads) {
  double const inf = std::numeric_limits<double>::infinity();
  double const nan = std::numeric_limits<double>::quiet_NaN();
  // Leading blanks and a sign are accepted, text after the number is not. "0x" means hexadecimal
  // and a leading 0 octal for integers, so "010" is 8 and "08" fails. Unsigned reads refuse "-1"
  // but take "-0". The 8- and 16-bit reads have two range errors: 256 as unsigned char fits 32
  // bits and gives kOrvErrTooBig, while 4294967296 does not and gives kOrvErrInvalidData. For
  // floats, 1e39 exceeds the range and fails, while 1e-50 becomes 0.
  ReadCase const cases[] = {
      {"12", Kind::kInt, kOrvErrNone, 12},
      {" \t12", Kind::kInt, kOrvErrNone, 12},
      {"12 ", Kind::kInt, kOrvErrInvalidData, 0},
      {"0x10", Kind::kInt, kOrvErrNone, 16},
      {"0X1f", Kind::kLong, kOrvErrNone, 31},
      {"010", Kind::kInt, kOrvErrNone, 8},
      {"08", Kind::kInt, kOrvErrInvalidData, 0},
      {"+5", Kind::kInt, kOrvErrNone, 5},
      {"-1", Kind::kInt, kOrvErrNone, -1},
      {"0x", Kind::kInt, kOrvErrInvalidData, 0},
      {"", Kind::kInt, kOrvErrInvalidData, 0},
      {" ", Kind::kInt, kOrvErrInvalidData, 0},
      {"+", Kind::kInt, kOrvErrInvalidData, 0},
      {"1x", Kind::kInt, kOrvErrInvalidData, 0},
      {"12", Kind::kInt, kOrvErrNone, 12},
      {nullptr, Kind::kInt, kOrvErrNotFound, 0},
      {"2147483647", Kind::kInt, kOrvErrNone, 2147483647.0},
      {"-2147483648", Kind::kInt, kOrvErrNone, -2147483648.0},
      {"2147483648", Kind::kInt, kOrvErrInvalidData, 0},
      {"-2147483649", Kind::kInt, kOrvErrInvalidData, 0},
      {"-9223372036854775808", Kind::kLong, kOrvErrNone, -9223372036854775808.0},
      {"9223372036854775808", Kind::kLong, kOrvErrInvalidData, 0},
      {"-9223372036854775809", Kind::kLong, kOrvErrInvalidData, 0},
      {nullptr, Kind::kLong, kOrvErrNotFound, 0},
      {"18446744073709551615", Kind::kULong, kOrvErrNone, 18446744073709551615.0},
      {"18446744073709551616", Kind::kULong, kOrvErrInvalidData, 0},
      {"-1", Kind::kULong, kOrvErrInvalidData, 0},
      {"-0", Kind::kULong, kOrvErrNone, 0},
      {"0x10", Kind::kULong, kOrvErrNone, 16},
      {nullptr, Kind::kULong, kOrvErrNotFound, 0},
      {"4294967295", Kind::kUInt, kOrvErrNone, 4294967295.0},
      {"4294967296", Kind::kUInt, kOrvErrInvalidData, 0},
      {"-1", Kind::kUInt, kOrvErrInvalidData, 0},
      {nullptr, Kind::kUInt, kOrvErrNotFound, 0},
      {"255", Kind::kUChar, kOrvErrNone, 255},
      {"256", Kind::kUChar, kOrvErrTooBig, 0},
      {"4294967296", Kind::kUChar, kOrvErrInvalidData, 0},
      {"-1", Kind::kUChar, kOrvErrInvalidData, 0},
      {nullptr, Kind::kUChar, kOrvErrNotFound, 0},
      {"-32768", Kind::kShort, kOrvErrNone, -32768},
      {"32767", Kind::kShort, kOrvErrNone, 32767},
      {"-32769", Kind::kShort, kOrvErrTooBig, 0},
      {"32768", Kind::kShort, kOrvErrTooBig, 0},
      {"2147483648", Kind::kShort, kOrvErrInvalidData, 0},
      {nullptr, Kind::kShort, kOrvErrNotFound, 0},
      {"65535", Kind::kUShort, kOrvErrNone, 65535},
      {"65536", Kind::kUShort, kOrvErrTooBig, 0},
      {"-1", Kind::kUShort, kOrvErrInvalidData, 0},
      {"4294967296", Kind::kUShort, kOrvErrInvalidData, 0},
      {nullptr, Kind::kUShort, kOrvErrNotFound, 0},
      {"1e3", Kind::kFloat, kOrvErrNone, 1000},
      {"1.5", Kind::kFloat, kOrvErrNone, 1.5},
      {" -0.25", Kind::kFloat, kOrvErrNone, -0.25},
      {".5", Kind::kFloat, kOrvErrNone, 0.5},
      {"0x1p4", Kind::kFloat, kOrvErrNone, 16},
      {"1e", Kind::kFloat, kOrvErrInvalidData, 0},
      {"1.5 ", Kind::kFloat, kOrvErrInvalidData, 0},
      {"1,5", Kind::kFloat, kOrvErrInvalidData, 0},
      {".", Kind::kFloat, kOrvErrInvalidData, 0},
      {"", Kind::kFloat, kOrvErrInvalidData, 0},
      {"inf", Kind::kFloat, kOrvErrNone, inf},
      {"-Infinity", Kind::kFloat, kOrvErrNone, -inf},
      {"nan", Kind::kFloat, kOrvErrNone, nan},
      {"NAN(123)", Kind::kFloat, kOrvErrNone, nan},
      {"1e39", Kind::kFloat, kOrvErrInvalidData, 0},
      {"1e-50", Kind::kFloat, kOrvErrNone, 0},
      {nullptr, Kind::kFloat, kOrvErrNotFound, 0},
  };
  for (ReadCase const& c : cases) {
    SCOPED_TRACE(std::string(c.text != nullptr ? c.text : "(missing)") + " as kind " +
                 std::to_string(static_cast<int>(c.kind)));
    NodeRef node = NewNode();
    if (c.text != nullptr) {
      ASSERT_EQ(node->SetProp("p", c.text, false), kOrvErrNone);
    }
    double value = 0;
    // A typed read needs no memory: a shortage never turns into a missing or unreadable value.
    compat::FailAllocAfter(0);
    EXPECT_EQ(Read(node.get(), c.kind, &value), c.err);
    compat::FailAllocAfter(-1);
    if (c.err == kOrvErrNone) {
      // NaN compares unequal to itself, so EXPECT_EQ would fail on a correct read.
      if (std::isnan(c.value)) {
        EXPECT_TRUE(std::isnan(value));
      } else {
        EXPECT_EQ(value, c.value);
      }
    }
  }
}

// The messages show the way a read takes: int goes through the long parser and unsigned int
// through the unsigned long one, so "12 " is reported under those types. 3000000000 parses as long
// and then fails the int range, which ends at 2147483647.
TEST(RegistryNodeTest, TypedReadMessages) {
  test::LogCapture log;
  NodeRef node = NewNode();
  int i = 0;
  unsigned int u = 0;
  short s = 0;
  unsigned char uc = 0;
  unsigned short us = 0;
  float f = 0;
  ASSERT_EQ(node->SetProp("p", "12 ", false), kOrvErrNone);
  EXPECT_EQ(node->GetPropValue("p", &i), kOrvErrInvalidData);
  EXPECT_TRUE(log.Contains("Failed to parse property value \"12 \" as long."));
  EXPECT_EQ(node->GetPropValue("p", &u), kOrvErrInvalidData);
  EXPECT_TRUE(log.Contains("Failed to parse property value \"12 \" as unsigned long."));
  EXPECT_EQ(node->GetPropValue("p", &f), kOrvErrInvalidData);
  EXPECT_TRUE(log.Contains("Failed to parse property value \"12 \" as a float."));
  ASSERT_EQ(node->SetProp("p", "3000000000", false), kOrvErrNone);
  EXPECT_EQ(node->GetPropValue("p", &i), kOrvErrInvalidData);
  EXPECT_TRUE(log.Contains("Property value 3000000000 too big or too small for integer."));
  ASSERT_EQ(node->SetProp("p", "5000000000", false), kOrvErrNone);
  EXPECT_EQ(node->GetPropValue("p", &u), kOrvErrInvalidData);
  EXPECT_TRUE(log.Contains("Property value 5000000000 too big for unsigned integer."));
  ASSERT_EQ(node->SetProp("p", "256", false), kOrvErrNone);
  EXPECT_EQ(node->GetPropValue("p", &uc), kOrvErrTooBig);
  EXPECT_TRUE(log.Contains("Property value 256 too big for uint8_t."));
  ASSERT_EQ(node->SetProp("p", "-32769", false), kOrvErrNone);
  EXPECT_EQ(node->GetPropValue("p", &s), kOrvErrTooBig);
  // The message prints the value as unsigned 32-bit: -32769 becomes 4294967296 - 32769 =
  // 4294934527.
  EXPECT_TRUE(log.Contains("Property value 4294934527 too big or too small for int16_t."));
  ASSERT_EQ(node->SetProp("p", "65536", false), kOrvErrNone);
  EXPECT_EQ(node->GetPropValue("p", &us), kOrvErrTooBig);
  EXPECT_TRUE(log.Contains("Property value 65536 too big for uint16_t."));
}

// Elements are separated by white space, and text after the last wanted one is ignored. At a bad
// or lacking element the earlier ones stay written and that element becomes 0. A missing property
// leaves the array alone, which the filling of 9 reveals.
TEST(RegistryNodeTest, ArrayReads) {
  struct Case {
    char const* text;  // null: the property is missing
    unsigned long count;
    OrvErr int_err;
    std::vector<double> ints;  // the int array after the read (filled with 9 before)
    OrvErr float_err;
    std::vector<double> floats;
  };
  // As int, "1.5 2e1" reads 1 and then stumbles over ".5", which gives {1, 0}. "010" is octal 8
  // for int but decimal 10 for float, and 3000000000 is out of range for int only.
  Case const cases[] = {
      {"1 2 3", 2, kOrvErrNone, {1, 2}, kOrvErrNone, {1, 2}},
      {" 4\t5\n6", 3, kOrvErrNone, {4, 5, 6}, kOrvErrNone, {4, 5, 6}},
      {"1,2", 2, kOrvErrInvalidData, {1, 0}, kOrvErrInvalidData, {1, 0}},
      {"1 x", 2, kOrvErrInvalidData, {1, 0}, kOrvErrInvalidData, {1, 0}},
      {"1 2", 3, kOrvErrInvalidData, {1, 2, 0}, kOrvErrInvalidData, {1, 2, 0}},
      {"0x10 010", 2, kOrvErrNone, {16, 8}, kOrvErrNone, {16, 10}},
      {"1 3000000000", 2, kOrvErrInvalidData, {1, 0}, kOrvErrNone, {1, 3000000000.0}},
      {"1.5 2e1", 2, kOrvErrInvalidData, {1, 0}, kOrvErrNone, {1.5, 20}},
      {"1 1e39", 2, kOrvErrNone, {1, 1}, kOrvErrInvalidData, {1, 0}},  // the int form stops before "e39"
      {"", 0, kOrvErrNone, {}, kOrvErrNone, {}},
      {nullptr, 0, kOrvErrNotFound, {}, kOrvErrNotFound, {}},
      {nullptr, 2, kOrvErrNotFound, {9, 9}, kOrvErrNotFound, {9, 9}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.text != nullptr ? c.text : "(missing)") + " count " + std::to_string(c.count));
    NodeRef node = NewNode();
    if (c.text != nullptr) {
      ASSERT_EQ(node->SetProp("p", c.text, false), kOrvErrNone);
    }
    std::vector<int> ints(c.count, 9);
    EXPECT_EQ(node->GetPropArray("p", c.count, ints.data()), c.int_err);
    EXPECT_EQ(std::vector<double>(ints.begin(), ints.end()), c.ints);
    std::vector<float> floats(c.count, 9);
    EXPECT_EQ(node->GetPropArray("p", c.count, floats.data()), c.float_err);
    EXPECT_EQ(std::vector<double>(floats.begin(), floats.end()), c.floats);
  }
}

TEST(RegistryNodeTest, ArrayReadMessageShowsTheBadElement) {
  test::LogCapture log;
  NodeRef node = NewNode();
  ASSERT_EQ(node->SetProp("p", "1 2,3 4", false), kOrvErrNone);
  int values[3] = {};
  // The third element starts right after the 2 and runs to the next blank, so the message quotes
  // ",3" and then the full text.
  EXPECT_EQ(node->GetPropArray("p", 3, values), kOrvErrInvalidData);
  EXPECT_TRUE(log.Contains("Failed to parse property value string ',3' of '1 2,3 4'."));
}

struct Walk {
  std::vector<std::string> seen;
  size_t stop_after;
};

// The annotation demands that the registry mutex is held during the visit, so the path is taken
// with GetPathUnderLock. Returning false ends the walk: with stop_after 3 the third node is still
// recorded, and then nothing more.
bool RecordPath(OrvRegistryNode* node, void* ctx) ORV_REQUIRES(OrvRegistryNode::registry_mutex_) {
  auto* w = static_cast<Walk*>(ctx);
  OrvString path;
  EXPECT_EQ(node->GetPathUnderLock(&path), kOrvErrNone);
  w->seen.push_back(path.c_str());
  return w->seen.size() < w->stop_after;
}

// A node comes before its children, and siblings come in the order they were added. A walk from
// "a/c" stays within that subtree, yet its paths still count from the top.
TEST(RegistryNodeTest, TraverseIsPreOrderAndStops) {
  NodeRef top = NewNode();
  NodeRef n;
  for (char const* path : {"a/b", "a/c/d", "e"}) {
    ASSERT_EQ(top->AddNodeWithPath(path, &n), kOrvErrNone);
  }
  Walk all{{}, 100};
  top->Traverse(&RecordPath, &all);
  EXPECT_EQ(all.seen, (std::vector<std::string>{"/", "/a", "/a/b", "/a/c", "/a/c/d", "/e"}));
  Walk some{{}, 3};
  top->Traverse(&RecordPath, &some);
  EXPECT_EQ(some.seen, (std::vector<std::string>{"/", "/a", "/a/b"}));
  NodeRef c;
  ASSERT_EQ(top->FindNodeByPath("a/c", &c), kOrvErrNone);
  Walk sub{{}, 100};
  c->Traverse(&RecordPath, &sub);
  EXPECT_EQ(sub.seen, (std::vector<std::string>{"/a/c", "/a/c/d"}));
}

// A very deep tree is walked and freed without a call per level.
TEST(RegistryNodeTest, DeepTreeIsFreedWithoutRecursion) {
  // A nested call for each of 200000 levels would overflow a usual thread stack. The visitor
  // returns true throughout, so the count comes to the 200000 levels plus the top node.
  std::string path;
  for (int i = 0; i < 200000; ++i) {
    path += "/n";
  }
  NodeRef top = NewNode();
  NodeRef deep;
  ASSERT_EQ(top->AddNodeWithPath(path.c_str(), &deep), kOrvErrNone);
  OrvString text;
  ASSERT_EQ(deep->GetPath(&text), kOrvErrNone);
  EXPECT_EQ(text.length(), path.length());
  int count = 0;
  top->Traverse([](OrvRegistryNode*, void* ctx) { return ++*static_cast<int*>(ctx) > 0; }, &count);
  EXPECT_EQ(count, 200001);
  // Dropped first so that no outside reference holds the end of the chain; releasing top then
  // frees the whole of it at once.
  deep = nullptr;
  top = nullptr;
}

// Properties are set one after the other and not undone: the null name stops the call with
// kOrvErrInvalidArg after "c" is set and before "d" is reached. The output may be null if the
// caller does not need the node.
TEST(RegistryNodeTest, ConfigNodeSetsInOrderAndStopsAtFailure) {
  NodeRef top = NewNode();
  char const* props[][2] = {{"a", "1"}, {"b", "2"}};
  NodeRef node;
  ASSERT_EQ(top->ConfigNode("/dev/x", props, 2, &node), kOrvErrNone);
  EXPECT_EQ(PathOf(node.get()), "/dev/x");
  EXPECT_EQ(PropLines(node.get()), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(top->ConfigNode("/dev/y", props, 2, nullptr), kOrvErrNone);
  char const* bad[][2] = {{"c", "3"}, {nullptr, "4"}, {"d", "5"}};
  EXPECT_EQ(top->ConfigNode("/dev/x", bad, 3, nullptr), kOrvErrInvalidArg);
  EXPECT_EQ(PropLines(node.get()), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
}

// Creators, readers and removers on several threads; the thread-safety build checks the locking.
TEST(RegistryNodeTest, ConcurrentChanges) {
  // Four threads work on the same 17 names, so a node may be removed between two calls of one
  // thread. The thread's own reference keeps the node alive, and a detached node still accepts
  // sets, reads and GetPath.
  NodeRef top = NewNode();
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        std::string path = "/shared/n" + std::to_string(i % 17);
        NodeRef node;
        OrvErr err = top->AddNodeWithPath(path.c_str(), &node);
        // Two creators of one name race; the loser gets 19.
        ASSERT_TRUE(err == kOrvErrNone || err == kOrvErrExists) << err;
        if (err == kOrvErrNone) {
          created.fetch_add(1);
          ASSERT_EQ(node->SetProp("v", i, true), kOrvErrNone);
          int v = 0;
          OrvErr read = node->GetPropValue("v", &v);
          // Another thread can hold the same node and remove "v" between the set and this read, so
          // a missing value is a valid result here.
          EXPECT_TRUE(read == kOrvErrNone || read == kOrvErrNotFound);
          OrvString p;
          EXPECT_EQ(node->GetPath(&p), kOrvErrNone);
          if (t == 0 && i % 5 == 0) {
            node->Remove();
          }
          if (t == 1) {
            node->RemoveProp("v");
          }
        }
      }
    });
  }
  for (std::thread& th : threads) {
    th.join();
  }
  EXPECT_GT(created.load(), 0);
}

}  // namespace
}  // namespace orv
