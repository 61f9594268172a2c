/*
 * Runs registry scripts through the parser and checks the return code, the log and the resulting
 * tree, which it reads by having the producer turn the tree back into script text. A table covers
 * the grammar case by case, and separate tests cover parallel parses, edits to an existing tree,
 * failed allocations and the producer's own output. Because trees are compared as text, a change
 * to the producer's format shows up as failures in the parser tests too. Allocation failures are
 * armed through a compat hook that has to be switched off again before the test goes on.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "compat/orv_compat.h"
#include "registry/orv_registry_node.h"
#include "registry/orv_registry_script.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using NodeRef = refcount::reffed_ptr<OrvRegistryNode>;

// Several table rows are built around this value. 0x100120301 has the same low 32 bits, so a
// parser that cut numbers down to 32 bits would accept it as this board; the rows expect an error
// instead. The low byte is 0x01, which is why -4294967295 with mask 0xff matches: it wraps to 1.
constexpr uint32_t kCdt = 0x00120301;
// The table tests both sides of the 32-bit limit with numbers that reduce to 5. 4294967301 is 2^32
// + 5 and must be rejected, while -4294967291 is 5 - 2^32 and must wrap to 5 and match.
constexpr uint32_t kMlb = 5;

// The empty name makes this the node that the producer prints as "+/".
NodeRef NewRoot() {
  NodeRef root;
  // EXPECT rather than ASSERT, because ASSERT macros return without a value and so do not compile
  // in a function that returns one. A failure is recorded and the test carries on.
  EXPECT_EQ(OrvRegistryNode::Create("", &root), kOrvErrNone);
  return root;
}

// Gives the tree below node as text, with node's own block first. A producer error is recorded as
// a test failure, and whatever text holds is still returned.
std::string Produce(OrvRegistryNode* node) {
  OrvString text;
  EXPECT_EQ(OrvRegistryScriptProducer::ProduceRegScript(node, &text), kOrvErrNone);
  // The return type is std::string, so the characters are copied before text is destroyed.
  return text.c_str();
}

// One row of the grammar table. Rows are independent, so they can be added or reordered freely;
// only log may be left out.
struct ScriptCase {
  char const* what;
  // The rows also fix when a node block takes effect. In "+/a, k=v, +/b, j=1, ?q" the malformed
  // last line loses /b and its property, while /a, already closed by the well-formed "+/b", stays
  // in the tree.
  char const* script;
  // A board condition that does not hold is not an error: the script ends early with kOrvErrNone
  // and only the tree shows it. A failed "?+" first waits for another "?+" that matches, and any
  // other command met while waiting ends the script. kOrvErrInvalidData is for lines that cannot
  // be parsed.
  OrvErr err;
  // Compared for failing scripts as well, so it also states what an aborted parse leaves behind.
  char const* tree;      // the produced script of the root afterwards
  char const* log = "";  // a line that must have been logged, when not empty
};

// Every case runs against a fresh root for the board kCdt / kMlb.
ScriptCase const kCases[] = {
    {"empty script", "", kOrvErrNone, "+/\n"},
    {"comments and blank lines only", "# head\n\n   \t\n  # indented\r\n\v\f", kOrvErrNone, "+/\n"},
    {"statements are trimmed", "  +/a  \r\n\t x=1 \r\n", kOrvErrNone, "+/\n\n+/a\nx=1\n"},
    {"a comment ends a statement", "+/a # node\nx=1 # value\ny=#\n", kOrvErrNone, "+/\n\n+/a\nx=1\ny=\n"},
    {"last line without line feed", "+/a\nx=1", kOrvErrNone, "+/\n\n+/a\nx=1\n"},
    {"leading '/' is optional", "+a/b\nk=v\n", kOrvErrNone, "+/\n\n+/a\n\n+/a/b\nk=v\n"},
    {"extra slashes in a path", "+//a//b/\nk=v\n", kOrvErrNone, "+/\n\n+/a\n\n+/a/b\nk=v\n"},
    {"trailing slash names the node", "+/t/\nk=v\n", kOrvErrNone, "+/\n\n+/t\nk=v\n"},
    {"'+' names the root", "+\nr=1\n+/\ns=2\n", kOrvErrNone, "+/\nr=1\ns=2\n"},
    {"blanks after '+' belong to the path", "+ a\nk=v\n", kOrvErrNone, "+/\n\n+/ a\nk=v\n"},
    {"a node is edited again in place", "+/a\nx=1\n+/a\ny=2\n", kOrvErrNone, "+/\n\n+/a\nx=1\ny=2\n"},
    {"a property set again moves to the end", "+/a\nx=1\ny=2\nx=3\n", kOrvErrNone, "+/\n\n+/a\ny=2\nx=3\n"},
    {"a node without properties", "+/a/b\n", kOrvErrNone, "+/\n\n+/a\n\n+/a/b\n"},
    {"children keep script order", "+/p/z\n+/p/a\n", kOrvErrNone, "+/\n\n+/p\n\n+/p/z\n\n+/p/a\n"},
    {"empty value", "+/a\nx=\n", kOrvErrNone, "+/\n\n+/a\nx=\n"},
    {"split at the first '='", "+/a\nx=1=2\n", kOrvErrNone, "+/\n\n+/a\nx=1=2\n"},
    {"blanks around '=' are kept", "+/a\nx = 1\n", kOrvErrNone, "+/\n\n+/a\nx = 1\n"},
    {"empty name", "+/a\n=1\n", kOrvErrNone, "+/\n\n+/a\n=1\n"},
    {"property before any node command", "x=1\n+/a\n", kOrvErrInvalidData, "+/\n",
     "No current command for argument x=1."},
    {"property line without '='", "+/a\nx=1\n+/b\ny=2\nbad line\n+/c\n", kOrvErrInvalidData, "+/\n\n+/a\nx=1\n",
     "Invalid command argument bad line."},
    {"a node name that is too long", "+/a\n+/b/0123456789012345678901234567890123\nk=v\n", kOrvErrTooBig,
     "+/\n\n+/a\n"},

    {"'?+' with nothing matches", "?+\n+/a\nk=v\n", kOrvErrNone, "+/\n\n+/a\nk=v\n"},
    {"'?+' with a blank and a list matches", "?+ 0x1 0x2\n+/a\nk=v\n", kOrvErrNone, "+/\n\n+/a\nk=v\n"},
    {"'?+' with other text matches", "?+any board\n+/a\nk=v\n", kOrvErrNone, "+/\n\n+/a\nk=v\n"},
    {"'?+0' matches every board", "?+0\n+/a\nk=v\n", kOrvErrNone, "+/\n\n+/a\nk=v\n"},
    {"'?+05' is not a list", "?+05\n+/a\nk=v\n", kOrvErrNone, "+/\n\n+/a\nk=v\n"},
    {"'?+0X12' is not a list", "?+0X12\n+/a\nk=v\n", kOrvErrNone, "+/\n\n+/a\nk=v\n"},
    {"hexadecimal 0 in a list", "?+0x0\n+/a\n", kOrvErrInvalidData, "+/\n", "Failed to parse reg cdt info 0x0."},
    {"bare 0x in a list", "?+0x1 0x\n", kOrvErrInvalidData, "+/\n", "Failed to parse reg cdt info 0x."},
    {"list with the board", "?+0x00120301\n+/a\nk=v\n", kOrvErrNone, "+/\n\n+/a\nk=v\n"},
    {"list with the board second", "?+0x1   0x00120301\n+/a\nk=v\n", kOrvErrNone, "+/\n\n+/a\nk=v\n"},
    {"list ends at a non-0x item", "?+0x1 12 0x00120301\n+/a\nk=v\n", kOrvErrNone, "+/\n"},
    {"list ends at a comma", "?+0x1,0x00120301\n+/a\nk=v\n", kOrvErrNone, "+/\n"},
    {"list without the board ends the script", "+/a\nk=v\n?+0x1 0x2\n+/b\nj=1\n", kOrvErrNone, "+/\n\n+/a\nk=v\n"},
    {"failing '?+' as the last statement", "+/a\nk=v\n?+0x1\n", kOrvErrNone, "+/\n\n+/a\nk=v\n"},
    {"value:mask match", "?+0x00120000:0xffff0000\n+/a\nk=v\n", kOrvErrNone, "+/\n\n+/a\nk=v\n"},
    {"value:mask in decimal and octal", "?+1179648:037777600000\n+/a\nk=v\n", kOrvErrNone, "+/\n\n+/a\nk=v\n"},
    {"second alternative matches", "+/a\nk=v\n?+0x00130000:0xffff0000\n?+0x00120000:0xffff0000\n+/b\nj=1\n",
     kOrvErrNone, "+/\n\n+/a\nk=v\n\n+/b\nj=1\n"},
    {"no alternative matches", "+/a\nk=v\n?+0x00130000:0xffff0000\n?+0x00140000:0xffff0000\n+/b\nj=1\n", kOrvErrNone,
     "+/\n\n+/a\nk=v\n"},
    {"blank lines and comments while pending", "?+0x1\n\n# c\n?+0x00120301\n+/a\nk=v\n", kOrvErrNone,
     "+/\n\n+/a\nk=v\n"},
    {"after a match later '?+' are skipped", "?+0x00120301\n+/a\n?+0x0\n?+0x1\nk=v\n", kOrvErrNone, "+/\n\n+/a\nk=v\n"},
    {"value 0", "?+0:0xff\n", kOrvErrInvalidData, "+/\n", "Failed to parse reg cdt info."},
    {"value not a number", "?+zz:0xff\n", kOrvErrInvalidData, "+/\n", "Failed to parse reg cdt info."},
    {"mask 0", "?+0x12:0\n", kOrvErrInvalidData, "+/\n", "Failed to parse reg cdt mask."},
    {"value beyond 32 bits", "?+0x100120301:0xffffffff\n", kOrvErrInvalidData, "+/\n", "Failed to parse reg cdt info."},
    {"list number beyond 32 bits", "?+0x100120301\n", kOrvErrInvalidData, "+/\n",
     "Failed to parse reg cdt info 0x100120301."},
    {"negative mask wraps to 32 bits", "?+0x00120301:-1\n+/a\nk=v\n", kOrvErrNone, "+/\n\n+/a\nk=v\n"},
    {"negative value wraps to 32 bits", "?+-4294967295:0xff\n+/a\nk=v\n", kOrvErrNone, "+/\n\n+/a\nk=v\n"},
    {"negative value that does not match", "?+-1:0xff\n+/a\nk=v\n", kOrvErrNone, "+/\n"},
    {"negative value beyond 32 bits", "?+-4294967296:0xff\n", kOrvErrInvalidData, "+/\n",
     "Failed to parse reg cdt info."},
    {"'?-' that matches ends the script", "+/a\nk=v\n?-0x00120301\n+/b\nj=1\n", kOrvErrNone, "+/\n\n+/a\nk=v\n"},
    {"'?-' that does not match", "?-0x1\n+/b\nj=1\n", kOrvErrNone, "+/\n\n+/b\nj=1\n"},
    {"'?-' while pending ends the script", "?+0x1\n?-0x2\n+/b\n", kOrvErrNone, "+/\n"},
    {"'?' with another second character", "+/a\nk=v\n?x\n", kOrvErrInvalidData, "+/\n", "Failed to parse cdt info ?x."},
    {"'?' alone", "?\n", kOrvErrInvalidData, "+/\n", "Failed to parse cdt info ?."},

    {"'&+' with the MLB", "&+5\n+/a\nk=v\n", kOrvErrNone, "+/\n\n+/a\nk=v\n"},
    {"'&+' finds hexadecimal and octal", "&+1 2 0x5\n&+ 05\t6\n+/a\nk=v\n", kOrvErrNone, "+/\n\n+/a\nk=v\n"},
    {"'&+' without the MLB ends the script", "+/a\nk=v\n&+7 9\n+/b\n", kOrvErrNone, "+/\n\n+/a\nk=v\n"},
    {"'&-' without the MLB goes on", "&-7 9\n+/b\nj=1\n", kOrvErrNone, "+/\n\n+/b\nj=1\n"},
    {"'&-' with the MLB ends the script", "+/a\nk=v\n&-5\n+/b\n", kOrvErrNone, "+/\n\n+/a\nk=v\n"},
    {"'&+' finds the MLB before a word", "&+5 word\n+/a\nk=v\n", kOrvErrNone, "+/\n\n+/a\nk=v\n"},
    {"'&+' meets a word first", "&+4 word\n+/a\n", kOrvErrInvalidData, "+/\n", "Failed to parse reg MLB info word."},
    {"'&+' with an empty list", "+/a\nk=v\n&+\n+/b\n", kOrvErrNone, "+/\n\n+/a\nk=v\n"},
    {"'&-' with an empty list", "&-\n+/b\n", kOrvErrNone, "+/\n\n+/b\n"},
    {"MLB beyond 32 bits", "&+4294967301\n", kOrvErrInvalidData, "+/\n", "Failed to parse reg MLB info 4294967301."},
    {"negative MLB wraps to 32 bits", "&+-1 -4294967291\n+/a\nk=v\n", kOrvErrNone, "+/\n\n+/a\nk=v\n"},
    {"negative MLB beyond 32 bits", "&+-4294967296\n", kOrvErrInvalidData, "+/\n",
     "Failed to parse reg MLB info -4294967296."},
    {"'&' with another second character", "&x\n", kOrvErrInvalidData, "+/\n", "Failed to parse MLB info &x."},
    {"an MLB line while pending is not run", "+/a\nk=v\n?+0x1\n&+zz\n+/b\n", kOrvErrNone, "+/\n\n+/a\nk=v\n"},
    {"error in the middle keeps earlier lines", "+/a\nk=v\n+/b\nj=1\n?q\n+/c\n", kOrvErrInvalidData,
     "+/\n\n+/a\nk=v\n"},
};

TEST(RegistryScriptTest, Grammar) {
  for (ScriptCase const& c : kCases) {
    // Adds the row's description to failure messages, which would otherwise all point at the same
    // lines of this loop.
    SCOPED_TRACE(c.what);
    // Has to exist before the parse, and is made anew for each row so that a line logged by an
    // earlier script cannot satisfy this one.
    test::LogCapture log;
    NodeRef root = NewRoot();
    EXPECT_EQ(OrvRegistryScriptParser::ParseRegScript(root.get(), c.script, kCdt, kMlb), c.err);
    EXPECT_EQ(Produce(root.get()), c.tree);
    if (c.log[0] != '\0') {
      EXPECT_TRUE(log.Contains(c.log));
    }
  }
}

// The board's identity is a parameter of each parse: two parses for different boards on two
// threads each apply their own sections.
TEST(RegistryScriptTest, EachParseUsesItsOwnBoard) {
  // Two conditions split the script into three outcomes. Board 0x22 stops at "?-" and keeps only
  // /a; 0x11 with MLB 7 passes it, sets board and stops at "&-7"; 0x11 with MLB 8 reaches /b. The
  // property after "?-" still goes to /a, so a condition that passes does not close the current
  // node.
  char const* script = "+/a\n?-0x22:0xff\nboard=not22\n&-7\n+/b\n";
  auto run = [script](uint32_t cdt, uint32_t mlb, std::string expected) {
    // Repeated so that the threads' parses overlap; a board identity shared between parses could
    // then give one thread another's tree.
    for (int i = 0; i < 200; ++i) {
      NodeRef root = NewRoot();
      // In a lambda, ASSERT returns from the lambda only, so a failure ends this thread's loop and
      // the other threads keep running.
      ASSERT_EQ(OrvRegistryScriptParser::ParseRegScript(root.get(), script, cdt, mlb), kOrvErrNone);
      ASSERT_EQ(Produce(root.get()), expected);
    }
  };
  std::thread first(run, 0x11, 8, "+/\n\n+/a\nboard=not22\n\n+/b\n");
  std::thread second(run, 0x22, 8, "+/\n\n+/a\n");
  std::thread third(run, 0x11, 7, "+/\n\n+/a\nboard=not22\n");
  // Every thread must be joined before its std::thread object goes out of scope, or the destructor
  // calls std::terminate.
  first.join();
  second.join();
  third.join();
}

TEST(RegistryScriptTest, ExistingNodesAreEditedInPlace) {
  NodeRef root = NewRoot();
  NodeRef log;
  ASSERT_EQ(root->AddNodeWithPath("/log", &log), kOrvErrNone);
  ASSERT_EQ(log->SetProp("level", "2", false), kOrvErrNone);
  // For this board the first "?+" fails and the second matches, since 0x00120301 & 0xffff0000 is
  // 0x00120000. "&-7 9" does not list 5, so the script goes on and "+/dev/x" creates the missing
  // /dev on its way.
  char const* script =
      "+/log\nlevel=3\n"
      "?+0x00130000:0xffff0000\n"
      "?+0x00120000:0xffff0000\n"
      "&-7 9\n"
      "+/dev/x\nbus_addr=0x29\n";
  ASSERT_EQ(OrvRegistryScriptParser::ParseRegScript(root.get(), script, kCdt, kMlb), kOrvErrNone);
  int level = 0;
  // Read through the reference taken before the parse: it sees 3 only if the script changed that
  // same node instead of putting a new one in its place.
  EXPECT_EQ(log->GetPropValue("level", &level), kOrvErrNone);
  EXPECT_EQ(level, 3);
  EXPECT_EQ(Produce(root.get()), "+/\n\n+/log\nlevel=3\n\n+/dev\n\n+/dev/x\nbus_addr=0x29\n");
}

TEST(RegistryScriptTest, OutOfMemoryEndsTheScript) {
  std::string script = "+/a\nk=v\n+/b/c\n" + std::string(300, 'n') + "=1\n+/d\n";
  // Moves the failure point along the parse, one step per run. Once it lies beyond the last
  // allocation the parse succeeds, so both results are accepted.
  for (long fail_at = 0; fail_at < 30; ++fail_at) {
    NodeRef root = NewRoot();
    // Armed after the root exists, so that only the parse is hit.
    compat::FailAllocAfter(fail_at);
    OrvErr err = OrvRegistryScriptParser::ParseRegScript(root.get(), script.c_str(), kCdt, kMlb);
    // Switched off at once, so that the next round's NewRoot() is not affected.
    compat::FailAllocAfter(-1);
    EXPECT_TRUE(err == kOrvErrNone || err == kOrvErrNoMem) << fail_at;
  }
}

TEST(RegistryScriptTest, ProducerWritesNodeBlocks) {
  NodeRef root = NewRoot();
  EXPECT_EQ(Produce(root.get()), "+/\n");
  NodeRef a;
  ASSERT_EQ(root->AddNodeWithPath("/a", &a), kOrvErrNone);
  ASSERT_EQ(a->SetProp("x", "1", false), kOrvErrNone);
  ASSERT_EQ(a->SetProp("y", "2", false), kOrvErrNone);
  NodeRef b;
  ASSERT_EQ(a->AddNodeWithPath("b", &b), kOrvErrNone);
  ASSERT_EQ(b->SetProp("z", "3", false), kOrvErrNone);
  // Starting at an inner node still prints full paths, but neither the parent nor its block. A
  // node's properties come before its children, and one blank line separates blocks.
  EXPECT_EQ(Produce(a.get()), "+/a\nx=1\ny=2\n\n+/a/b\nz=3\n");

  NodeRef persist;
  ASSERT_EQ(OrvRegistryNode::Create("/persist", &persist), kOrvErrNone);
  EXPECT_EQ(Produce(persist.get()), "+/persist\n");

  OrvString text;
  // Filled beforehand, and before the failure is armed, so the last check can tell a cleared
  // string from an untouched one: a failed call must leave neither the old text nor a partial
  // script.
  ASSERT_EQ(text.assign("old"), kOrvErrNone);
  compat::FailAllocAfter(2);
  EXPECT_EQ(OrvRegistryScriptProducer::ProduceRegScript(a.get(), &text), kOrvErrNoMem);
  compat::FailAllocAfter(-1);
  EXPECT_STREQ(text.c_str(), "");
}

// What a parse builds is produced as a script that builds the same tree again.
TEST(RegistryScriptTest, ProducedScriptReadsBack) {
  // Picks forms that could get lost on the way: "y = two = 2" splits at the first '=' into the
  // name "y " and the value " two = 2", "b c" has a blank inside a node name, and one property has
  // an empty name.
  char const* script = "+/a\nx=1\ny = two = 2\n+/a/b c\nz=\n+/a/d\n\n+/e\n=empty name\n+\nloaded=1\n";
  NodeRef first = NewRoot();
  ASSERT_EQ(OrvRegistryScriptParser::ParseRegScript(first.get(), script, kCdt, kMlb), kOrvErrNone);
  std::string const produced = Produce(first.get());
  NodeRef second = NewRoot();
  ASSERT_EQ(OrvRegistryScriptParser::ParseRegScript(second.get(), produced.c_str(), kCdt, kMlb), kOrvErrNone);
  EXPECT_EQ(Produce(second.get()), produced);
  // Equal round trips alone would not notice something that the first parse had already dropped,
  // so the text is also checked literally. loaded=1 comes last in the script but first here,
  // because the root's block is printed first.
  EXPECT_EQ(produced, "+/\nloaded=1\n\n+/a\nx=1\ny = two = 2\n\n+/a/b c\nz=\n\n+/a/d\n\n+/e\n=empty name\n");
}

}  // namespace
}  // namespace orv
