/*
 * Runs the configuration store against a temporary folder and an in-memory keyring and checks the
 * bytes on disk, the error texts and the number of stored secrets. Most tests plant raw YAML with
 * the fixture's Write, call the store, then read the file back with FileText, so a change in
 * layout or wording shows at once. The configuration provider, the keyring and the stderr capture
 * are shared by the whole process; SetUp installs them before a test body may touch the store.
 * Secret registers values that TearDown then looks for in everything logged.
 */
#include "pkg/mcp/config/store.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/config/production_config.h"
#include "pkg/secrets/keyring.h"
#include "pkg/secrets/secrets.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/ksuid.h"

namespace tolvar::mcp::config {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Without TOLVAR_SOURCE_DIR the path is relative, so the test must then run from the folder that
// holds `testdata`.
std::string Testdata(const std::string& name) {
  const char* root = std::getenv("TOLVAR_SOURCE_DIR");
  fs::path dir = root ? fs::path(root) / "src/pkg/mcp/config/testdata" : fs::path("testdata");
  return ReadFile(dir / name).value();
}

// Every file below a folder with its bytes, to show that nothing was written.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A missing root gives an empty map, so a folder that was never created compares equal to one
  // with nothing in it.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    // Folders are recorded too, so even an empty folder created by a refused call would make two
    // snapshots differ.
    out[rel] = e.is_regular_file() ? ReadFile(e.path()).value() : "<dir>";
  }
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  // The random folder name keeps runs that overlap apart. Stderr capture starts last, and TearDown
  // or Log must end it, because googletest allows one stderr capture at a time.
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("tolvar-mcp-config-" + NewKsuid());
    fs::create_directories(base_);
    tolvar::config::testing::SetConfigProvider(
        std::make_unique<tolvar::config::ProductionConfig>(base_.string(), tolvar::config::FolderCandidates{}));
    // Just the path is set here. The folder itself is left uncreated so that tests can see how the
    // store treats a missing one; Write creates it on demand.
    folder_ = base_ / "mcp-servers";
    // The fixture keeps its own pointer to the keyring so that tests can count its entries and
    // make it fail.
    keyring_ = std::make_shared<secrets::MemoryKeyring>();
    secrets::SetDefaultKeyring(keyring_);
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    // Log() may already have drained part of the output into `log_`, so both parts are joined
    // before the search; otherwise a secret logged before a Log() call would be missed.
    std::string log = log_ + ::testing::internal::GetCapturedStderr();
    for (const auto& s : secrets_) EXPECT_THAT(log, ::testing::Not(HasSubstr(s))) << "a secret reached the log";
    secrets::SetDefaultKeyring(nullptr);
    fs::remove_all(base_);
  }

  // Everything logged so far; capturing goes on.
  std::string Log() {
    // Reading the captured text ends the capture, so it has to be started again, and the text is
    // appended to `log_` to stay available for TearDown.
    log_ += ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    return log_;
  }
  // Returns its argument so that a call can wrap a value in place. A secret passed to the store
  // without this wrapper is not covered by the log check.
  std::string Secret(std::string value) {
    secrets_.push_back(value);
    return value;
  }
  // Goes around the store, so the text may be broken YAML and the id may be one the store would
  // refuse. A failed ASSERT here leaves this helper but not the calling test.
  void Write(const std::string& id, const std::string& text) {
    fs::create_directories(folder_);
    ASSERT_TRUE(WriteFileAtomic(folder_ / (id + ".yaml"), text));
  }
  // A missing file reads as "<missing>", which lets a test check for absence with the same
  // comparison it uses for contents.
  std::string FileText(const std::string& id) { return ReadFile(folder_ / (id + ".yaml")).value_or("<missing>"); }

  fs::path base_, folder_;
  std::shared_ptr<secrets::MemoryKeyring> keyring_;
  std::vector<std::string> secrets_;
  std::string log_;
};

MCPServerConfigDetails Details(std::string name, std::string command, std::vector<std::string> args = {},
                               std::map<std::string, std::string> env = {}) {
  return MCPServerConfigDetails{std::move(name), std::move(command), std::move(args), std::move(env)};
}

TEST(ServerIDTest, FromName) {
  struct Case {
    std::string name, id;
  };
  // A run of other characters becomes one underscore, and underscores at the ends are dropped: the
  // two bytes of the accented letter plus the space in the sixth name give the single "_" in
  // "caf_s_rver". The cut to 50 bytes comes before the final trim: 49 x's, "_" and "y" make 51
  // bytes, the cut leaves the underscore last, and trimming it leaves 49.
  const std::vector<Case> cases = {
      {"Image Generator", "image_generator"},
      {"  My Server!!  ", "my_server"},
      {"___", "server_1"},
      {"", "server_1"},
      {"!!!", "server_1"},
      {"ABC-123 v2.0", "abc_123_v2_0"},
      {"Caf\xc3\xa9 S\xc3\xa9rver", "caf_s_rver"},
      {"\xe2\x84\xaa" "ey", "key"},  // KELVIN SIGN lower-cases to an ASCII k
      {std::string(49, 'x') + " y", std::string(49, 'x')},
      {std::string(60, 'a'), std::string(50, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(GenerateServerIDFromName(c.name), c.id) << c.name;
}

// GenerateUniqueServerID just proposes an id and reserves nothing, so the test writes the file
// itself before asking again.
TEST_F(StoreTest, UniqueIDsSkipTakenAndUnreadableFiles) {
  EXPECT_EQ(GenerateUniqueServerID("Image Generator").value(), "image_generator");
  Write("image_generator", "command: a\n");
  EXPECT_EQ(GenerateUniqueServerID("Image Generator").value(), "image_generator_2");
  Write("image_generator_2", "command: [unclosed\n");  // unreadable still counts as taken
  EXPECT_EQ(GenerateUniqueServerID("Image Generator").value(), "image_generator_3");
  // Together with the two files above this takes the plain id and the suffixes 2 to 999, so the
  // search has no candidate left and must end in an error.
  for (int n = 3; n <= 999; ++n) Write("image_generator_" + std::to_string(n), "command: a\n");
  auto none = GenerateUniqueServerID("Image Generator");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "unable to generate unique ID for name: Image Generator");
  // An empty name derives "server_1", and the suffix goes after that whole id: the result is
  // "server_1_2", not "server_2".
  Write("server_1", "command: a\n");
  EXPECT_EQ(GenerateUniqueServerID("").value(), "server_1_2");
}

// The servers inside the program have no file; a new one must not take their ids.
TEST_F(StoreTest, InProcessIDsCountAsTaken) {
  // The last row shares a prefix with a reserved id but is not equal to it, so it gets no suffix.
  // The comparison is on the whole derived id.
  const struct {
    std::string name;
    std::string id;
  } cases[] = {
      {"tolvar_context", "tolvar_context_2"},
      {"Tolvar Project", "tolvar_project_2"},
      {"tolvar agents", "tolvar_agents_2"},
      {"Tolvar Agent Management", "tolvar_agent_management_2"},
      {"tolvar agents x", "tolvar_agents_x"},
  };
  for (const auto& c : cases) EXPECT_EQ(GenerateUniqueServerID(c.name).value(), c.id) << c.name;
  // Asking for the id directly, without the generator, is refused as well, and with the same
  // message as an id whose file exists.
  for (const char* id : {"tolvar_context", "tolvar_agents"}) {
    auto made = CreateMCPServer(id, false, nullptr, {.command = "srv"});
    ASSERT_FALSE(made) << id;
    EXPECT_EQ(made.error().message(), fmt::format("server {} already exists", id));
    EXPECT_FALSE(AddMCPServerWithDetails(id, {.command = "srv"})) << id;
  }
}

TEST_F(StoreTest, FilesRoundTripByteForByte) {
  MCPServerConfig full;
  full.name = "Image Generator";
  full.command = "/opt/tolvar/mcp_servers/image-gen";
  // "8080", "yes" and the empty string, like "1" and "true" below, would read as a number, a
  // boolean or null if written bare. The encoder has to quote them so that they come back as
  // strings.
  full.args = {"--port", "8080", "yes", ""};
  full.env = {{"ZETA", "last"}, {"ALPHA", "1"}, {"MODE", "true"}};
  full.secret_keys = {"OPENAI_API_KEY", "OTHER_KEY"};
  full.description = "Generates images.\nTwo lines.";
  full.short_description = "Images: from text";
  full.type = "built-in";

  // The golden file is checked in both directions: encoding must give its exact bytes, and
  // decoding must give back the full record. A change to either side alone fails here.
  const std::string golden = Testdata("full.yaml");
  EXPECT_EQ(EncodeServerConfig(full), golden);
  EXPECT_EQ(DecodeServerConfig(golden).value(), full);
  ASSERT_TRUE(saveMCPServerConfig("image_generator", full));
  EXPECT_EQ(FileText("image_generator"), golden);
  EXPECT_EQ(fs::status(folder_ / "image_generator.yaml").permissions() & fs::perms::all,
            fs::perms(0644));
  EXPECT_EQ(GetMCPServer("image_generator").value(), full);
  EXPECT_EQ(Tree(folder_).size(), 1u) << "no temporary left behind";

  // Empty fields are left out, all but the command.
  EXPECT_EQ(EncodeServerConfig(MCPServerConfig{}), "command: \"\"\n");
  MCPServerConfig small;
  small.command = "npx";
  EXPECT_EQ(EncodeServerConfig(small), "command: npx\n");

  // Undeclared keys are ignored; an id in the file is not the id.
  auto read = DecodeServerConfig("id: other\ncommand: run\nextra: {a: 1}\nargs: [x]\nenv: {K: 7}\n");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->command, "run");
  EXPECT_EQ(read->args, std::vector<std::string>{"x"});
  // A number in `env` is accepted and kept as its text, since variables are strings.
  EXPECT_EQ(read->env.at("K"), "7");
  // Empty text decodes to a default record, so the decoder does not insist on a command. That
  // check belongs to the calls that create or update a server.
  EXPECT_TRUE(DecodeServerConfig("").value() == MCPServerConfig{});
  // The first four are valid YAML of the wrong shape: a list as the root, as the command and as
  // `env`, and a map as `args`. The last has an unclosed quote.
  for (const char* bad : {"- a\n", "command: [a]\n", "env: [a]\n", "args: {a: 1}\n", "command: 'x\n"}) {
    EXPECT_FALSE(DecodeServerConfig(bad)) << bad;
  }
}

TEST_F(StoreTest, PageFormsOfTheRecords) {
  MCPServerConfig c;
  c.command = "run";
  // Unlike the YAML form, the JSON form keeps `args`, `env` and `secret_keys` when they are empty,
  // so the page finds them present. Name, type and descriptions are still left out.
  EXPECT_EQ(DumpJson(ToJson(c), -1), R"({"command":"run","args":[],"env":{},"secret_keys":[]})");
  c.name = "N";
  c.type = "external";
  c.short_description = "s";
  EXPECT_EQ(DumpJson(ToJson(MCPServersConfig{{{"n", c}}}), -1),
            R"({"mcpServers":{"n":{"name":"N","command":"run","args":[],"env":{},"secret_keys":[],)"
            R"("shortDescription":"s","type":"external"}}})");

  MCPServerConfigDetails d;
  ASSERT_TRUE(FromJson(ParseJson(R"({"name":"A","command":"c","args":["1"],"envVariables":{"K":"v"},"x":1})").value(), d));
  EXPECT_EQ(FormatFields(d), "{Name:A Command:c Args:[1] EnvVariables:map[K:v]}");
  MCPServerConfigDetails empty;
  // A null `args` and an absent `envVariables` both read as empty.
  ASSERT_TRUE(FromJson(ParseJson(R"({"command":"c","args":null})").value(), empty));
  EXPECT_EQ(FormatFields(empty), "{Name: Command:c Args:[] EnvVariables:map[]}");
  // Types are strict here: the number 1 as a variable's value is refused, while the YAML decoder
  // takes a number as text. The loop reuses `d`, which still holds the record parsed above, so the
  // check after it can show that a refused form assigns nothing.
  for (const char* bad : {R"([])", R"({"args":"a"})", R"({"envVariables":{"K":1}})", R"({"command":3})"}) {
    EXPECT_FALSE(FromJson(ParseJson(bad).value(), d)) << bad;
  }
  EXPECT_EQ(d.name, "A") << "a refused form leaves the record as it was";
}

TEST_F(StoreTest, ListingShowsWhatIsNotAReadableConfigurationAsDamaged) {
  auto none = LoadMCPServersConfig();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->servers.empty());
  EXPECT_FALSE(fs::exists(folder_)) << "listing never creates the folder";

  Write("plain", "command: run\n");
  Write("builtin", "command: fs\ntype: built-in\n");
  Write("broken", "command: [unclosed\n");
  // The stem of "..yaml" is ".", which is not a valid id. The file must appear neither among the
  // servers nor among the damaged ones.
  Write(".", "command: dot\n");  // "..yaml"
  // A folder with a matching name is not a configuration and must be skipped without being
  // reported as damaged.
  fs::create_directories(folder_ / "dir.yaml");
  // The extension has to be exactly ".yaml", in lower case and at the end, which also keeps
  // templates and leftover temporaries out of the listing.
  for (const char* other : {"other.yml", "upper.YAML", "tmpl.yaml.template", "x.yaml.tmp-1"}) {
    ASSERT_TRUE(WriteFileAtomic(folder_ / other, "command: x\n"));
  }
  auto all = LoadMCPServersConfig();
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& [id, c] : all->servers) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"builtin", "plain"}));
  EXPECT_EQ(all->servers["plain"].type, "") << "a server without a type is an external one";
  EXPECT_THAT(Log(), HasSubstr("Failed to parse config file " + (folder_ / "broken.yaml").string() + ": yaml: line"));
  // One entry shows that the skipped names above are not taken for damaged; "broken" alone is a
  // candidate that failed to parse.
  ASSERT_EQ(all->damaged.size(), 1u);
  EXPECT_EQ(all->damaged["broken"].path, (folder_ / "broken.yaml").string());
  EXPECT_THAT(all->damaged["broken"].error, ::testing::StartsWith("failed to parse server config: yaml: line "));

  // Reading the same file by id gives the parse error and not kNotFound, so a caller can tell a
  // damaged definition from a missing one.
  auto err = GetMCPServer("broken");
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().message(), ::testing::StartsWith("failed to parse server config: yaml: line "));
  auto missing = GetMCPServer("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "server nope not found in configuration");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));

  // A folder that cannot be listed is an error, not an empty set.
  fs::remove_all(folder_);
  ASSERT_TRUE(WriteFileAtomic(folder_, "not a folder"));
  auto blocked = LoadMCPServersConfig();
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(), ::testing::StartsWith("failed to read config folder: "));
}

TEST_F(StoreTest, AFileThatCannotBeReadIsNeverOverwritten) {
  const std::string broken = "command: run\nenv: [unclosed\n";
  Write("broken", broken);
  // The calls all run before the checks, so the file and keyring checks after the loop cover their
  // combined effect.
  std::vector<std::pair<std::string, Status>> attempts;
  attempts.emplace_back("env", UpdateMCPServerEnvironmentVariable("broken", "K", "v", false));
  attempts.emplace_back("secret", UpdateMCPServerEnvironmentVariable("broken", "K", Secret("s3cr3t-value"), true));
  attempts.emplace_back("config", UpdateMCPServerConfig("broken", Details("n", "c")));
  attempts.emplace_back("add", AddMCPServerWithDetails("broken", Details("n", "c")));
  attempts.emplace_back("create", CreateMCPServer("broken", false, nullptr, Details("n", "c")));
  for (const auto& [what, st] : attempts) {
    ASSERT_FALSE(st) << what;
    EXPECT_THAT(st.error().message(), ::testing::StartsWith("failed to parse server config: yaml: line")) << what;
  }
  EXPECT_EQ(FileText("broken"), broken);
  // The "secret" attempt had a value to store. An empty keyring shows that the definition is read,
  // and its failure returned, before the secret is saved.
  EXPECT_EQ(keyring_->size(), 0u);
  EXPECT_FALSE(IsMCPEnvironmentVariableSecret("broken", "K"));
  // The ordinary delete reports an unreadable file as not found and leaves it in place;
  // DeleteDamagedMCPServerConfig is the call that removes it.
  EXPECT_EQ(DeleteMCPServerConfig("broken").error().message(), "server configuration broken not found");
  EXPECT_EQ(FileText("broken"), broken);

  // Removing it is what the user can do with it; a readable file or a
  // missing one is not taken for damaged.
  Write("fine", "command: run\n");
  EXPECT_TRUE(DeleteDamagedMCPServerConfig("fine").error().Is(ErrorKind::kNotFound));
  EXPECT_TRUE(DeleteDamagedMCPServerConfig("nope").error().Is(ErrorKind::kNotFound));
  EXPECT_FALSE(DeleteDamagedMCPServerConfig("../x"));
  ASSERT_TRUE(DeleteDamagedMCPServerConfig("broken"));
  EXPECT_FALSE(fs::exists(folder_ / "broken.yaml"));
  EXPECT_EQ(FileText("fine"), "command: run\n");
}

TEST_F(StoreTest, VariablesMoveBetweenFileAndCredentialStore) {
  Write("srv", "name: Server\ncommand: run\nenv:\n    API_KEY: plain-old\n    OTHER: o\n");
  const std::string secret = Secret("sk-very-secret-123");

  // The variable leaves `env` and its name joins `secret_keys` in one change, while the value goes
  // to the keyring, so the plain text is gone from the file.
  ASSERT_TRUE(UpdateMCPServerEnvironmentVariable("srv", "API_KEY", secret, true));
  EXPECT_EQ(FileText("srv"), "name: Server\ncommand: run\nenv:\n    OTHER: o\nsecret_keys:\n    - API_KEY\n");
  EXPECT_EQ(secrets::GetMCPSecret("srv", "API_KEY").value_or("<none>"), secret);
  EXPECT_TRUE(IsMCPEnvironmentVariableSecret("srv", "API_KEY"));
  // Variable names are compared with case.
  EXPECT_FALSE(IsMCPEnvironmentVariableSecret("srv", "api_key"));
  EXPECT_FALSE(IsMCPEnvironmentVariableSecret("srv", "OTHER"));

  // Again as secret: listed once, value replaced.
  const std::string newer = Secret("sk-newer-secret-456");
  ASSERT_TRUE(UpdateMCPServerEnvironmentVariable("srv", "API_KEY", newer, true));
  EXPECT_EQ(GetMCPServer("srv")->secret_keys, std::vector<std::string>{"API_KEY"});
  EXPECT_EQ(secrets::GetMCPSecret("srv", "API_KEY").value_or("<none>"), newer);

  // Back to plain: the credential entry goes.
  ASSERT_TRUE(UpdateMCPServerEnvironmentVariable("srv", "API_KEY", "now-plain", false));
  EXPECT_EQ(FileText("srv"), "name: Server\ncommand: run\nenv:\n    API_KEY: now-plain\n    OTHER: o\n");
  EXPECT_TRUE(secrets::GetMCPSecret("srv", "API_KEY").error().Is(ErrorKind::kNotFound));
  EXPECT_FALSE(IsMCPEnvironmentVariableSecret("srv", "API_KEY"));

  // An empty value removes it from both places.
  ASSERT_TRUE(UpdateMCPServerEnvironmentVariable("srv", "TOKEN", secret, true));
  ASSERT_TRUE(UpdateMCPServerEnvironmentVariable("srv", "TOKEN", "", true));
  // API_KEY is plain at this point and TOKEN was secret. An empty value removes a variable in
  // either state, and the file ends without a `secret_keys` entry because the list is empty again.
  ASSERT_TRUE(UpdateMCPServerEnvironmentVariable("srv", "API_KEY", "", false));
  EXPECT_EQ(FileText("srv"), "name: Server\ncommand: run\nenv:\n    OTHER: o\n");
  EXPECT_EQ(keyring_->size(), 0u);

  // Removing a variable that never existed still saves and only logs the
  // failed delete.
  ASSERT_TRUE(UpdateMCPServerEnvironmentVariable("srv", "GHOST", "", false));
  EXPECT_EQ(FileText("srv"), "name: Server\ncommand: run\nenv:\n    OTHER: o\n");
  EXPECT_THAT(Log(), HasSubstr("Warning: failed to delete secret GHOST for server srv: "));

  // Removal keeps the order of the other names and drops every copy.
  Write("dup", "command: run\nsecret_keys: [A, B, A, C]\n");
  ASSERT_TRUE(UpdateMCPServerEnvironmentVariable("dup", "A", "", true));
  EXPECT_EQ(GetMCPServer("dup")->secret_keys, (std::vector<std::string>{"B", "C"}));

  EXPECT_EQ(UpdateMCPServerEnvironmentVariable("", "A", "v", false).error().message(), "server ID cannot be empty");
  EXPECT_EQ(UpdateMCPServerEnvironmentVariable("srv", "", "v", false).error().message(),
            "environment variable name cannot be empty");
}

// Changes of a server that has no definition answer "not found" and write
// nothing; an empty command is refused. The one exception is a server that
// ships with the program: its definition comes from its template.
TEST_F(StoreTest, ChangesOfAnUnknownServerAreNotFound) {
  struct Case {
    // The calls are stored as functions so that they run in the loop, after "srv" is written. The
    // last row needs that file to exist, or it could not show that the empty command is what gets
    // refused.
    const char* name;
    std::function<Status()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"variable", [] { return UpdateMCPServerEnvironmentVariable("ghost", "K", "v", false); },
       "server ghost not found in configuration"},
      {"secret", [] { return UpdateMCPServerEnvironmentVariable("ghost", "K", "sk-x", true); },
       "server ghost not found in configuration"},
      {"removal", [] { return UpdateMCPServerEnvironmentVariable("ghost", "K", "", false); },
       "server ghost not found in configuration"},
      {"config", [] { return UpdateMCPServerConfig("ghost", MCPServerConfigDetails{.name = "G", .command = "run"}); },
       "server ghost not found in configuration"},
      {"empty command", [] { return UpdateMCPServerConfig("srv", MCPServerConfigDetails{.name = "G"}); },
       "server command cannot be empty"},
  };
  Write("srv", "command: run\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.call();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_EQ(FileText("ghost"), "<missing>");
  EXPECT_EQ(FileText("srv"), "command: run\n");
  // The "secret" row must not leave a value in the keyring for a server that has no definition.
  EXPECT_EQ(keyring_->size(), 0u);

  // A shipped server: the wizard's first write of its variable.
  const fs::path templates = fs::read_symlink("/proc/self/exe").parent_path() / "mcp_configs";
  // This folder lies outside the fixture's temporary one and is not removed by TearDown, so the id
  // is made unique to avoid clashing with real templates or another run.
  const std::string id = "shipped_" + NewKsuid();
  fs::create_directories(templates);
  ASSERT_TRUE(WriteFileAtomic(templates / (id + ".yaml.template"), "command: \"{{INSTALL_PATH}}/srv\"\ntype: built-in\n"));
  Status st = UpdateMCPServerEnvironmentVariable(id, "MCP_ALLOWED_DIRS", "/a,/b", false);
  // Removed before the first ASSERT, so a failure cannot leave the template behind. It also means
  // that GetMCPServer below has to find the definition written to the configuration folder.
  fs::remove(templates / (id + ".yaml.template"));
  ASSERT_TRUE(st) << st.error().message();
  auto made = GetMCPServer(id);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->type, kServerTypeBuiltIn);
  EXPECT_EQ(made->env.at("MCP_ALLOWED_DIRS"), "/a,/b");
}

TEST_F(StoreTest, ABrokenCredentialStoreChangesNothing) {
  Write("srv", "command: run\nenv:\n    API_KEY: plain-old\n");
  const std::string before = FileText("srv");
  // From here on keyring calls fail. The secret must be saved before the file changes: the other
  // order would drop the plain value and list a secret that was never stored.
  keyring_->SetFailure(Error("secret service unavailable: no D-Bus session bus", ErrorKind::kUnavailable));
  auto st = UpdateMCPServerEnvironmentVariable("srv", "API_KEY", Secret("sk-never-stored"), true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to save secret: secret service unavailable: no D-Bus session bus");
  EXPECT_EQ(FileText("srv"), before) << "no fallback to the file";
}

TEST_F(StoreTest, EditingKeepsSecretsDescriptionsAndType) {
  Write("srv", "name: Old\ncommand: old\nargs: [a]\nenv: {A: '1', B: '2'}\nsecret_keys: [K]\n"
               "description: long\nshortDescription: short\ntype: built-in\n");
  // Arguments and variables are replaced, not merged: A and B disappear and C alone remains. The
  // empty name removes the `name` line. "y" and "3" are quoted in the file because bare they could
  // be read as a boolean and a number.
  ASSERT_TRUE(UpdateMCPServerConfig("srv", Details("", "new", {"x", "y"}, {{"C", "3"}})));
  EXPECT_EQ(FileText("srv"),
            "command: new\nargs:\n    - x\n    - \"y\"\nenv:\n    C: \"3\"\nsecret_keys:\n    - K\n"
            "description: long\nshortDescription: short\ntype: built-in\n");

  // A listing merges secret values into the variables; sending it back must
  // not write the secret into the file.
  const std::string secret = Secret("sk-merged-secret-789");
  // K is listed in `secret_keys`, so its value is dropped from the submitted variables and only C
  // is written.
  ASSERT_TRUE(UpdateMCPServerConfig("srv", Details("N", "new", {}, {{"K", secret}, {"C", "3"}})));
  EXPECT_THAT(FileText("srv"), ::testing::Not(HasSubstr(secret)));
  EXPECT_EQ(GetMCPServer("srv")->env, (std::map<std::string, std::string>{{"C", "3"}}));

  // An unknown id is not found (see ChangesOfAnUnknownServerAreNotFound).
  EXPECT_FALSE(UpdateMCPServerConfig("fresh", Details("F", "run")));
  EXPECT_EQ(FileText("fresh"), "<missing>");
  EXPECT_EQ(UpdateMCPServerConfig("", Details("F", "run")).error().message(), "server ID cannot be empty");
}

// StartServer is the one method with behaviour; the rest return empty successes to satisfy the
// interface. It calls back into the store, so a CreateMCPServer that held the store's lock during
// a start would block here.
class FakeContainer : public tool_source::MCPServerCollection {
 public:
  Result<tool_call::ToolResult> ExecuteTool(const Context&, const tool_call::ToolCall&,
                                                 const std::string&) override {
    return tool_call::ToolResult{};
  }
  std::vector<tool_call::ToolDefinition> GetAllTools() override { return {}; }
  Result<tool_source::MCPServerDetailsMap> GetServers() override { return tool_source::MCPServerDetailsMap{}; }
  Status Start() override { return Ok(); }
  Status StartServer(const std::string& id) override {
    started.push_back(id);
    // The store's lock is free while a server starts: a start may read
    // and change configurations itself.
    if (auto st = UpdateMCPServerEnvironmentVariable(id, "STARTED", "yes", false); !st) return st;
    // The failure comes after the variable was written, like a process that exits after changing
    // its own configuration.
    if (fail) return Fail("process exited");
    return Ok();
  }
  void Stop() override {}
  Status StopServer(const std::string&) override { return Ok(); }

  // Filled before the outcome is known, so it records attempts to start and not successes.
  std::vector<std::string> started;
  bool fail = false;
};

TEST_F(StoreTest, CreatingServers) {
  FakeContainer container;
  ASSERT_TRUE(CreateMCPServer("srv", true, &container, Details("My Server", "run", {"a"}, {{"K", "v"}})));
  EXPECT_EQ(container.started, std::vector<std::string>{"srv"});
  // STARTED was added by the container during the start, after the first save. The file therefore
  // shows both writes, and "yes" is quoted to stay a string.
  EXPECT_EQ(FileText("srv"), "name: My Server\ncommand: run\nargs:\n    - a\nenv:\n    K: v\n    STARTED: \"yes\"\n");

  ASSERT_TRUE(AddMCPServerWithDetails("quiet", Details("", "run")));
  // `start` is true but there is no container, so the server is saved and nothing is started; this
  // is not an error.
  ASSERT_TRUE(CreateMCPServer("later", true, nullptr, Details("", "run")));
  EXPECT_EQ(FileText("later"), "command: run\n");

  Write("fs", "command: fs\ntype: built-in\n");
  struct Case {
    std::string id, command, message;
  };
  // The order matters for "fs": it exists and is built-in, and the built-in message must win over
  // "already exists".
  const std::vector<Case> refused = {
      {"", "run", "server ID cannot be empty"},
      {"x", "", "server command cannot be empty"},
      {"fs", "run", "cannot override built-in server fs"},
      {"srv", "run", "server srv already exists"},
  };
  for (const auto& c : refused) {
    auto st = CreateMCPServer(c.id, true, &container, Details("n", c.command));
    ASSERT_FALSE(st) << c.id;
    EXPECT_EQ(st.error().message(), c.message);
  }
  EXPECT_EQ(AddMCPServerWithDetails("srv", Details("n", "run")).error().message(), "server srv already exists");
  // AddMCPServerWithDetails makes no such distinction and reports a built-in id as one that
  // already exists.
  EXPECT_EQ(AddMCPServerWithDetails("fs", Details("n", "run")).error().message(), "server fs already exists");
  EXPECT_EQ(FileText("fs"), "command: fs\ntype: built-in\n");
  // Every refused call asked for a start, yet the count is still the one from "srv": a refusal
  // returns before the container is reached.
  EXPECT_EQ(container.started.size(), 1u);

  container.fail = true;
  auto failed = CreateMCPServer("bad", true, &container, Details("Bad", "run"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "server created but failed to start: process exited");
  EXPECT_EQ(GetMCPServer("bad")->name, "Bad") << "the configuration stays";

  // A write that fails leaves nothing behind and says so twice over.
  tolvar::testing::SetAtomicWriteHook([](std::string_view stage) { return stage != "rename"; });
  auto unsaved = CreateMCPServer("unsaved", false, nullptr, Details("", "run"));
  // The hook belongs to the process, so it is cleared before the ASSERT; a failure would otherwise
  // leave it active for later tests.
  tolvar::testing::SetAtomicWriteHook(nullptr);
  ASSERT_FALSE(unsaved);
  EXPECT_THAT(unsaved.error().message(),
              ::testing::StartsWith("failed to save server configuration: failed to save server configuration: "
                                    "failed to write config file: rename "));
  EXPECT_FALSE(fs::exists(folder_ / "unsaved.yaml"));
}

TEST_F(StoreTest, DeletingServers) {
  Write("ext", "command: run\ntype: external\nsecret_keys: [K]\n");
  Write("fs", "command: fs\ntype: built-in\n");
  ASSERT_TRUE(secrets::SaveMCPSecret("ext", "K", Secret("kept-secret-value")));

  EXPECT_EQ(DeleteMCPServerConfig("fs").error().message(), "cannot delete built-in server fs");
  EXPECT_EQ(DeleteMCPServerConfig("none").error().message(), "server configuration none not found");
  EXPECT_EQ(DeleteMCPServerConfig("").error().message(), "server ID cannot be empty");
  ASSERT_TRUE(DeleteMCPServerConfig("ext"));
  EXPECT_FALSE(fs::exists(folder_ / "ext.yaml"));
  EXPECT_TRUE(fs::exists(folder_ / "fs.yaml"));
  // The secret outlives its definition, so a server created later with the same id and variable
  // name would find the old value.
  EXPECT_EQ(secrets::GetMCPSecret("ext", "K").value_or("<none>"), "kept-secret-value");
}

TEST_F(StoreTest, IdsThatAreNotOnePathComponentTouchNothing) {
  fs::create_directories(folder_);
  // "../outside" would resolve to this file from the configuration folder. It gives an unchecked
  // id a real target, and the snapshot covers `base_` so that a change above `folder_` is seen
  // too.
  ASSERT_TRUE(WriteFileAtomic(base_ / "outside.yaml", "command: outside\n"));
  const auto before = Tree(base_);
  // The backslash is refused although it is an ordinary file name character on Linux.
  for (const std::string id : {"../outside", "a/b", ".", "..", "a\\b"}) {
    const std::string expected = "invalid server ID: \"" + id + "\" must be a single path component";
    EXPECT_EQ(GetMCPServer(id).error().message(), expected);
    EXPECT_EQ(AddMCPServerWithDetails(id, Details("n", "c")).error().message(), expected);
    EXPECT_EQ(CreateMCPServer(id, false, nullptr, Details("n", "c")).error().message(), expected);
    EXPECT_EQ(UpdateMCPServerConfig(id, Details("n", "c")).error().message(), expected);
    EXPECT_EQ(UpdateMCPServerEnvironmentVariable(id, "K", "v", true).error().message(), expected);
    EXPECT_EQ(UpdateMCPServerEnvironmentVariable(id, "K", "", false).error().message(), expected);
    EXPECT_EQ(DeleteMCPServerConfig(id).error().message(), expected);
    EXPECT_EQ(saveMCPServerConfig(id, MCPServerConfig{}).error().message(), expected);
    // This call returns a bool and has no way to report the bad id, so it answers false.
    EXPECT_FALSE(IsMCPEnvironmentVariableSecret(id, "K"));
  }
  EXPECT_EQ(Tree(base_), before);
  EXPECT_EQ(keyring_->size(), 0u);
}

TEST_F(StoreTest, ConcurrentChangesLoseNothing) {
  ASSERT_TRUE(AddMCPServerWithDetails("srv", Details("S", "run")));
  // The threads make 8 * 15 = 120 changes to "srv". In each thread i = 0, 3, 6, 9 and 12 are
  // secret, which gives 40 secrets and 80 plain variables in total.
  constexpr int kThreads = 8, kEach = 15;
  // All threads compete for "srv", while each also has a server of its own, so changes to
  // different files are mixed with changes to the same one.
  for (int t = 0; t < kThreads; ++t) ASSERT_TRUE(AddMCPServerWithDetails("other" + std::to_string(t), Details("O", "run")));
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        std::string name = "V" + std::to_string(t) + "_" + std::to_string(i);
        bool secret = i % 3 == 0;
        EXPECT_TRUE(UpdateMCPServerEnvironmentVariable("srv", name, secret ? "hidden" : "plain", secret));
        EXPECT_TRUE(UpdateMCPServerEnvironmentVariable("other" + std::to_string(t), name, "x", false));
      }
    });
  }
  // Destroying a jthread joins it, so every change is finished before the results are read.
  threads.clear();
  auto config = GetMCPServer("srv").value();
  EXPECT_EQ(config.name, "S");
  // Variable names are unique across threads, so an update lost between one thread's read and
  // another's write would make this sum smaller than 120.
  EXPECT_EQ(config.env.size() + config.secret_keys.size(), size_t{kThreads * kEach});
  for (const auto& name : config.secret_keys) EXPECT_EQ(secrets::GetMCPSecret("srv", name).value_or(""), "hidden");
  // One keyring entry for each listed name shows that file and keyring were changed together, with
  // no secret left without its listing.
  EXPECT_EQ(keyring_->size(), config.secret_keys.size());
  auto all = LoadMCPServersConfig().value();
  EXPECT_EQ(all.servers.size(), size_t{kThreads + 1});
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(all.servers["other" + std::to_string(t)].env.size(), size_t{kEach});
  EXPECT_EQ(Tree(folder_).size(), size_t{kThreads + 1}) << "no temporary left behind";
}

}  // namespace
}  // namespace tolvar::mcp::config
