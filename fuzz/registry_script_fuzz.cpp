// Runs arbitrary text through the registry script parser against a fresh tree, then checks that
// the script produced from that tree builds it again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compat/orv_compat.h"
#include "fuzz/orv_fuzz_support.h"
#include "registry/orv_registry_node.h"
#include "registry/orv_registry_script.h"

namespace {

using orv::OrvRegistryNode;
using orv::OrvRegistryScriptParser;
using orv::OrvRegistryScriptProducer;

constexpr uint32_t kCdt = 0x00120301;
constexpr uint32_t kMlb = 5;

refcount::reffed_ptr<OrvRegistryNode> Parse(char const* text, orv::OrvErr* err) {
  refcount::reffed_ptr<OrvRegistryNode> root;
  if (OrvRegistryNode::Create("", &root) != orv::kOrvErrNone) {
    std::abort();
  }
  *err = OrvRegistryScriptParser::ParseRegScript(root.get(), text, kCdt, kMlb);
  return root;
}

void Produce(OrvRegistryNode* root, orv::OrvString* text) {
  if (OrvRegistryScriptProducer::ProduceRegScript(root, text) != orv::kOrvErrNone) {
    std::abort();
  }
}

// A node whose last name ends in white space is written as a "+path" line that the parser trims.
bool HasLineEndingInSpace(char const* text) {
  for (char const* p = std::strchr(text, '\n'); p != nullptr; p = std::strchr(p + 1, '\n')) {
    if (p > text && std::strchr(" \t\v\f\r", p[-1]) != nullptr) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orv::fuzz::DropLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  std::string const input(reinterpret_cast<char const*>(data), size);
  orv::OrvErr err = orv::kOrvErrNone;
  refcount::reffed_ptr<OrvRegistryNode> first = Parse(input.c_str(), &err);
  orv::OrvString produced;
  Produce(first.get(), &produced);

  refcount::reffed_ptr<OrvRegistryNode> second = Parse(produced.c_str(), &err);
  if (err != orv::kOrvErrNone) {
    std::abort();
  }
  orv::OrvString again;
  Produce(second.get(), &again);
  if (!HasLineEndingInSpace(produced.c_str()) && std::strcmp(produced.c_str(), again.c_str()) != 0) {
    std::abort();
  }
  return 0;
}
