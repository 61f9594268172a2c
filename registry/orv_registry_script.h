// Registry scripts (".reg"): the text that creates nodes and sets their properties, with
// conditions on the board's CDT word and MLB number, and the producer that writes a subtree back
// out as such text.
//
// A script is split into lines at '\n'. Each line is reduced to a statement: leading and trailing
// white space is dropped, and so is everything from the first '#'. By its first characters a
// statement is
//   "+path"          a node command: the following property lines apply to that node; a node
//                    that does not exist yet collects them and is added at the next node
//                    command or at the end of the script;
//   "?+cond"         a board condition with alternatives: when it fails, the script goes on only
//                    at a later "?+" that matches; once one matched, later "?+" are skipped;
//   "?-cond"         a board exclusion: the script ends after it when it matches;
//   "&+list"         the script ends after it unless the board's MLB is in the list;
//   "&-list"         the script ends after it when the board's MLB is in the list;
//   "name=value"     a property of the current node (split at the first '=', nothing trimmed).
// A board condition is "value:mask" (matches when (cdt ^ value) & mask is 0), a list of "0x"
// numbers (matches when one equals the cdt), or any other text (always matches). An MLB list is
// numbers separated by blanks. Numbers use the C syntax of base 0 and must fit in 32 bits.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_refcount.h"
#include "core/orv_string.h"
#include "registry/orv_registry_node.h"

namespace orv {

// Any thread: every parse has its own parser.
class OrvRegistryScriptParser {
 public:
  // Executes a NUL-terminated script against the tree at `root`, for the board with the given CDT
  // word and MLB number. Returns kOrvErrNone or the code of the first failing line; the lines
  // before it stay applied, and a new node still collecting properties is dropped.
  static OrvErr ParseRegScript(OrvRegistryNode* root, char const* script, uint32_t dev_cdt_info, uint32_t dev_mlb_info);
  // The same against the registry (the registry manager's root); kOrvErrNotAvailable while it is
  // not running.
  static OrvErr ParseRegScript(char const* script, uint32_t dev_cdt_info, uint32_t dev_mlb_info);

 private:
  OrvRegistryScriptParser(OrvRegistryNode* root, uint32_t dev_cdt_info, uint32_t dev_mlb_info);
  ~OrvRegistryScriptParser();
  OrvRegistryScriptParser(const OrvRegistryScriptParser&) = delete;
  OrvRegistryScriptParser& operator=(const OrvRegistryScriptParser&) = delete;

  OrvErr Run(char const* script);
  // Executes the line of `length` characters at `line`.
  OrvErr ParseLine(char const* line, unsigned long length);
  // Attaches the current node when it is new.
  OrvErr CompleteCommand();
  OrvErr ParseNodeCommand(char const* statement);
  OrvErr ParseProperty(char* statement);
  OrvErr ParseBoardCondition(char const* statement);
  OrvErr ParseMlbCondition(char const* statement);
  // Whether `cond` selects this board; kOrvErrInvalidData for a malformed condition.
  OrvErr MatchCdtCondition(char const* cond, bool* match) const;
  bool CompareCdtInfo(uint32_t value, uint32_t mask) const;
  bool CompareMlbInfo(uint32_t value) const;
  // Copies a statement into the reusable scratch buffer.
  OrvErr CopyStatement(char const* text, unsigned long length);

  OrvRegistryNode* const root_;
  // The board identity, fixed for the whole script.
  uint32_t const dev_cdt_info_;
  uint32_t const dev_mlb_info_;

  char current_command_ = 0;
  refcount::reffed_ptr<OrvRegistryNode> current_node_;
  OrvString path_;
  uint8_t node_exists_ = 0;
  uint8_t continue_board_ = 1;
  uint8_t continue_mlb_ = 1;
  uint8_t board_matched_ = 0;
  uint8_t board_pending_ = 0;

  char* scratch_ = nullptr;
  unsigned long scratch_size_ = 0;
};

// Any thread.
class OrvRegistryScriptProducer {
 public:
  // Replaces the text of `script` with the script of the subtree at `node`: for each node in
  // pre-order a line "+path" and one line "name=value" per property, node blocks separated by an
  // empty line. Values are written as they are: one holding '#' or a line break, or ending in
  // white space, does not read back unchanged. On failure the text is emptied.
  static OrvErr ProduceRegScript(OrvRegistryNode* node, OrvString* script);

 private:
  static bool ProduceNode(OrvRegistryNode* node, void* ctx) ORV_REQUIRES(OrvRegistryNode::registry_mutex_);

  OrvString* script_ = nullptr;
  OrvErr err_ = kOrvErrNone;
};

}  // namespace orv
