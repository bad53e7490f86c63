// Turns the active filter list into the text of the seven event scripts.
//
// Each active filter becomes one guarded block in its event's buffer: a
// repository filter takes its PHP code from the repository with the
// parameters filled in, a custom filter is translated from its conditions
// and actions. Values reach the code as numbers or inside string literals
// escaped for their quotes; a custom filter that cannot be rendered exactly
// (an unknown condition or comparison word, a condition without rows, a
// value that must be a number and is not, a list-file id that is not a plain
// file name) gives no block at all and an error naming it: a filter is never
// broadened by dropping one of its conditions.
//
// Pure: reads the documents it is given and touches no file; the caller
// holds the locks that keep them stable (see script_rebuild.h).
#pragma once

#include <array>
#include <string>
#include <vector>

#include <pugixml.hpp>

class TBaseRepository;

// The events in the order of the rendered buffers.
constexpr std::array<const char*, 7> kFilterEvents = {"on_connect",   "on_command",   "on_reply",
                                                      "on_sender",    "on_recipient", "on_message",
                                                      "on_disconnect"};

struct TListFile {
  std::string name;  // file name in the data folder (uid + ".txt")
  std::string text;  // rows; empty: the file is to be deleted
};

struct TRenderedScripts {
  std::array<std::string, kFilterEvents.size()> buffers;
  std::vector<TListFile> listFiles;
  std::vector<std::string> errors;  // filters left out, with the reason
};

struct TVigilorAddress {
  std::string ip, port;
};

class TScriptRenderer {
 public:
  TScriptRenderer(const TBaseRepository& repository, TVigilorAddress vigilor);

  // Renders every active entry of the "filters" element `filters`.
  TRenderedScripts Render(pugi::xml_node filters) const;

  // Index of an event name in kFilterEvents (case-insensitive); unknown
  // names count as "on_connect".
  static size_t EventIndex(std::string_view name);

 private:
  void RenderRepositoryFilter(pugi::xml_node entry, TRenderedScripts& out) const;
  void RenderCustomFilter(pugi::xml_node entry, TRenderedScripts& out) const;

  const TBaseRepository& fRepository;
  TVigilorAddress fVigilor;
};

// Literal forms used by the renderer, exposed for tests.
std::string PhpSingleQuoted(std::string_view text);  // '...' with \ and ' escaped
std::string PhpDoubleQuoted(std::string_view text);  // "..." with \ " $ escaped
