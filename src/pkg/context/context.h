// The context store of a project or an agent: context folders in
// context.yaml, instructions and memories as Markdown files of their own.
// Nothing is kept between calls; every operation reads what it needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/folderproc/folderproc.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::context {

// What a folder gives the context text; any other number may be stored.
enum FolderInclusionMode : int {
  kAlwaysInclude = 0,   // full contents of its files
  kLoadAsRequired = 1,  // a listing; the model reads files with its tools
  kDoNotInclude = 2,    // listed in the store only
};

// The name, or "unknown".
std::string String(int mode);
// How a YAML value reads back: "always_include" 0, "do_not_include" 2,
// an empty value 0, any other text 1.
int ModeFromYamlText(std::string_view text);

using PatternSettings = folderproc::PatternSettings;

struct ContextFolder {
  std::string path;  // as given when added: the key within its context
  int inclusion_mode = kAlwaysInclude;
  PatternSettings pattern_settings;
  std::int64_t estimated_tokens = 0;
  bool is_hidden = false;
  std::int64_t last_token_update = 0;  // Unix seconds of the last refresh
};

struct InstructionItem {
  std::string id;
  std::string content;
};
using MemoryItem = InstructionItem;

// The page's replacement for a project's whole folder list.
struct ProjectContext {
  std::vector<ContextFolder> folders;
};

struct PreviewItem {
  std::string path;  // up to two folder levels, or "." for top-level files
  bool is_dir = true;
  std::int64_t size = 0;
  int file_count = 0;
};

struct FolderPreview {
  std::int64_t total_size = 0;
  std::int64_t estimated_tokens = 0;
  std::vector<PreviewItem> top_items;
};

inline constexpr const char* kContextFileName = "context.yaml";

struct Context {
  std::string path;  // the context folder; not stored
  std::vector<ContextFolder> folders;

  // Writes context.yaml whole.
  Status Save() const;

  // Folder changes re-read context.yaml under its lock, change it and write
  // it back, so concurrent changes of one context do not undo each other.
  Status AddFolder(const std::string& folder_path, int mode, const PatternSettings& patterns);
  Status RemoveFolder(const std::string& folder_path);
  Status UpdateFolderSettings(const std::string& folder_path, int mode, const PatternSettings& patterns);
  // The new estimate; a failed save comes back as "error saving context:
  // ..." with the estimate as the error's payload (std::int64_t).
  Result<std::int64_t> RefreshFolderTokens(int index);
  // The new is_hidden; a failed save comes back as "<save_failure>: ..."
  // carrying it as payload (bool).
  Result<bool> ToggleFolderVisibility(int index, std::string_view save_failure = "error saving context");

  Result<std::string> AddInstruction(const std::string& content) const;
  Status UpdateInstruction(const std::string& id, const std::string& content) const;
  Result<InstructionItem> GetInstruction(const std::string& id) const;
  Status DeleteInstruction(const std::string& id) const;
  Result<std::vector<InstructionItem>> ListInstructions() const;

  Result<std::string> AddMemory(const std::string& content) const;
  Status UpdateMemory(const std::string& id, const std::string& content) const;
  Result<MemoryItem> GetMemory(const std::string& id) const;
  Status DeleteMemory(const std::string& id) const;
  Result<std::vector<MemoryItem>> ListMemories() const;

  // The context text for the model, built from what is on disk now.
  Result<std::string> BuildContext() const;

  std::filesystem::path file() const { return std::filesystem::path(path) / kContextFileName; }
};

// Creates the folder with "memories" and "instructions" and an empty
// context.yaml.
Result<Context> NewContext(const std::string& path);
// A missing context.yaml is an empty context; nothing is created.
Result<Context> LoadContext(const std::string& path);

std::string generateInstructionID();
std::string generateMemoryID();

Result<FolderPreview> GetFolderPreview(const std::string& path, int mode, const PatternSettings& patterns);
Result<std::int64_t> EstimateFolderTokens(const std::string& path, int mode, const PatternSettings& patterns);

// Record forms. YAML goes through Json (the writer's input); modes are
// names in YAML and numbers in JSON.
Json PatternSettingsToJson(const PatternSettings& p);
Json ToJson(const ContextFolder& f);
Json ToJson(const Context& c);
Json ToJson(const InstructionItem& item);
Json ToJson(const FolderPreview& p);
Json FolderToYaml(const ContextFolder& f);
std::string ContextToYaml(const Context& c);
Result<Context> ContextFromYaml(std::string_view text);
Result<PatternSettings> PatternSettingsFromJson(const Json& j);
Result<ContextFolder> ContextFolderFromJson(const Json& j);
Result<ProjectContext> ProjectContextFromJson(const Json& j);

}  // namespace tolvar::context
