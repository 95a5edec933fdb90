/*
 * Checks which folders the path rules pick and how the settings record travels between file, cache
 * and JSON. The folder tests give ProductionConfig an environment built from a map, then look both
 * at the returned paths and at the folders left on disk. The settings tests point the process-wide
 * provider at a fresh temporary folder and reset the cache before each test, since both would
 * otherwise carry over from the test before. Files are mostly written and read back directly, so
 * that what lies on disk is judged apart from what the cache holds.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/config/config_provider.h"
#include "pkg/config/production_config.h"
#include "pkg/config/settings_cache.h"
#include "pkg/config/settings_source.h"
#include "pkg/config/user_settings.h"
#include "pkg/utils/fs.h"

namespace tolvar::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Stands in for the process environment, so the real one is not consulted through this lookup. The
// map is moved into the returned function, which can therefore outlive this call. A name missing
// from the map gives nullopt, while a name mapped to "" gives an empty string, so tests can tell
// unset from empty.
EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

mode_t Umask() {
  // The mask can only be read by setting it, so it is set to 0 and put back at once. It belongs to
  // the whole process: no other thread may create files between the two calls.
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Gives the permission, set-id and sticky bits without the file type. A path that cannot be read
// records a failure and gives 0, because the struct starts out zeroed.
mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Results are compared as text because path equality works element by element and takes "/a//b"
// for "/a/b", which would hide a path that was not cleaned.
std::vector<std::string> Strings(const std::vector<Path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

// A new folder for one test, removed with all its contents when the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so it needs a buffer of its own that can be
    // changed.
    std::string tmpl = (fs::temp_directory_path() / "config_test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Replaces any earlier content. The stream is a temporary and closes at the end of the statement,
// so the text can be read as soon as this returns. The folder must exist already.
void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(FolderRulesTest, XdgCandidates) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> data;
    std::vector<std::string> config;
  };
  // In the third case "~/d//x/../y/" with HOME=/h becomes "/h/d//x/../y/" and is cleaned to
  // "/h/d/y". In the last one "~" alone is the home folder, but "~user/x" is not expanded, counts
  // as relative and gives way to the default.
  const std::vector<Case> cases = {
      {{{"HOME", "/h"}},
       {"/h/.local/share", "/usr/local/share", "/usr/share"},
       {"/h/.config", "/etc/xdg"}},
      // Relative values do not count; the defaults apply.
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "rel/data"}, {"XDG_CONFIG_HOME", ""},
        {"XDG_DATA_DIRS", "rel:also/rel"}, {"XDG_CONFIG_DIRS", ""}},
       {"/h/.local/share", "/usr/local/share", "/usr/share"},
       {"/h/.config", "/etc/xdg"}},
      // "~" is the home folder; paths come back cleaned; relative list entries drop out.
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "~/d//x/../y/"}, {"XDG_CONFIG_HOME", "/c"},
        {"XDG_DATA_DIRS", "/a:rel:~/b:"}, {"XDG_CONFIG_DIRS", "/e1:/e2"}},
       {"/h/d/y", "/a", "/h/b"},
       {"/c", "/e1", "/e2"}},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "~"}, {"XDG_CONFIG_HOME", "~user/x"}},
       {"/h", "/usr/local/share", "/usr/share"},
       {"/h/.config", "/etc/xdg"}},
  };
  for (const auto& c : cases) {
    auto got = XdgCandidates(MapEnv(c.env));
    EXPECT_EQ(Strings(got.data), c.data);
    EXPECT_EQ(Strings(got.config), c.config);
  }
}

TEST(FolderRulesTest, BaseFolderHoldsEverythingDirectly) {
  TempDir tmp;
  fs::path base = tmp.path() / "base";
  // The trailing slash must be gone from the results, and the HOME that does not exist must not
  // matter once a base folder is set.
  auto cfg = ProductionConfig::FromEnvironment(
      MapEnv({{"TOLVAR_BASE_FOLDER", base.string() + "/"}, {"HOME", "/nonexistent"}}));

  EXPECT_EQ(cfg->GetUserConfigFilePath().value(), base / "user-settings.yaml");
  EXPECT_EQ(cfg->GetApplicationLogFilePath().value(), base / "logs/application.log");
  // The folder exists by now because asking for the log file above made it. The umask narrows
  // 0755: 022 leaves 0755, 077 leaves 0700.
  EXPECT_EQ(ModeOf(base / "logs"), 0755 & ~Umask());
  EXPECT_EQ(cfg->GetMRUFilePath().value(), base / "mru.yaml");
  EXPECT_EQ(cfg->GetMCPServersConfigFolder().value(), base / "mcp-servers");
  EXPECT_EQ(cfg->GetMCPServersConfigFilePath().value(), base / "mcpservers.yaml");
  EXPECT_EQ(cfg->GetConvoArchivePath().value(), base / "logs/conversation");
  EXPECT_EQ(cfg->GetAgentArchivePath().value(), base / "logs/agent");
  EXPECT_EQ(cfg->GetMCPLogsDirectoryPath().value(), base / "logs");
  EXPECT_EQ(cfg->GetUserDataFilePath("").value(), base);
  EXPECT_EQ(cfg->GetConversationPath("c1", "").value(),
            base / "projects/default/conversations/c1.yaml");
  EXPECT_EQ(cfg->GetConversationPath("c1", "p").value(), base / "projects/p/conversations/c1.yaml");
  EXPECT_FALSE(fs::exists(base / "projects"));  // only its container is made
  // The product folder is put only below the XDG candidates, not below a base folder.
  EXPECT_FALSE(fs::exists(base / "Tolvar"));

  // A name may hold slashes. The folder in front of the last part is made, the file itself is not.
  EXPECT_EQ(cfg->GetUserDataFilePath("search_state/reindex_state.json").value(),
            base / "search_state/reindex_state.json");
  EXPECT_TRUE(fs::is_directory(base / "search_state"));
  EXPECT_FALSE(fs::exists(base / "search_state/reindex_state.json"));

  // A folder that cannot be made gives the system's error.
  WriteText(tmp.path() / "file", "x");
  // The base is a plain file here, so no folder can be made below it, and with a base folder set
  // there is no other candidate to try.
  ProductionConfig blocked((tmp.path() / "file").string(), {});
  auto err = blocked.GetUserDataFilePath("sub/x");
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().message(), HasSubstr("mkdir " + (tmp.path() / "file").string()));
}

// The first data candidate lies below a plain file and cannot be made, so the second is taken, and
// its missing parents are made as well.
TEST(FolderRulesTest, XdgFallsBackToTheNextCandidate) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  WriteText(tmp.path() / "blocked", "a file where a folder should be");
  const std::string data2 = (tmp.path() / "data2/deep").string();
  // An empty base folder counts as unset.
  auto cfg = ProductionConfig::FromEnvironment(MapEnv({
      {"TOLVAR_BASE_FOLDER", ""},
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (tmp.path() / "blocked/data").string()},
      {"XDG_DATA_DIRS", data2},
      {"XDG_CONFIG_HOME", "relative"},
      {"XDG_CONFIG_DIRS", (tmp.path() / "etc").string()},
  }));

  const fs::path data = fs::path(data2) / "Tolvar";
  EXPECT_EQ(cfg->GetUserDataFilePath("").value(), data);
  EXPECT_EQ(cfg->GetApplicationLogFilePath().value(), data / "logs/application.log");
  EXPECT_EQ(cfg->GetConversationPath("c1", "").value(),
            data / "projects/default/conversations/c1.yaml");
  // Only "projects" goes through the folder rules; the rest of a conversation path is joined as
  // text and creates nothing.
  EXPECT_FALSE(fs::exists(data / "projects/default"));
  // Every folder the rules make is private to the user.
  for (const auto& p : {tmp.path() / "data2", fs::path(data2), data, data / "logs"}) {
    EXPECT_EQ(ModeOf(p), 0700 & ~Umask()) << p;
  }
  // The relative config home is ignored: the default under HOME comes first.
  EXPECT_EQ(cfg->GetUserConfigFilePath().value(), home / ".config/Tolvar/user-settings.yaml");

  // Both data candidates are blocked and the list of configuration candidates is empty, which
  // gives the two forms of the message: all folders tried, or empty brackets.
  ProductionConfig none("", FolderCandidates{{tmp.path() / "blocked/a", tmp.path() / "blocked/b"}, {}});
  auto err = none.GetUserDataFilePath("x");
  ASSERT_FALSE(err);
  // The message lists the folders that could not be made, with the product folder added, and not
  // the file "x" that was asked for.
  EXPECT_EQ(err.error().message(),
            fmt::format("could not create any of the following paths: [{} {}]",
                        (tmp.path() / "blocked/a/Tolvar").string(),
                        (tmp.path() / "blocked/b/Tolvar").string()));
  auto cfg_err = none.GetUserConfigFilePath();
  ASSERT_FALSE(cfg_err);
  EXPECT_EQ(cfg_err.error().message(), "could not create any of the following paths: []");
}

// A record with every field away from both its empty value and its default,
// with texts that would read back as something else unless quoted.
UserSettings Full() {
  UserSettings s;
  s.setup_completed = true;
  s.conversation_archiver = {true, 7, false, true};
  s.agent_archiver = {true, 9, true, true};
  s.rate_limiting = {false, true, 120};
  s.ollama = {true, "http://127.0.0.1:9999"};
  // Written without quotes, "true" would come back from YAML as a boolean and "123" below as a
  // number.
  s.openai = {false, "true"};
  s.claude = {true, "123"};
  // A colon followed by a space would split a plain YAML text into key and value.
  s.search.embedding_model = "ollama/nomic: embed";
  s.prompts.all_conversations = "line one\nline two\n";
  s.prompts.tool_use = "- not a list";
  s.prompts.all_agents = "~";
  // Covers a key that reads as null when unquoted, together with an empty value, which must not
  // make the entry vanish.
  s.prompts.model_specific = {{"gpt-4o", "be brief"}, {"null", ""}};
  return s;
}

// Each test gets its own provider and an empty cache. The folder "cfg" does not exist at the
// start: a test that writes the file by hand makes it first, while saving or asking the provider
// for the path makes it on the way.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.path() / "cfg";
    testing::SetConfigProvider(std::make_unique<ProductionConfig>(base_.string(), FolderCandidates{}));
    testing::ResetSettingsCache();
  }
  // Put together here and not asked from the provider, because asking creates the folder.
  fs::path File() const { return base_ / "user-settings.yaml"; }

  TempDir tmp_;
  fs::path base_;
};

// No start-up loading has run, so the getters must answer from the built-in values. Neither
// loading nor asking may fill the cache or create the file.
TEST_F(SettingsTest, MissingFileGivesDefaultsAndWritesNothing) {
  auto s = LoadSettings();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, DefaultUserSettings());
  EXPECT_EQ(s->conversation_archiver.max_file_count, 20);
  EXPECT_EQ(s->agent_archiver.max_file_count, 50);
  EXPECT_TRUE(s->rate_limiting.enabled);
  EXPECT_EQ(s->rate_limiting.max_wait_time, 60);
  EXPECT_EQ(s->ollama.base_url, "http://localhost:11434");

  EXPECT_TRUE(IsFirstRun());
  GlobalConfig g = GetGlobalConfig();
  EXPECT_FALSE(g.ollama_enabled || g.openai_enabled || g.claude_enabled);
  EXPECT_EQ(g.ollama_base_url, kDefaultOllamaBaseURL);
  EXPECT_EQ(g.claude_base_url, kDefaultClaudeBaseURL);
  EXPECT_EQ(g.openai_base_url, kDefaultOpenAIBaseURL);
  EXPECT_EQ(g.ollama_models_cache_age, std::chrono::minutes(5));
  EXPECT_EQ(GetSearchEmbeddingModel(), "");
  EXPECT_FALSE(CachedSettings().has_value());
  EXPECT_FALSE(fs::exists(File()));
}

// Keys missing from a present file take the values of a plain UserSettings{}, not those of
// DefaultUserSettings(). Unknown keys are passed over without an error.
TEST_F(SettingsTest, PresentFileIsNeverMergedWithDefaults) {
  fs::create_directories(base_);
  WriteText(File(), "setup_completed: true\nunknown_key: [1, 2]\n");
  auto s = LoadSettings();
  ASSERT_TRUE(s) << s.error().message();
  UserSettings want;
  want.setup_completed = true;
  EXPECT_EQ(*s, want);

  // An empty file still counts as present, so it gives the empty record and not the defaults.
  WriteText(File(), "");
  EXPECT_EQ(LoadSettings().value(), UserSettings{});
}

TEST_F(SettingsTest, EveryFieldRoundTripsWithPrivateMode) {
  const UserSettings full = Full();
  ASSERT_TRUE(SaveSettings(full));
  EXPECT_EQ(ModeOf(File()), 0600);
  auto back = LoadSettings();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, full);

  // The map is left out of the file when empty.
  UserSettings plain = DefaultUserSettings();
  ASSERT_TRUE(SaveSettings(plain));
  EXPECT_THAT(ReadFile(File()).value(), ::testing::Not(HasSubstr("model_specific")));
  // The missing key must read back as an empty map, or the record would not equal the one saved.
  EXPECT_EQ(LoadSettings().value(), plain);

  // The page's form: field names as keys, and back.
  Json j = UserSettingsToJson(full);
  EXPECT_EQ(j["ConversationArchiver"]["MaxFileCount"], 7);
  EXPECT_EQ(j["Ollama"]["BaseURL"], "http://127.0.0.1:9999");
  EXPECT_EQ(j["Prompts"]["ModelSpecific"]["gpt-4o"], "be brief");
  EXPECT_EQ(UserSettingsFromJson(j).value(), full);
  // In the JSON form an empty map reads as null, whereas the file has no such key at all.
  EXPECT_TRUE(UserSettingsToJson(plain)["Prompts"]["ModelSpecific"].is_null());
  // A text is not turned into a boolean, and the error names the field by its path through the
  // nested keys.
  auto bad = UserSettingsFromJson(Json{{"Claude", {{"Enabled", "yes"}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid settings: Claude.Enabled must be a boolean");
}

TEST_F(SettingsTest, BadFileIsReportedAndLeftAlone) {
  fs::create_directories(base_);
  struct Case {
    std::string text;
    std::string want;  // besides the file's name
  };
  const std::vector<Case> cases = {
      {"setup_completed: [unclosed\n", "yaml: line"},
      {"conversation_archiver:\n  max_file_count: many\n",
       "conversation_archiver.max_file_count: line 2: cannot unmarshal !!str `many` into int"},
      {"ollama: true\n", "ollama: line 1: cannot unmarshal !!bool `true` into ProviderSettings"},
      {"prompts:\n  tool_use: [a]\n", "prompts.tool_use: line 2: cannot unmarshal !!seq into string"},
      {"- a list\n", "cannot unmarshal !!seq into UserSettings"},
  };
  for (const auto& c : cases) {
    // Written again for each case, since start-up loading below moves the file away.
    WriteText(File(), c.text);
    auto s = LoadSettings();
    ASSERT_FALSE(s) << c.text;
    EXPECT_THAT(s.error().message(), HasSubstr(File().string())) << c.text;
    EXPECT_THAT(s.error().message(), HasSubstr(c.want)) << c.text;
    // Plain loading only reports the error. Moving the file aside is left to InitRuntimeConfig.
    EXPECT_EQ(ReadFile(File()).value(), c.text);

    // Start-up loading keeps the file beside, untouched, and starts with
    // the defaults.
    ASSERT_TRUE(InitRuntimeConfig()) << c.text;
    EXPECT_EQ(CachedSettings(), DefaultUserSettings()) << c.text;
    EXPECT_FALSE(fs::exists(File())) << c.text;
    // Collecting the contents checks two things at once: exactly one copy was kept, and its bytes
    // are those of the bad file.
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(File().parent_path())) {
      if (e.path().filename().string().starts_with("user-settings.yaml.damaged-")) {
        kept.push_back(ReadFile(e.path()).value());
        fs::remove(e.path());
      }
    }
    EXPECT_EQ(kept, std::vector<std::string>{c.text});
    // The cache belongs to the process, so the next case would otherwise start with the record of
    // this one.
    testing::ResetSettingsCache();
  }
  // No regular file: never waited on or read without end, kept beside too.
  for (const char* kind : {"a FIFO", "a link to a device"}) {
    SCOPED_TRACE(kind);
    if (std::string_view(kind) == "a FIFO") {
      // Opening a FIFO to read waits for a writer, and /dev/zero has no end, so the kind of file
      // has to be known before reading starts.
      ASSERT_EQ(::mkfifo(File().c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", File());
    }
    auto s = LoadSettings();
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr("not a regular file"));
    ASSERT_TRUE(InitRuntimeConfig());
    EXPECT_EQ(CachedSettings(), DefaultUserSettings());
    // Asks about the name itself. Plain exists() would follow a link and judge the device behind
    // it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(File())));
    ASSERT_EQ(SettingsNotices().size(), 1u);
    EXPECT_THAT(SettingsNotices()[0], HasSubstr("could not be read"));
    // The kept entry is removed without being read: reading it back as in the cases above would
    // wait on the FIFO or go on without end on the device.
    for (const auto& e : fs::directory_iterator(File().parent_path())) {
      if (e.path().filename().string().starts_with("user-settings.yaml.damaged-")) fs::remove(e.path());
    }
    testing::ResetSettingsCache();
  }
}

// Turns read the file through this source: every save and every edit by
// hand is seen at the next read, whatever the cache holds.
TEST_F(SettingsTest, FileSourceSeesEveryChangeOfTheFile) {
  auto source = FileSettingsSource();
  // Turns a failed read into text as well, so one comparison covers both outcomes.
  auto prompt = [&]() -> std::string {
    auto s = source->Current();
    return s ? s->prompts.all_conversations : "error: " + s.error().message();
  };
  EXPECT_EQ(source->Current().value(), DefaultUserSettings());  // no file yet
  EXPECT_FALSE(fs::exists(File()));

  UserSettings saved = DefaultUserSettings();
  saved.prompts.all_conversations = "saved";
  ASSERT_TRUE(SaveSettings(saved));
  EXPECT_EQ(prompt(), "saved");
  // A second read of an unchanged file must give the same answer as the first.
  EXPECT_EQ(prompt(), "saved");
  // The cache says otherwise: the file counts.
  ASSERT_TRUE(InitRuntimeConfig());
  // SaveSettings writes the file without touching the cache, so from here the two differ: the
  // source gives "", the cache still "saved".
  ASSERT_TRUE(SaveSettings(DefaultUserSettings()));
  EXPECT_EQ(prompt(), "");
  EXPECT_EQ(CachedSettings()->prompts.all_conversations, "saved");

  // Edited in place, as an editor that writes over the file does.
  {
    // Truncating keeps the same file and changes only its content, so the source cannot count on a
    // new file taking its place. The block closes the stream before the next read.
    std::ofstream out(File(), std::ios::trunc);
    out << "prompts:\n  all_conversations: edited by hand\n";
  }
  EXPECT_EQ(prompt(), "edited by hand");
  {
    std::ofstream out(File(), std::ios::trunc);
    out << "prompts: [unclosed\n";
  }
  // A broken edit must show up as an error, not as the last good record.
  EXPECT_THAT(prompt(), ::testing::StartsWith("error: invalid settings file " + File().string()));
  fs::remove(File());
  EXPECT_EQ(prompt(), "");

  // Another provider, another file.
  TempDir other;
  // The source was made before this change of provider, so it has to look up the path at each read
  // and not once when created.
  testing::SetConfigProvider(std::make_unique<ProductionConfig>(other.path().string(), FolderCandidates{}));
  saved.prompts.all_conversations = "other folder";
  ASSERT_TRUE(SaveSettings(saved));
  EXPECT_EQ(prompt(), "other folder");
}

TEST_F(SettingsTest, CacheWritesTheWholeRecordOnEveryChange) {
  // Nothing was loaded before this call, so the change is laid over the defaults, and the file
  // must then hold the full record.
  ASSERT_TRUE(CompleteSetup());
  EXPECT_FALSE(IsFirstRun());
  UserSettings want = DefaultUserSettings();
  want.setup_completed = true;
  EXPECT_EQ(LoadSettings().value(), want);

  ASSERT_TRUE(UpdateSettings([](UserSettings& s) { s.prompts.tool_use = "use tools"; }));
  // This second change concerns another field; the first must survive it in the file.
  ASSERT_TRUE(UpdateClaudeSettings(true, "https://example.invalid"));
  auto s = LoadSettings().value();
  EXPECT_EQ(s.prompts.tool_use, "use tools");
  EXPECT_TRUE(s.claude.enabled);
  EXPECT_TRUE(GetGlobalConfig().claude_enabled);

  // A change made to the file by hand reaches the cache on the next load.
  WriteText(File(), "ollama:\n  enabled: true\n  base_url: http://h:1\n");
  // Loading again reads the file even though the cache is already filled.
  ASSERT_TRUE(InitRuntimeConfig());
  EXPECT_EQ(GetGlobalConfig().ollama_base_url, "http://h:1");
  EXPECT_TRUE(IsFirstRun());  // the hand-written file has no setup_completed

  // A failed write keeps the change in the cache and returns the error.
  tolvar::testing::SetAtomicWriteHook([](std::string_view stage) { return stage != "rename"; });
  auto st = UpdateSearchEmbeddingModel("x");
  // The hook is taken away before anything is checked, so that later writes work again.
  tolvar::testing::SetAtomicWriteHook(nullptr);
  EXPECT_FALSE(st);
  EXPECT_EQ(GetSearchEmbeddingModel(), "x");
  // The file still has the hand-written text, which has no embedding model.
  EXPECT_EQ(LoadSettings().value().search.embedding_model, "");
}

}  // namespace
}  // namespace tolvar::config
