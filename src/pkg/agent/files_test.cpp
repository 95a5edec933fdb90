/*
 * Checks how agent files get their content type and how the container adds, lists, reads and
 * removes them on a real directory tree. The store tests create an agent, write source files under
 * root_/in, copy them in through the container and compare both results and exact error messages.
 * One test walks the normal life of a file; the other feeds in sources and names that must be
 * refused and proves that the tree stays as it was.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/agent/container.h"
#include "pkg/agent/test_support.h"
#include "pkg/utils/fs.h"

namespace tolvar::agent {
namespace {

namespace fs = std::filesystem;

TEST(AgentFiles, MediaTypeGuesses) {
  // Matching ignores case and looks only at the last extension, so "a.tar.gz" is judged by ".gz"
  // and gets the fallback type. A name that is nothing but an extension, like ".md", still counts.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.txt", "text/plain"},         {"Notes.MD", "text/markdown"},         {"x.markdown", "text/markdown"},
      {"d.JSON", "application/json"},  {"c.yaml", "application/yaml"},        {"c.Yml", "application/yaml"},
      {"p.html", "text/html"},         {"p.htm", "text/html"},                {"main.go", "text/x-go"},
      {"a.tar.gz", "application/octet-stream"}, {"README", "application/octet-stream"},
      {"dot.", "application/octet-stream"},     {".md", "text/markdown"},
      {"dir.md/file", "application/octet-stream"},  // the extension ends at a separator
      {"", "application/octet-stream"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(GuessContentType(name), want) << name;
}

TEST_F(AgentStoreTest, FilesCopyListReadRemove) {
  Agent a = MustCreate("Filer");
  fs::create_directories(root_ / "in/sub");
  std::ofstream(root_ / "in/Notes.MD") << "# notes";
  // The length is given because the data starts with a zero byte; built from the bare literal, the
  // string would be empty.
  std::ofstream(root_ / "in/data.bin") << std::string("\0\1\2", 3);
  EXPECT_EQ(container_->GetAgentFilesDir(a.id), Dir(a.id) / "files");

  // An empty name argument means the stored file takes the source's own file name.
  auto f = container_->AddAgentFile(a.id, (root_ / "in/Notes.MD").string(), "");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->name, "Notes.MD");
  EXPECT_EQ(f->path, (Dir(a.id) / "files/Notes.MD").string());
  EXPECT_EQ(f->content_type, "text/markdown");
  EXPECT_EQ(f->size, 7);
  EXPECT_EQ(ToJson(*f), (Json{{"name", "Notes.MD"}, {"path", f->path}, {"content_type", "text/markdown"}, {"size", 7}}));
  ASSERT_TRUE(container_->AddAgentFile(a.id, (root_ / "in/data.bin").string(), "blob").has_value());

  // A second file under the same name replaces the first.
  std::ofstream(root_ / "in/other.txt") << "replaced";
  f = container_->AddAgentFile(a.id, (root_ / "in/other.txt").string(), "Notes.MD");
  ASSERT_TRUE(f.has_value());
  // "replaced" has 8 bytes where "# notes" had 7, so the size shows that the new content is the
  // one reported.
  EXPECT_EQ(f->size, 8);
  EXPECT_EQ(container_->GetAgentFile(a.id, "Notes.MD").value(), "replaced");
  EXPECT_EQ(container_->GetAgentFile(a.id, "blob").value(), std::string("\0\1\2", 3));
  // Copying a stored file onto itself keeps its bytes.
  ASSERT_TRUE(container_->AddAgentFile(a.id, f->path, "").has_value());
  EXPECT_EQ(container_->GetAgentFile(a.id, "Notes.MD").value(), "replaced");

  fs::create_directories(Dir(a.id) / "files/folder");
  auto list = container_->ListAgentFiles(a.id);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  // Two, because the second Notes.MD replaced the first and the new folder is skipped.
  ASSERT_EQ(list->size(), 2u) << "folders are not files";
  // Upper-case "N" sorts before lower-case "b" in byte order, so Notes.MD is expected first.
  EXPECT_EQ((*list)[0].name, "Notes.MD");
  EXPECT_EQ((*list)[0].size, 8);
  EXPECT_EQ((*list)[1].name, "blob");
  EXPECT_EQ((*list)[1].content_type, "application/octet-stream");

  ASSERT_TRUE(container_->RemoveAgentFile(a.id, "blob").has_value());
  EXPECT_EQ(container_->RemoveAgentFile(a.id, "blob").error().message(), "file not found: blob");
  EXPECT_EQ(container_->GetAgentFile(a.id, "blob").error().message(), "file not found: blob");
  EXPECT_EQ(container_->ListAgentFiles(a.id)->size(), 1u);
  EXPECT_EQ(container_->ListAgentFiles("nobody").error().message(), "failed to find agent: agent not found: nobody");

  // A missing files directory is an error for the listing, not an empty list.
  fs::remove_all(Dir(a.id) / "files");
  EXPECT_TRUE(container_->ListAgentFiles(a.id).error().message().starts_with("failed to read agent files directory: "));
}

TEST_F(AgentStoreTest, FileSourcesAndNamesThatAreRefused) {
  Agent a = MustCreate("Guarded");
  fs::create_directories(root_ / "in/sub");
  std::ofstream(root_ / "in/ok.txt") << "ok";
  std::ofstream(root_ / "secret.txt") << "secret";
  const std::string src = (root_ / "in/ok.txt").string();
  // Taken after the source files are written, so the comparison at the end sees only what the
  // container calls changed.
  auto before = Tree();

  EXPECT_EQ(container_->AddAgentFile(a.id, (root_ / "in/sub").string(), "").error().message(),
            "source path is a directory, not a file");
  EXPECT_TRUE(container_->AddAgentFile(a.id, (root_ / "in/missing").string(), "")
                  .error().message().starts_with("failed to access source file: "));
  // Parent steps with either kind of slash, a plain separator and the two dot names; each must
  // fail for adding, reading and removing alike.
  for (std::string name : {"../../../secret.txt", "..\\..\\x", "a/b", "..", "."}) {
    auto r = container_->AddAgentFile(a.id, src, name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(r.error().message().starts_with("failed to copy file: ")) << r.error().message();
    EXPECT_EQ(container_->GetAgentFile(a.id, name).error().message(), "file not found: " + name);
    EXPECT_EQ(container_->RemoveAgentFile(a.id, name).error().message(), "file not found: " + name);
  }
  // An empty name has no source to fall back on when reading, so it is simply not found.
  EXPECT_EQ(container_->GetAgentFile(a.id, "").error().message(), "file not found: ");
  EXPECT_EQ(Tree(), before);
}

}  // namespace
}  // namespace tolvar::agent
