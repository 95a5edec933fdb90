/*
 * Checks the context store against real files: loading and saving the YAML record, folder
 * operations, instruction and memory files, token estimates with previews, and conversion from
 * JSON. Tests that touch the disk build their own TempDir and work on paths inside it, so they
 * don't see each other's files. After a change they often load the record again, because the
 * returned value alone would not show what was stored. Many error messages are compared word for
 * word, so rewording one in the store breaks a test here.
 */
#include "pkg/context/context.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/utils/fs.h"

namespace tolvar::context {
namespace {

namespace fs = std::filesystem;

// Owns one scratch folder for the length of a test: the constructor creates it empty and the
// destructor deletes it with everything inside.
class TempDir {
 public:
  TempDir() {
    static int n = 0;
    // The process id keeps test runs going on at the same time apart, and the counter keeps
    // several folders within one process apart.
    root_ = fs::temp_directory_path() / ("context-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    // A folder left over from an earlier process with the same id would otherwise leak its files
    // into this test.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~TempDir() { fs::remove_all(root_); }
  // Gives a string, since the store's functions take their paths as text. Keep rel relative:
  // joining an absolute path would replace root_ instead of extending it.
  std::string operator/(const std::string& rel) const { return (root_ / rel).string(); }
  void Write(const std::string& rel, const std::string& content) const {
    fs::create_directories((root_ / rel).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // content is on disk when Write returns. Binary mode keeps line ends as given.
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }
  std::string path() const { return root_.string(); }

 private:
  fs::path root_;
};

// An unreadable file gives the text "<missing>", so a comparison fails with a visible value
// instead of dereferencing an empty result.
std::string Slurp(const std::string& p) { return ReadFile(p).value_or("<missing>"); }

TEST(ContextYaml, InclusionModeReadsBack) {
  TempDir t;
  t.Write("ctx/context.yaml",
          "folders:\n"
          "  - path: a\n    inclusion_mode: always_include\n"
          "  - path: b\n    inclusion_mode: do_not_include\n"
          "  - path: c\n    inclusion_mode: load_as_required\n"
          "  - path: d\n    inclusion_mode: unknown\n"
          "  - path: e\n    inclusion_mode: 0\n"
          "  - path: f\n"
          "  - path: g\n    inclusion_mode:\n"
          "  - path: h\n    inclusion_mode: ~\n"
          "  - path: i\n    inclusion_mode: Always_Include\n"
          "    pattern_settings:\n      include_patterns: [\"./src\", '*.go']\n"
          "    estimated_tokens: 12\n    is_hidden: true\n    last_token_update: 1700000000\n    extra: ignored\n");
  auto c = LoadContext(t / "ctx");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  std::vector<int> modes;
  for (const auto& f : c->folders) modes.push_back(f.inclusion_mode);
  // Only absent, empty and null modes (f, g, h) fall back to 0 like always_include. Text that
  // matches no known name becomes 1, load_as_required: "unknown", the digit "0", and
  // "Always_Include", because the comparison is case-sensitive.
  EXPECT_EQ(modes, (std::vector<int>{0, 2, 1, 1, 1, 0, 0, 0, 1}));
  const auto& last = c->folders.back();
  EXPECT_EQ(last.pattern_settings.include_patterns, (std::vector<std::string>{"./src", "*.go"}));
  EXPECT_EQ(last.estimated_tokens, 12);
  EXPECT_TRUE(last.is_hidden);
  EXPECT_EQ(last.last_token_update, 1700000000);
  // The path comes from the argument to LoadContext, as the YAML text holds none.
  EXPECT_EQ(c->path, t / "ctx");
}

TEST(ContextYaml, BadFilesFailToLoad) {
  TempDir t;
  // Three ways to fail after a successful read: a list where a mode must be a scalar, broken YAML
  // syntax, and text where an integer is needed. All three must carry the parse prefix.
  t.Write("a/context.yaml", "folders:\n  - path: x\n    inclusion_mode: [1]\n");
  t.Write("b/context.yaml", "folders: [unclosed\n");
  t.Write("c/context.yaml", "folders:\n  - path: x\n    estimated_tokens: many\n");
  for (const char* name : {"a", "b", "c"}) {
    auto c = LoadContext(t / name);
    ASSERT_FALSE(c.has_value()) << name;
    EXPECT_TRUE(c.error().message().starts_with("failed to parse context file: ")) << c.error().message();
  }
  // A directory in the place of the file exists but can't be read as one, so it must give a read
  // error and not count as a missing record.
  fs::create_directories(t / "d/context.yaml");
  auto d = LoadContext(t / "d");
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().message().starts_with("failed to read context file: ")) << d.error().message();
}

TEST(ContextStore, NewLoadAndSaveRoundTrip) {
  TempDir t;
  auto missing = LoadContext(t / "none");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->folders.empty());
  // Loading a context that isn't there gives an empty record and must not create its folder as a
  // side effect.
  EXPECT_FALSE(fs::exists(t / "none"));

  auto c = NewContext(t / "p/context");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_TRUE(fs::is_directory(t / "p/context/memories"));
  EXPECT_TRUE(fs::is_directory(t / "p/context/instructions"));
  // Mode 0644 exactly: the owner writes, everybody reads.
  EXPECT_EQ(fs::status(t / "p/context/context.yaml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto empty = LoadContext(t / "p/context");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->folders.empty());

  // The path holds ": " and " #", which plain YAML would take for a mapping and a comment, so it
  // survives only if the writer quotes it. Mode 5 has no name: it is saved as "unknown" and comes
  // back as 1.
  c->folders.push_back({"/odd: path #1", 5, {{"./a"}, {"b/", "!c"}}, 42, true, 7});
  c->folders.push_back({"plain", kDoNotInclude, {}, 0, false, 0});
  ASSERT_TRUE(c->Save().has_value());
  std::string text = Slurp(t / "p/context/context.yaml");
  EXPECT_NE(text.find("inclusion_mode: unknown"), std::string::npos) << text;
  EXPECT_EQ(text.find("context"), std::string::npos) << "the record's own path is not stored";
  auto back = LoadContext(t / "p/context");
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->folders.size(), 2u);
  EXPECT_EQ(ToJson(back->folders[0]),
            (Json{{"path", "/odd: path #1"},
                  {"inclusion_mode", 1},
                  {"pattern_settings", {{"include_patterns", {"./a"}}, {"exclude_patterns", {"b/", "!c"}}}},
                  {"estimated_tokens", 42},
                  {"is_hidden", true},
                  {"last_token_update", 7}}));
  EXPECT_EQ(ToJson(back->folders[1])["pattern_settings"], Json::object());
}

TEST(ContextStore, FolderOperations) {
  TempDir t;
  fs::create_directories(t / "src");
  t.Write("file.txt", "x");
  auto c = NewContext(t / "ctx");
  ASSERT_TRUE(c.has_value());

  ASSERT_TRUE(c->AddFolder(t / "src", kLoadAsRequired, {{"*.go"}, {}}).has_value());
  // Folders are matched by their exact path text, so the same text is refused even with another
  // mode, and the first entry stays as it was.
  EXPECT_EQ(c->AddFolder(t / "src", kAlwaysInclude, {}).error().message(),
            "folder " + (t / "src") + " already exists in context");
  ASSERT_TRUE(c->AddFolder(t / "src/", kAlwaysInclude, {}).has_value()) << "another text is another folder";
  EXPECT_EQ(c->AddFolder(t / "nope", 0, {}).error().message(), "folder does not exist: " + (t / "nope"));
  EXPECT_EQ(c->AddFolder(t / "file.txt", 0, {}).error().message(), (t / "file.txt") + " is not a directory");

  auto stored = LoadContext(t / "ctx");
  ASSERT_EQ(stored->folders.size(), 2u);
  EXPECT_EQ(stored->folders[0].inclusion_mode, kLoadAsRequired);

  ASSERT_TRUE(c->ToggleFolderVisibility(0).value());
  stored = LoadContext(t / "ctx");
  stored->folders[0].estimated_tokens = 99;  // a change on disk the record does not know of
  ASSERT_TRUE(stored->Save().has_value());
  // The record in c still holds the old estimate. Finding 99 below shows that the update starts
  // from the state on disk and replaces only mode and patterns, keeping the hidden flag and the
  // estimate.
  ASSERT_TRUE(c->UpdateFolderSettings(t / "src", kDoNotInclude, {}).has_value());
  stored = LoadContext(t / "ctx");
  EXPECT_EQ(stored->folders[0].inclusion_mode, kDoNotInclude);
  EXPECT_TRUE(stored->folders[0].pattern_settings.include_patterns.empty());
  EXPECT_TRUE(stored->folders[0].is_hidden);
  EXPECT_EQ(stored->folders[0].estimated_tokens, 99);
  EXPECT_EQ(c->UpdateFolderSettings("other", 0, {}).error().message(), "folder other not found in context");

  // Two folders are stored, so 0 and 1 are valid, and -1 and 2 are the nearest values outside.
  for (int bad : {-1, 2}) {
    EXPECT_EQ(c->RefreshFolderTokens(bad).error().message(), "invalid folder index");
    EXPECT_EQ(c->ToggleFolderVisibility(bad).error().message(), "invalid folder index");
  }
  t.Write("src/a.txt", "Hello, world.");
  // Index 1 is the "src/" entry with kAlwaysInclude, so the file's content is counted. As a
  // listing the single file would cost 10, and the kDoNotInclude entry at index 0 would cost 0.
  auto est = c->RefreshFolderTokens(1);
  ASSERT_TRUE(est.has_value()) << est.error().message();
  EXPECT_EQ(*est, 6);
  stored = LoadContext(t / "ctx");
  EXPECT_EQ(stored->folders[1].estimated_tokens, 6);
  EXPECT_GT(stored->folders[1].last_token_update, 1700000000);

  // Removes only the entry with this exact text; "src/" names the same directory but stays.
  ASSERT_TRUE(c->RemoveFolder(t / "src").has_value());
  EXPECT_EQ(c->RemoveFolder(t / "src").error().message(), "folder " + (t / "src") + " not found in context");
  stored = LoadContext(t / "ctx");
  ASSERT_EQ(stored->folders.size(), 1u);
  EXPECT_EQ(stored->folders[0].path, t / "src/");
}

TEST(ContextStore, FailedSaveKeepsTheNewValue) {
  TempDir t;
  fs::create_directories(t / "src");
  auto c = NewContext(t / "ctx");
  ASSERT_TRUE(c->AddFolder(t / "src", kAlwaysInclude, {}).has_value());
  // Returning false at the "rename" stage makes the save fail after the earlier stages were let
  // through.
  testing::SetAtomicWriteHook([](std::string_view stage) { return stage != "rename"; });
  auto toggled = c->ToggleFolderVisibility(0);
  // Reset before the assertions, because a failing ASSERT leaves the test at once and the hook
  // would stay set for later tests.
  testing::SetAtomicWriteHook(nullptr);
  ASSERT_FALSE(toggled.has_value());
  EXPECT_TRUE(toggled.error().message().starts_with("error saving context: "));
  // The error carries the new flag as its payload, so a caller can still show the toggled state
  // although the file keeps the old one.
  ASSERT_NE(toggled.error().Payload<bool>(), nullptr);
  EXPECT_TRUE(*toggled.error().Payload<bool>());
  EXPECT_FALSE(LoadContext(t / "ctx")->folders[0].is_hidden);
}

TEST(ContextStore, ConcurrentFolderAddsAllLand) {
  TempDir t;
  auto c = NewContext(t / "ctx");
  ASSERT_TRUE(c.has_value());
  for (int i = 0; i < 8; ++i) fs::create_directories(t / ("d" + std::to_string(i)));
  {
    // Closing this scope joins the threads, so the count below is read after every add has
    // finished.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        auto mine = LoadContext(t / "ctx");  // each caller loads its own copy, as the page's calls do
        // The copies may all have been loaded while the record was still empty. If AddFolder
        // simply wrote its own copy back, later saves would drop folders added by other threads.
        EXPECT_TRUE(mine->AddFolder(t / ("d" + std::to_string(i)), 0, {}).has_value());
      });
    }
  }
  EXPECT_EQ(LoadContext(t / "ctx")->folders.size(), 8u);
}

TEST(ContextItems, InstructionsAndMemories) {
  TempDir t;
  // Nothing exists on disk yet: listing must give an empty result, and the first add has to create
  // the folders it needs.
  Context c{t / "ctx", {}};
  auto none = c.ListInstructions();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  auto id = c.AddInstruction("Be brief.\n");
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(std::regex_match(*id, std::regex("ins-[0-9A-Za-z]{8}"))) << *id;
  EXPECT_EQ(Slurp(t / ("ctx/instructions/" + *id + ".md")), "Be brief.\n");
  auto mem = c.AddMemory("likes tea");
  ASSERT_TRUE(mem.has_value());
  EXPECT_TRUE(std::regex_match(*mem, std::regex("mem-[0-9A-Za-z]{8}"))) << *mem;

  // Empty content is a valid update and must not be taken for a deletion.
  ASSERT_TRUE(c.UpdateInstruction(*id, "").has_value());
  EXPECT_EQ(c.GetInstruction(*id)->content, "");
  EXPECT_EQ(c.UpdateInstruction("ins-none", "x").error().message(), "instruction not found: ins-none");
  // An update of an unknown id must fail without creating the file.
  EXPECT_FALSE(fs::exists(t / "ctx/instructions/ins-none.md"));
  EXPECT_EQ(c.GetMemory("mem-none").error().message(), "memory not found: mem-none");
  EXPECT_EQ(c.DeleteMemory("mem-none").error().message(), "memory not found: mem-none");

  // Other files in the folder: the suffix must be exactly ".md".
  t.Write("ctx/instructions/hand-made.md", "by hand");
  t.Write("ctx/instructions/notes.txt", "no");
  t.Write("ctx/instructions/UPPER.MD", "no");
  fs::create_directories(t / "ctx/instructions/sub.md");
  // The link has the right suffix but no target, so reading it fails. The listing prints one line
  // for it and goes on, while sub.md, notes.txt and UPPER.MD are passed over silently.
  fs::create_symlink(t / "nowhere", t / "ctx/instructions/broken.md");
  ::testing::internal::CaptureStdout();
  auto list = c.ListInstructions();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "hand-made");
  EXPECT_EQ((*list)[0].content, "by hand");
  EXPECT_EQ((*list)[1].id, *id);
  EXPECT_EQ(out, "Error reading instruction broken: instruction not found: broken\n");

  ASSERT_TRUE(c.DeleteInstruction(*id).has_value());
  EXPECT_FALSE(c.GetInstruction(*id).has_value());
}

TEST(ContextItems, IdsLeavingTheFolderAreNotFound) {
  TempDir t;
  Context c{t / "ctx/inner", {}};
  t.Write("ctx/secret.md", "keep");
  // The memories folder must exist, since the system resolves "../.." through it. From there
  // "../../secret" plus ".md" leads to ctx/secret.md, the file that has to survive.
  t.Write("ctx/inner/memories/x.md", "x");
  for (std::string id : {"../../secret", "..\\secret", "a/b", "..", ".", ""}) {
    EXPECT_EQ(c.GetMemory(id).error().message(), "memory not found: " + id);
    EXPECT_EQ(c.UpdateMemory(id, "gone").error().message(), "memory not found: " + id);
    EXPECT_EQ(c.DeleteInstruction(id).error().message(), "instruction not found: " + id);
  }
  EXPECT_EQ(Slurp(t / "ctx/secret.md"), "keep");
}

TEST(ContextItems, ConcurrentMemoryAddsLoseNothing) {
  TempDir t;
  Context c{t / "ctx", {}};
  constexpr int kThreads = 8, kEach = 40;
  // Each thread appends only to its own inner vector, and the outer one never changes size, so no
  // lock is needed.
  std::vector<std::vector<std::string>> ids(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int j = 0; j < kEach; ++j) {
          auto id = c.AddMemory(std::to_string(i) + ":" + std::to_string(j));
          ASSERT_TRUE(id.has_value()) << id.error().message();
          ids[i].push_back(*id);
        }
      });
    }
  }
  std::set<std::string> contents;
  auto list = c.ListMemories();
  ASSERT_TRUE(list.has_value());
  for (const auto& m : *list) contents.insert(m.content);
  EXPECT_EQ(list->size(), static_cast<std::size_t>(kThreads * kEach));
  // Each text is unique, such as "3:7", so 320 distinct contents mean that no add overwrote
  // another. The loop below then checks that each id leads to its own text.
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(kThreads * kEach));
  for (int i = 0; i < kThreads; ++i) {
    for (int j = 0; j < kEach; ++j) EXPECT_EQ(c.GetMemory(ids[i][j])->content, std::to_string(i) + ":" + std::to_string(j));
  }
}

TEST(FolderEstimates, PreviewAndEstimate) {
  TempDir t;
  for (int i = 0; i < 25; ++i) t.Write("listed/f" + std::to_string(i) + ".txt", "x");
  auto listed = GetFolderPreview(t / "listed", kLoadAsRequired, {});
  ASSERT_TRUE(listed.has_value());
  // 25 listed files at 10 tokens each give 250, whatever their size; counting the one-byte
  // contents gives 25.
  EXPECT_EQ(listed->estimated_tokens, 250);
  EXPECT_EQ(EstimateFolderTokens(t / "listed", kLoadAsRequired, {}).value(), 250);
  EXPECT_EQ(EstimateFolderTokens(t / "listed", kAlwaysInclude, {}).value(), 25);
  // kDoNotInclude returns 0 before the path is looked at, so even a missing folder is no error
  // here.
  EXPECT_EQ(EstimateFolderTokens(t / "nope", kDoNotInclude, {}).value(), 0);
  EXPECT_TRUE(EstimateFolderTokens(t / "nope", kAlwaysInclude, {}).error().message().starts_with("error analyzing folder: "));
  EXPECT_TRUE(EstimateFolderTokens(t / "nope", kLoadAsRequired, {}).error().message().starts_with(
      "error collecting folder listing: "));

  // Groups: two folder levels, "." for top-level files; the ten largest.
  t.Write("tree/top.txt", std::string(5, 'a'));
  t.Write("tree/a/b/c/deep.txt", std::string(1000, 'a'));
  t.Write("tree/a/b/near.txt", std::string(1000, 'a'));
  t.Write("tree/one/x.txt", std::string(3000, 'a'));
  // Sizes run from 100 to 109 bytes, 1045 together, so no two of these groups tie.
  for (int i = 0; i < 10; ++i) t.Write("tree/g" + std::to_string(i) + "/f.txt", std::string(100 + static_cast<std::size_t>(i), 'a'));
  auto p = GetFolderPreview(t / "tree", kAlwaysInclude, {});
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->top_items.size(), 10u);
  // The total is summed before the list is cut, so it includes groups that don't make the top ten.
  EXPECT_EQ(p->total_size, 5 + 2000 + 3000 + 1045);
  EXPECT_EQ(ToJson(*p)["top_items"][0], (Json{{"path", "one"}, {"is_dir", true}, {"size", 3000}, {"file_count", 1}}));
  EXPECT_EQ(ToJson(*p)["top_items"][1], (Json{{"path", "a/b"}, {"is_dir", true}, {"size", 2000}, {"file_count", 2}}));
  // The ten places go to "one", "a/b" and g9 down to g2, which leaves g2 at index 9.
  EXPECT_EQ(p->top_items[9].path, "g2");  // "." (5 bytes), g0 and g1 are the smallest of the twelve
  auto lazy = GetFolderPreview(t / "tree", kLoadAsRequired, {{}, {"g*/"}});
  ASSERT_TRUE(lazy.has_value());
  // The pattern drops the ten g folders, leaving top.txt, deep.txt, near.txt and x.txt: four files
  // at 10 tokens.
  EXPECT_EQ(lazy->estimated_tokens, 40);

  auto skipped = GetFolderPreview(t / "tree", kDoNotInclude, {});
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(DumpJson(ToJson(*skipped)), R"({"total_size":0,"estimated_tokens":0,"top_items":[]})");
  // The directory check comes before the mode check, so a plain file is refused even when nothing
  // would be scanned.
  EXPECT_EQ(GetFolderPreview(t / "tree/top.txt", kDoNotInclude, {}).error().message(), (t / "tree/top.txt") + " is not a directory");
}

TEST(ContextJson, FromThePage) {
  auto f = ContextFolderFromJson(Json::parse(
      R"({"path":"/x","inclusion_mode":5,"pattern_settings":{"include_patterns":["a"]},"estimated_tokens":3,"is_hidden":true,"last_token_update":9})"));
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // JSON keeps mode 5 as a number, unlike YAML, and an empty exclude list is left out instead of
  // written as [].
  EXPECT_EQ(ToJson(*f), Json::parse(
      R"({"path":"/x","inclusion_mode":5,"pattern_settings":{"include_patterns":["a"]},"estimated_tokens":3,"is_hidden":true,"last_token_update":9})"));
  auto pc = ProjectContextFromJson(Json::parse(R"({"folders":null})"));
  ASSERT_TRUE(pc.has_value());
  EXPECT_TRUE(pc->folders.empty());
  EXPECT_FALSE(ContextFolderFromJson(Json::parse(R"({"path":3})")).has_value());
  EXPECT_FALSE(PatternSettingsFromJson(Json::parse(R"({"include_patterns":[1]})")).has_value());
}

}  // namespace
}  // namespace tolvar::context
