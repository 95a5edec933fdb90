/*
 * Turns stored conversations into search documents and hands them to the engine, and separately
 * lists conversation files without parsing them. Indexing runs one way: a YAML file is read and
 * decoded, its ids are settled and checked, its title and messages become documents, and these go
 * to the engine in one batch. The bulk run and the listing walk the same layout, loose files in
 * the data folder first and then each project's "conversations" folder, and share the file name
 * and program file tests. They treat failures differently: a project folder that cannot be read
 * ends the bulk run, while the listing goes on without it.
 */
#include "pkg/search/conversation_indexer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "pkg/logger/logger.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/sys_error.h"

namespace tolvar::search {
namespace {

namespace fs = std::filesystem;

Json Metadata(const Conversation& c, const char* content_type) {
  return Json{{"conversation_id", c.id},
              {"project_id", c.project_id},
              {"content_type", content_type},
              {"title", c.title}};
}

struct Entry {
  std::string name;
  bool is_dir = false;
};

// Directory iteration has no defined order, so the entries are sorted by name to make runs
// repeatable. An error partway drops what was gathered and fails the whole call.
Result<std::vector<Entry>> List(const fs::path& dir) {
  std::error_code ec;
  std::vector<Entry> out;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // A separate error code keeps one entry of unknown type from ending the loop; such an entry
    // counts as a non-directory.
    std::error_code type_ec;
    out.push_back({it->path().filename().string(), it->is_directory(type_ec) && !type_ec});
  }
  // The loop stops both at the end and on an error, and only `ec` tells them apart.
  if (ec) return Fail(Error(ec.message(), ec == std::errc::no_such_file_or_directory ? ErrorKind::kNotFound : ErrorKind::kIO));
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

namespace {

// Appends to `out` and never clears it, so one vector can collect several folders. An empty
// `dir_in` stands for the data folder.
Status ScanConversationsInDirectory(const config::ConfigProvider& config, const fs::path& dir_in,
                                    const std::string& project_id, std::vector<ConversationInfo>& out) {
  fs::path dir = dir_in;
  if (dir.empty()) {
    auto data = config.GetUserDataFilePath("");
    if (!data) return Fail(Wrap(data.error(), "failed to get data path"));
    dir = *data;
  }
  std::error_code ec;
  // A folder that is not there adds nothing and is no error.
  if (!fs::exists(dir, ec)) return Ok();
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    names.push_back(it->path().filename().string());
  }
  if (ec) return Fail(Wrap(Error(ec.message(), ErrorKind::kIO), "failed to read directory"));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string id = ConversationIDFromFileName(name);
    const fs::path file = dir / name;
    if (id.empty() || IsProgramFile(config, file)) continue;
    struct stat st;
    // A file may vanish between the listing and this call, so a failed stat costs only that entry.
    if (::stat(file.c_str(), &st) != 0) {
      TLOG("Warning: failed to stat file {}: {}", file.string(), ErrnoWords(errno));
      continue;
    }
    // The cast comes before the multiplication so that the product is 64 bits wide: 2 s and 5 ns
    // give 2,000,000,005.
    const int64_t nanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    out.push_back(ConversationInfo{std::move(id), project_id, FromUnixNanos(nanos).Local()});
  }
  return Ok();
}

}  // namespace

// A failure in the data folder fails the call, because nothing useful would be left; trouble below
// "projects" only lowers `complete` and keeps what was found.
Result<std::vector<ConversationInfo>> ListConversationFiles(const config::ConfigProvider& config, bool* complete) {
  if (complete != nullptr) *complete = true;
  std::vector<ConversationInfo> out;
  if (auto s = ScanConversationsInDirectory(config, {}, "", out); !s) {
    return Fail(Wrap(s.error(), "failed to scan root conversations"));
  }
  auto projects = config.GetUserDataFilePath("projects");
  std::error_code ec;
  if (projects && fs::is_directory(*projects, ec)) {
    std::vector<std::string> names;
    fs::directory_iterator it(*projects, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_directory(type_ec)) names.push_back(it->path().filename().string());
    }
    // The names read before the error are still scanned, so the result is partial rather than
    // empty.
    if (ec && complete != nullptr) *complete = false;
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      fs::path dir = *projects / name / "conversations";
      if (!fs::exists(dir, ec)) continue;
      if (auto s = ScanConversationsInDirectory(config, dir, name, out); !s) {
        TLOG("Warning: failed to scan conversations in project {}: {}", name, s.error());
        if (complete != nullptr) *complete = false;
      }
    }
  }
  return out;
}

std::string ConversationIDFromFileName(const std::string& name) {
  constexpr std::string_view kExt = ".yaml";
  // The size test comes first because the subtraction is unsigned and would wrap for names shorter
  // than the extension. The match is case-sensitive: "a.yaml" gives "a", "a.YAML" gives nothing.
  if (name.size() <= kExt.size() || name.compare(name.size() - kExt.size(), kExt.size(), kExt) != 0) return {};
  std::string id = name.substr(0, name.size() - kExt.size());
  if (id.empty() || id.front() == '.') return {};
  return id;
}

bool IsProgramFile(const config::ConfigProvider& config, const fs::path& file) {
  std::error_code ec;
  for (auto path : {config.GetMRUFilePath(), config.GetUserConfigFilePath()}) {
    // Compares the files themselves, not the path text, so a link or another spelling of the path
    // still matches. An error, such as a program file that does not exist yet, counts as no match.
    if (path && fs::equivalent(*path, file, ec)) return true;
  }
  return false;
}

std::string MessageText(const convo::Message& message) {
  std::string text;
  // Records that a piece was taken, which `text.empty()` cannot show: an empty tool result
  // followed by the text "ok" gives " ok".
  bool any = false;
  for (const auto& block : message.content.content) {
    if (const auto* t = std::get_if<aiclient::TextContent>(&block)) {
      if (t->text.empty()) continue;
      if (any) text += ' ';
      text += t->text;
      any = true;
    } else if (const auto* u = std::get_if<aiclient::ToolUseContent>(&block)) {
      if (any) text += ' ';
      // Only the tool's name becomes searchable, not its input.
      text += fmt::format("[Tool: {}]", u->name);
      any = true;
    } else if (const auto* r = std::get_if<aiclient::ToolResultContent>(&block)) {
      // Kept also when empty: it still takes its place in the text.
      if (any) text += ' ';
      text += r->content;
      any = true;
    }
  }
  return text;
}

std::vector<Document> ConversationDocuments(const Conversation& c) {
  std::vector<Document> docs;
  if (!c.title.empty()) {
    Json meta = Metadata(c, "title");
    // The time of indexing, not of the conversation, so it changes with each new indexing.
    meta["timestamp"] = Now().unix_seconds;
    docs.push_back(Document{.id = fmt::format("conv_{}_title", c.id), .content = c.title, .metadata = std::move(meta)});
  }
  for (std::size_t j = 0; j < c.message_history.size(); ++j) {
    const convo::Message& m = c.message_history[j];
    std::string text = MessageText(m);
    // A skipped message still uses up its index: with the second of three messages empty, the ids
    // end in msg_0 and msg_2. Ids therefore keep pointing at the place in the history.
    if (text.empty()) continue;
    Json meta = Metadata(c, "message");
    meta["role"] = m.role;
    meta["message_index"] = static_cast<int64_t>(j);
    meta["timestamp"] = Now().unix_seconds;
    if (!m.model.empty()) meta["model"] = m.model;
    docs.push_back(Document{.id = fmt::format("conv_{}_msg_{}", c.id, j), .content = std::move(text),
                            .metadata = std::move(meta)});
  }
  return docs;
}

Status ConversationIndexer::IndexConversation(const Context& ctx, const Conversation* conversation) {
  if (!conversation) return Fail("conversation is nil");
  auto docs = ConversationDocuments(*conversation);
  // With nothing to write the engine is not called, so documents from an earlier indexing stay.
  if (docs.empty()) return Ok();
  return engine_->BatchIndex(ctx, docs);
}

Status ConversationIndexer::IndexConversationByID(const Context& ctx, const std::string& conversation_id,
                                                  const std::string& project_id) {
  auto c = loadConversationByID(conversation_id, project_id);
  if (!c) return Fail(Wrap(c.error(), fmt::format("failed to load conversation {}", conversation_id)));
  return IndexConversation(ctx, &*c);
}

Status ConversationIndexer::RemoveConversation(const Context& ctx, const std::string& conversation_id) {
  return engine_->DeleteByFilter(ctx, Filter{.conversation_id = conversation_id});
}

// Deletes first because indexing only overwrites the ids it writes: a history cut from five
// messages to three would otherwise leave msg_3 and msg_4 behind. If the delete fails, nothing is
// written.
Status ConversationIndexer::ReindexConversation(const Context& ctx, const Conversation& conversation) {
  if (auto s = engine_->DeleteByFilter(ctx, Filter{.conversation_id = conversation.id}); !s) {
    return Fail(Wrap(s.error(), "failed to remove old index"));
  }
  return IndexConversation(ctx, &conversation);
}

Result<Conversation> ConversationIndexer::loadConversationByID(const std::string& conversation_id,
                                                               const std::string& project_id) const {
  // The ids become path components; anything else would reach another file.
  if (auto s = CheckPathComponent("conversation id", conversation_id); !s) return Fail(s.error());
  // An empty project id is valid here and selects the data folder, so it skips the check.
  if (!project_id.empty()) {
    if (auto s = CheckPathComponent("project id", project_id); !s) return Fail(s.error());
  }
  auto path = project_id.empty() ? config_.GetUserDataFilePath(conversation_id + ".yaml")
                                 : config_.GetConversationPath(conversation_id, project_id);
  if (!path) return Fail(Wrap(path.error(), "failed to get conversation path"));
  return loadConversationFromFile(*path, conversation_id, project_id);
}

Result<Conversation> ConversationIndexer::loadConversationFromFile(const fs::path& path,
                                                                   const std::string& conversation_id,
                                                                   const std::string& project_id) {
  auto text = ReadFile(path);
  if (!text) return Fail(Wrap(text.error(), "failed to read file"));
  auto c = convo::DecodeConversationYAML(*text);
  if (!c) return Fail(Wrap(c.error(), "failed to unmarshal conversation"));
  // Ids stored in the file win; the caller's values only fill gaps. The resulting id can thus
  // differ from the file name.
  if (c->id.empty()) c->id = conversation_id;
  if (!project_id.empty() && c->project_id.empty()) c->project_id = project_id;
  // An id read back from a file names documents and, on reindex, files.
  if (auto s = CheckPathComponent("conversation id", c->id); !s) {
    return Fail(Wrap(s.error(), "failed to unmarshal conversation"));
  }
  return c;
}

// Failures of single files are printed and do not reach the caller; an error return means the
// folder could not be listed or the context ended.
Status ConversationIndexer::indexConversationsInDirectory(const Context& ctx, const fs::path& dir,
                                                          const std::string& project_id) {
  auto entries = List(dir);
  if (!entries) return Fail(Wrap(entries.error(), "failed to read directory"));
  for (const Entry& e : *entries) {
    // Checked before each file, so a cancelled run stops between files and keeps what it has
    // already indexed.
    if (auto s = ctx.Err(); !s) return s;
    if (e.is_dir) continue;
    std::string id = ConversationIDFromFileName(e.name);
    if (id.empty() || IsProgramFile(config_, dir / e.name)) continue;
    auto c = loadConversationFromFile(dir / e.name, id, project_id);
    if (!c) {
      std::fputs(fmt::format("Warning: failed to load conversation {}: {}\n", id, c.error().message()).c_str(), stdout);
      continue;
    }
    if (auto s = IndexConversation(ctx, &*c); !s) {
      std::fputs(fmt::format("Warning: failed to index conversation {}: {}\n", id, s.error().message()).c_str(), stdout);
    }
  }
  return Ok();
}

Status ConversationIndexer::IndexAllConversations(const Context& ctx) {
  auto data = config_.GetUserDataFilePath("");
  if (!data) return Fail(Wrap(data.error(), "failed to get data path"));
  // Takes only files directly in the data folder; "projects" is a directory and is passed over
  // here, so no conversation is indexed twice.
  if (auto s = indexConversationsInDirectory(ctx, *data, ""); !s) {
    return Fail(Wrap(s.error(), "failed to index root conversations"));
  }
  auto projects = config_.GetUserDataFilePath("projects");
  if (!projects) return Fail(Wrap(projects.error(), "failed to get projects path"));
  std::error_code ec;
  if (!fs::exists(*projects, ec)) return Ok();
  auto entries = List(*projects);
  if (!entries) return Fail(Wrap(entries.error(), "failed to read projects directory"));
  for (const Entry& e : *entries) {
    if (!e.is_dir) continue;
    fs::path dir = *projects / e.name / "conversations";
    // A project without conversations is normal; without this test the listing would fail and end
    // the run for the projects after it.
    if (!fs::exists(dir, ec)) continue;
    if (auto s = indexConversationsInDirectory(ctx, dir, e.name); !s) {
      return Fail(Wrap(s.error(), fmt::format("failed to index conversations in project {}", e.name)));
    }
  }
  return Ok();
}

}  // namespace tolvar::search
