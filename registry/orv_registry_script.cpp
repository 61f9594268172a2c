#include "registry/orv_registry_script.h"

#include <android/log.h>

#include <climits>
#include <cstring>

#include "core/orv_log.h"
#include "core/orv_number.h"
#include "registry/orv_registry_mgr.h"

namespace orv {
namespace {

char const* SkipSpace(char const* p) {
  while (OrvIsCSpace(*p)) {
    ++p;
  }
  return p;
}

// Reads one condition number (C syntax, base 0) that must fit in 32 bits. As in C, a negative
// number stands for its value wrapped to 32 bits ("-1" for 0xffffffff) when its magnitude fits.
// Returns false when none can be read there or it is too big; *end is where it stopped.
bool ReadU32(char const* text, char const** end, uint32_t* value) {
  bool out_of_range = false;
  unsigned long const v = OrvStrToUL(text, end, &out_of_range);
  unsigned long const magnitude = *SkipSpace(text) == '-' ? 0 - v : v;
  if (*end == text || out_of_range || magnitude > UINT32_MAX) {
    return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

OrvRegistryScriptParser::OrvRegistryScriptParser(OrvRegistryNode* root, uint32_t dev_cdt_info, uint32_t dev_mlb_info)
    : root_(root), dev_cdt_info_(dev_cdt_info), dev_mlb_info_(dev_mlb_info) {}

OrvRegistryScriptParser::~OrvRegistryScriptParser() { OrvFree(scratch_); }

OrvErr OrvRegistryScriptParser::ParseRegScript(OrvRegistryNode* root, char const* script, uint32_t dev_cdt_info,
                                               uint32_t dev_mlb_info) {
  if (root == nullptr || script == nullptr) {
    return kOrvErrInvalidArg;
  }
  OrvRegistryScriptParser parser(root, dev_cdt_info, dev_mlb_info);
  return parser.Run(script);
}

OrvErr OrvRegistryScriptParser::ParseRegScript(char const* script, uint32_t dev_cdt_info, uint32_t dev_mlb_info) {
  OrvRegistryMgrInst* inst = OrvRegistryMgr::inst_;
  if (inst == nullptr) {
    ORV_LOGE("Cannot parse a registry script: the registry manager is not running.");
    return kOrvErrNotAvailable;
  }
  return ParseRegScript(inst->GetRootNode(), script, dev_cdt_info, dev_mlb_info);
}

OrvErr OrvRegistryScriptParser::Run(char const* script) {
  char const* line = script;
  while (true) {
    char const* end = std::strchr(line, '\n');
    if (end == nullptr) {
      end = line + std::strlen(line);
    }
    OrvErr err = ParseLine(line, static_cast<unsigned long>(end - line));
    if (err != kOrvErrNone) {
      return err;
    }
    if (*end == '\0' || continue_board_ == 0 || continue_mlb_ == 0) {
      return CompleteCommand();
    }
    line = end + 1;
  }
}

OrvErr OrvRegistryScriptParser::CopyStatement(char const* text, unsigned long length) {
  if (length + 1 > scratch_size_) {
    unsigned long size = scratch_size_ == 0 ? 128 : scratch_size_;
    while (size < length + 1) {
      size *= 2;
    }
    char* grown = static_cast<char*>(OrvAlloc(kOrvHeapMain, size));
    if (grown == nullptr) {
      ORV_LOGE("Failed to set script element string to %.*s.", static_cast<int>(length), text);
      return kOrvErrNoMem;
    }
    OrvFree(scratch_);
    scratch_ = grown;
    scratch_size_ = size;
  }
  std::memcpy(scratch_, text, length);
  scratch_[length] = '\0';
  return kOrvErrNone;
}

OrvErr OrvRegistryScriptParser::ParseLine(char const* line, unsigned long length) {
  char const* end = line + length;
  char const* comment = static_cast<char const*>(std::memchr(line, '#', length));
  if (comment != nullptr) {
    end = comment;
  }
  while (line < end && OrvIsCSpace(*line)) {
    ++line;
  }
  while (end > line && OrvIsCSpace(end[-1])) {
    --end;
  }
  if (line == end) {
    return kOrvErrNone;
  }
  // While a failed "?+" waits for an alternative, any other statement ends the script.
  if (board_pending_ != 0 && !(line[0] == '?' && end - line > 1 && line[1] == '+')) {
    continue_board_ = 0;
    return kOrvErrNone;
  }
  OrvErr err = CopyStatement(line, static_cast<unsigned long>(end - line));
  if (err != kOrvErrNone) {
    return err;
  }
  char* statement = scratch_;
  switch (statement[0]) {
    case '&':
      return ParseMlbCondition(statement);
    case '+':
      return ParseNodeCommand(statement);
    case '?':
      if (statement[1] != '+' && statement[1] != '-') {
        ORV_LOGE("Failed to parse cdt info %s.", statement);
        return kOrvErrInvalidData;
      }
      return ParseBoardCondition(statement);
    default:
      if (current_command_ != '+') {
        ORV_LOGE("No current command for argument %s.", statement);
        return kOrvErrInvalidData;
      }
      return ParseProperty(statement);
  }
}

OrvErr OrvRegistryScriptParser::CompleteCommand() {
  if (current_command_ != '+' || !current_node_ || node_exists_ != 0) {
    return kOrvErrNone;
  }
  refcount::reffed_ptr<OrvRegistryNode> node = std::move(current_node_);
  return root_->AddNodeWithPath(path_.c_str(), node.get());
}

OrvErr OrvRegistryScriptParser::ParseNodeCommand(char const* statement) {
  OrvErr err = CompleteCommand();
  if (err != kOrvErrNone) {
    return err;
  }
  err = path_.assign(statement + 1);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to set node path to %s.", statement + 1);
    return err;
  }
  current_command_ = '+';
  current_node_ = nullptr;
  if (root_->FindNodeByPath(path_.c_str(), &current_node_) == kOrvErrNone) {
    node_exists_ = 1;
    return kOrvErrNone;
  }
  node_exists_ = 0;
  return OrvRegistryNode::Create("", &current_node_);
}

OrvErr OrvRegistryScriptParser::ParseProperty(char* statement) {
  char* equals = std::strchr(statement, '=');
  if (equals == nullptr) {
    ORV_LOGE("Invalid command argument %s.", statement);
    return kOrvErrInvalidData;
  }
  *equals = '\0';
  return current_node_->SetProp(statement, equals + 1, true);
}

bool OrvRegistryScriptParser::CompareCdtInfo(uint32_t value, uint32_t mask) const {
  return ((dev_cdt_info_ ^ value) & mask) == 0;
}

bool OrvRegistryScriptParser::CompareMlbInfo(uint32_t value) const { return dev_mlb_info_ == value; }

OrvErr OrvRegistryScriptParser::MatchCdtCondition(char const* cond, bool* match) const {
  char const* colon = std::strchr(cond, ':');
  if (colon != nullptr) {
    char const* end = nullptr;
    uint32_t value = 0;
    uint32_t mask = 0;
    if (!ReadU32(cond, &end, &value) || value == 0) {
      ORV_LOGE("Failed to parse reg cdt info.");
      return kOrvErrInvalidData;
    }
    if (!ReadU32(colon + 1, &end, &mask) || mask == 0) {
      ORV_LOGE("Failed to parse reg cdt mask.");
      return kOrvErrInvalidData;
    }
    *match = CompareCdtInfo(value, mask);
    return kOrvErrNone;
  }
  // Only a text that starts with "0x" is a list of values; anything else selects every board.
  if (cond[0] != '0' || cond[1] != 'x') {
    *match = true;
    return kOrvErrNone;
  }
  *match = false;
  char const* p = cond;
  while (p[0] == '0' && p[1] == 'x') {
    char const* end = nullptr;
    uint32_t value = 0;
    if (!ReadU32(p, &end, &value) || value == 0) {
      ORV_LOGE("Failed to parse reg cdt info %s.", p);
      return kOrvErrInvalidData;
    }
    if (value == dev_cdt_info_) {
      *match = true;
      return kOrvErrNone;
    }
    p = SkipSpace(end);
  }
  return kOrvErrNone;
}

OrvErr OrvRegistryScriptParser::ParseBoardCondition(char const* statement) {
  bool const alternative = statement[1] == '+';
  if (alternative && board_matched_ != 0) {
    return kOrvErrNone;
  }
  bool match = false;
  OrvErr err = MatchCdtCondition(statement + 2, &match);
  if (err != kOrvErrNone) {
    return err;
  }
  bool passes = false;
  if (alternative) {
    board_matched_ = match ? 1 : 0;
    board_pending_ = match ? 0 : 1;
    if (match) {
      continue_board_ = 1;
    }
    passes = match;
  } else {
    continue_board_ = match ? 0 : 1;
    passes = !match;
  }
  if (passes) {
    ORV_LOG(ANDROID_LOG_VERBOSE, "The reg cdt matches the device cdt.");
  } else {
    ORV_LOG(ANDROID_LOG_VERBOSE, "Device cdt info = 0x%x.", dev_cdt_info_);
    ORV_LOG(ANDROID_LOG_VERBOSE, "The reg cdt does not match the device cdt.");
  }
  return kOrvErrNone;
}

OrvErr OrvRegistryScriptParser::ParseMlbCondition(char const* statement) {
  if (statement[1] != '+' && statement[1] != '-') {
    ORV_LOGE("Failed to parse MLB info %s.", statement);
    return kOrvErrInvalidData;
  }
  bool found = false;
  for (char const* p = SkipSpace(statement + 2); *p != '\0' && !found; p = SkipSpace(p)) {
    char const* end = nullptr;
    uint32_t value = 0;
    if (!ReadU32(p, &end, &value)) {
      ORV_LOGE("Failed to parse reg MLB info %s.", p);
      return kOrvErrInvalidData;
    }
    found = CompareMlbInfo(value);
    p = end;
  }
  bool const passes = statement[1] == '+' ? found : !found;
  continue_mlb_ = passes ? 1 : 0;
  if (passes) {
    ORV_LOG(ANDROID_LOG_VERBOSE, "The reg MLB matches the device MLB.");
  } else {
    ORV_LOG(ANDROID_LOG_VERBOSE, "Device MLB info = %d.", static_cast<int>(dev_mlb_info_));
    ORV_LOG(ANDROID_LOG_VERBOSE, "The reg MLB does not match the device MLB.");
  }
  return kOrvErrNone;
}

OrvErr OrvRegistryScriptProducer::ProduceRegScript(OrvRegistryNode* node, OrvString* script) {
  if (node == nullptr || script == nullptr) {
    return kOrvErrInvalidArg;
  }
  script->clear();
  OrvRegistryScriptProducer producer;
  producer.script_ = script;
  node->Traverse(&OrvRegistryScriptProducer::ProduceNode, &producer);
  if (producer.err_ != kOrvErrNone) {
    script->clear();
  }
  return producer.err_;
}

bool OrvRegistryScriptProducer::ProduceNode(OrvRegistryNode* node, void* ctx) {
  auto* self = static_cast<OrvRegistryScriptProducer*>(ctx);
  OrvString* script = self->script_;
  OrvString path;
  OrvRegistryNode::StringList names;
  OrvRegistryNode::StringList values;
  OrvErr err = node->GetPathUnderLock(&path);
  if (err == kOrvErrNone) {
    err = node->GetPropListUnderLock(&names, &values);
  }
  if (err == kOrvErrNone) {
    // The string grows to the exact length each append needs; making room for the whole block
    // at once, at least doubling, keeps producing a large subtree linear in its size.
    unsigned long block = path.length() + 3;
    for (unsigned long i = 0; i < names.size(); ++i) {
      block += names[i].length() + values[i].length() + 2;
    }
    unsigned long const need = script->length() + block;
    if (need >= script->capacity()) {
      unsigned long const doubled = script->capacity() * 2;
      err = script->reserve(need > doubled ? need : doubled);
    }
  }
  if (err == kOrvErrNone) {
    err = script->appendf("%s+%s\n", script->empty() ? "" : "\n", path.c_str());
  }
  for (unsigned long i = 0; i < names.size() && err == kOrvErrNone; ++i) {
    err = script->appendf("%s=%s\n", names[i].c_str(), values[i].c_str());
  }
  self->err_ = err;
  return err == kOrvErrNone;
}

}  // namespace orv
