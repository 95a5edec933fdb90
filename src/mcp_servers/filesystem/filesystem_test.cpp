/*
 * Tests the path check, the file tools and the shipped server program. Most cases run through
 * Connected, which joins a client and a server inside the test process, against a folder tree that
 * FilesystemTest builds for each test and removes afterwards. The last two tests start the server
 * as a child process instead, once directly and once from a definition made from the shipped
 * template. Refusals by a tool are expected as answers marked is_error, not as failed calls.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcp_servers/filesystem/allowed_dirs.h"
#include "mcp_servers/filesystem/tools.h"
#include "pkg/config/mcp_templates.h"
#include "pkg/inhouse_mcp/framework/server.h"
#include "pkg/inhouse_mcp/framework/transport.h"
#include "pkg/mcp/client/client.h"
#include "pkg/mcp/config/server_config.h"
#include "pkg/mcp/protocol/protocol.h"
#include "pkg/mcp/transport/stdio_transport.h"
#include "pkg/utils/ksuid.h"

namespace tolvar::mcp_servers::filesystem {
namespace {

namespace fs = std::filesystem;
namespace framework = inhouse_mcp::framework;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Creates the parent folders first, since ofstream would fail without a word if they were missing.
// Binary mode and the string_view keep bytes such as NUL as they are.
void WriteText(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Answer {
  bool is_error = false;
  std::string text{};
};

// A server with the filesystem tools and the program's MCP client over the
// in-process pair: the same code as the shipped program, without a child.
class Connected {
 public:
  explicit Connected(Options options) {
    auto pair = framework::NewTransportPair();
    server_ = framework::NewServer(pair.server, tool_source::MCPServerInfo{.id = kServerID, .name = kServerID});
    // Registered before Start, in the same order as in the program's main.
    RegisterTools(*server_, std::move(options));
    EXPECT_TRUE(server_->Start());
    client_ = std::make_unique<mcp::client::Client>(pair.client, mcp::protocol::NewProtocol(pair.client));
    auto c = client_->Connect(Context::Background());
    // The part after << runs only when the expectation fails, so error() is not asked of a good
    // result.
    EXPECT_TRUE(c) << c.error().message();
  }
  // The client is closed while the server end is still up; the server is stopped after it.
  ~Connected() {
    (void)client_->Close();
    server_->Stop();
  }

  Answer Call(const std::string& tool, Json args) {
    auto r = client_->CallTool(Context::Background(), tool_call::ToolCall{.id = "c", .name = tool, .input = std::move(args)});
    EXPECT_TRUE(r) << r.error().message();  // failures are tool errors, never errors of the call
    // EXPECT does not stop the test, so a failed call must return here before r is dereferenced.
    if (!r) return {true, r.error().message()};
    Answer a{r->is_error, {}};
    for (const auto& c : r->content) a.text += c.text;
    return a;
  }

 private:
  std::shared_ptr<framework::Server> server_;
  std::unique_ptr<mcp::client::Client> client_;
};

class FilesystemTest : public ::testing::Test {
 protected:
  // The tree has the allowed folder "a", a neighbour "ab" that shares its first letter, and
  // "outside" with a file that no tool may reach. Two links lead out of "a" and one stays within
  // it. The generated part of the name keeps test processes that run at the same time apart.
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("fs-server-" + NewKsuid());
    allowed_ = base_ / "a";
    WriteText(allowed_ / "notes.txt", "one\ntwo\nthree\n");
    WriteText(allowed_ / "sub" / "deep.md", "# deep\n");
    WriteText(allowed_ / "sub" / "other.MD", "x");
    // The length is given because the literal holds NUL bytes, which would otherwise end the
    // string early.
    WriteText(allowed_ / "image.bin", std::string("\x89PNG\0\0\x01", 7));
    // The last byte opens a three-byte sequence that never comes, so the file is refused as text
    // although it holds no NUL.
    WriteText(allowed_ / "latin1.txt", "caf\xe9");
    WriteText(allowed_ / "big.txt", std::string(300, 'x') + "\nend\n");
    WriteText(base_ / "ab" / "neighbour.txt", "prefix twin");
    WriteText(base_ / "outside" / "secret.txt", "secret");
    fs::create_symlink(base_ / "outside" / "secret.txt", allowed_ / "link-out");
    fs::create_symlink(base_ / "outside", allowed_ / "dir-link-out");
    fs::create_symlink(allowed_ / "notes.txt", allowed_ / "link-in");
  }
  // remove_all deletes the links themselves and not what they point at.
  void TearDown() override { fs::remove_all(base_); }

  // The limits are low enough for small files and a handful of matches to reach them;
  // max_search_visits keeps its default.
  Options Allowing(std::vector<std::string> dirs) {
    return Options{.allowed_dirs = std::move(dirs), .max_read_bytes = 256, .max_list_entries = 100,
                   .max_search_results = 3};
  }
  std::string In(const std::string& rel) const { return (allowed_ / rel).string(); }

  fs::path base_;
  fs::path allowed_;
};

TEST(AllowedDirsTest, ParsesTheVariableAndComparesWholeFolders) {
  // The value splits into five pieces, " /a ", " ", "/b c" and two empty ones; after trimming, two
  // are left.
  EXPECT_EQ(ParseAllowedDirs(" /a , ,/b c,,"), (std::vector<std::string>{"/a", "/b c"}));
  EXPECT_TRUE(ParseAllowedDirs("").empty());
  struct Case {
    const char* path;
    const char* root;
    bool inside;
  };
  // The root is extended to "/home/a/" before the prefix comparison, so "/home/ab/x" differs at
  // the eighth character. "/" gets no second slash and takes in every absolute path.
  for (const Case& c : std::vector<Case>{{"/home/a", "/home/a", true},
                                         {"/home/a/x", "/home/a", true},
                                         {"/home/ab", "/home/a", false},
                                         {"/home/ab/x", "/home/a", false},
                                         {"/home", "/home/a", false},
                                         {"/anything", "/", true}}) {
    EXPECT_EQ(IsInside(c.path, c.root), c.inside) << c.path << " in " << c.root;
  }
}

// Every tool that takes a path keeps to the allowed folders, whatever the
// path looks like before links and ".." are resolved.
TEST_F(FilesystemTest, PathsOutsideTheAllowedFoldersAreRefused) {
  Connected s(Allowing({allowed_.string()}));
  struct Case {
    std::string name;
    std::string tool;
    Json args;
    std::string want;  // in the error text
  };
  const std::string outside = (base_ / "outside" / "secret.txt").string();
  // The cases reach their refusal by different ways. An existing target, or a new name in an
  // existing folder, is resolved and fails the last comparison in Check. A missing file outside
  // gets the same "access denied", so the answer does not reveal that it is missing. The relative
  // path stops before any lookup, and the last two cases fail while the arguments are read.
  // Searching base_ shows that the parent of an allowed folder is not allowed itself.
  const std::vector<Case> cases = {
      {"plain outside", "read_file", {{"path", outside}}, "access denied"},
      {"dot-dot out", "read_file", {{"path", In("../outside/secret.txt")}}, "access denied"},
      {"link leading out", "read_file", {{"path", In("link-out")}}, "access denied"},
      {"through a folder link", "read_file", {{"path", In("dir-link-out/secret.txt")}}, "access denied"},
      {"shared prefix only", "read_file", {{"path", (base_ / "ab" / "neighbour.txt").string()}}, "access denied"},
      {"missing outside says nothing about it", "read_file", {{"path", (base_ / "outside" / "nope").string()}},
       "access denied"},
      {"relative", "read_file", {{"path", "notes.txt"}}, "relative"},
      {"list outside", "list_directory", {{"path", (base_ / "outside").string()}}, "access denied"},
      {"info outside", "get_file_info", {{"path", outside}}, "access denied"},
      {"search outside", "search_files", {{"path", base_.string()}, {"pattern", "*"}}, "access denied"},
      {"write through a link", "write_file", {{"path", In("link-out")}, {"content", "x"}}, "access denied"},
      {"write beside", "write_file", {{"path", (base_ / "ab" / "new.txt").string()}, {"content", "x"}},
       "access denied"},
      {"write via dot-dot", "write_file", {{"path", In("sub/../../outside/new.txt")}, {"content", "x"}},
       "access denied"},
      {"no path", "read_file", Json::object(), "missing argument \"path\""},
      {"path of the wrong kind", "list_directory", {{"path", 3}}, "must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = s.Call(c.tool, c.args);
    EXPECT_TRUE(a.is_error) << a.text;
    EXPECT_THAT(a.text, HasSubstr(c.want));
    EXPECT_THAT(a.text, ::testing::Not(HasSubstr("secret\n")));
  }
  // The refused writes must also have left the disk alone; a refusal sent after the write would
  // still pass the loop above.
  EXPECT_EQ(ReadText(base_ / "outside" / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(base_ / "ab" / "new.txt"));
  EXPECT_FALSE(fs::exists(base_ / "outside" / "new.txt"));
  // A link that stays inside is fine, and the server still answers after all that.
  Answer in = s.Call("read_file", {{"path", In("link-in")}});
  // link-in resolves to notes.txt, which lies inside, so being a link is no reason for a refusal.
  EXPECT_FALSE(in.is_error) << in.text;
  EXPECT_EQ(in.text, "one\ntwo\nthree\n");
}

TEST_F(FilesystemTest, WithoutAllowedFoldersEveryPathIsRefusedWithTheWayToAllowOne) {
  Connected s(Allowing({}));
  for (const std::string tool : {"read_file", "list_directory", "get_file_info"}) {
    // The file exists, so the refusal can only come from the empty list of folders, which Check
    // looks at first.
    Answer a = s.Call(tool, {{"path", In("notes.txt")}});
    EXPECT_TRUE(a.is_error) << tool;
    EXPECT_THAT(a.text, HasSubstr("no directories are allowed"));
    EXPECT_THAT(a.text, HasSubstr("MCP_ALLOWED_DIRS"));
  }
  Answer w = s.Call("write_file", {{"path", In("new.txt")}, {"content", "x"}});
  EXPECT_TRUE(w.is_error);
  EXPECT_FALSE(fs::exists(allowed_ / "new.txt"));
  // Asking for the folders is not an error even when there are none: the same advice comes back as
  // an ordinary answer.
  Answer list = s.Call("list_allowed_directories", Json::object());
  EXPECT_FALSE(list.is_error);
  EXPECT_THAT(list.text, HasSubstr("Allowed Root Directories"));
}

TEST_F(FilesystemTest, ReadsTextWholeOrByLinesAndRefusesBinaryAndOversizedFiles) {
  Connected s(Allowing({allowed_.string()}));
  struct Case {
    std::string name;
    Json args;
    bool is_error;
    std::string want;  // the whole text, or a piece of the error
  };
  const std::vector<Case> cases = {
      {"whole", {{"path", In("notes.txt")}}, false, "one\ntwo\nthree\n"},
      {"one line", {{"path", In("notes.txt")}, {"start_line", 2}, {"end_line", 2}}, false, "two"},
      {"to the end", {{"path", In("notes.txt")}, {"start_line", 2}}, false, "two\nthree"},
      {"from the start", {{"path", In("notes.txt")}, {"end_line", 1}}, false, "one"},
      {"past the end", {{"path", In("notes.txt")}, {"start_line", 9}}, true, "past the end"},
      {"end before start", {{"path", In("notes.txt")}, {"start_line", 3}, {"end_line", 2}}, true, "before"},
      {"line zero", {{"path", In("notes.txt")}, {"start_line", 0}}, true, "at least 1"},
      {"over the limit", {{"path", In("big.txt")}}, true, "over the limit of 256 bytes"},
      {"a part of a large file", {{"path", In("big.txt")}, {"start_line", 2}}, false, "end"},
      {"binary", {{"path", In("image.bin")}}, true, "binary file"},
      {"not UTF-8", {{"path", In("latin1.txt")}}, true, "binary file"},
      {"a folder", {{"path", In("sub")}}, true, "is a directory"},
      {"missing inside", {{"path", In("nope.txt")}}, true, "does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = s.Call("read_file", c.args);
    EXPECT_EQ(a.is_error, c.is_error) << a.text;
    // Refusals are matched by a piece, since some of them include the temporary path; successful
    // reads must match to the byte.
    if (c.is_error) {
      EXPECT_THAT(a.text, HasSubstr(c.want));
    } else {
      EXPECT_EQ(a.text, c.want);
    }
  }
}

TEST_F(FilesystemTest, ListsSearchesAndDescribes) {
  Connected s(Allowing({allowed_.string()}));
  Answer list = s.Call("list_directory", {{"path", allowed_.string()}});
  ASSERT_FALSE(list.is_error) << list.text;
  // Entries are sorted by name, and a link gets the mark of what it points at: dir-link-out is
  // [DIR] although it leads outside, and nothing but its name is shown.
  EXPECT_EQ(list.text,
            "[FILE] big.txt\n[DIR] dir-link-out\n[FILE] image.bin\n[FILE] latin1.txt\n[FILE] link-in\n"
            "[FILE] link-out\n[FILE] notes.txt\n[DIR] sub");

  Answer md = s.Call("search_files", {{"path", allowed_.string()}, {"pattern", "*.md"}});
  // The glob ignores case, so other.MD fits *.md as well. Results are full paths in sorted order.
  EXPECT_EQ(md.text, In("sub/deep.md") + "\n" + In("sub/other.MD"));
  Answer piece = s.Call("search_files", {{"path", allowed_.string()}, {"pattern", "DEEP"}});
  // Without a wildcard the pattern is a piece of the name, and both sides are compared in lower
  // case.
  EXPECT_EQ(piece.text, In("sub/deep.md"));
  // The folder link out is not followed: nothing of outside/ turns up.
  Answer secret = s.Call("search_files", {{"path", allowed_.string()}, {"pattern", "secret"}});
  // link-out points at secret.txt, but a name is matched as it stands in the folder, so the link
  // is no hit either.
  EXPECT_THAT(secret.text, HasSubstr("No files matching"));
  Answer all = s.Call("search_files", {{"path", allowed_.string()}, {"pattern", "*"}});
  // "*" fits far more than three names here; the fourth match is what ends the search.
  EXPECT_THAT(all.text, HasSubstr("search stopped after 3 results"));

  Answer info = s.Call("get_file_info", {{"path", In("notes.txt")}});
  // 14 bytes: 4 for "one", 4 for "two" and 6 for "three", each with its newline.
  EXPECT_THAT(info.text, HasSubstr("type: file\nsize: 14\n"));
  EXPECT_THAT(s.Call("get_file_info", {{"path", In("sub")}}).text, HasSubstr("type: directory"));

  // Leaves the second server with a folder that is configured but gone; the listing must keep it
  // and mark it.
  fs::remove_all(base_ / "ab");
  Connected two(Allowing({allowed_.string(), (base_ / "ab").string()}));
  EXPECT_EQ(two.Call("list_allowed_directories", Json::object()).text,
            allowed_.string() + "\n" + (base_ / "ab").string() + " (missing)");
}

TEST_F(FilesystemTest, WritesWholeFilesInPlaceKeepingTheirMode) {
  Connected s(Allowing({allowed_.string()}));
  ::chmod(In("notes.txt").c_str(), 0600);
  // The mode was set to 0600 first, which differs from the 0644 of a new file, so the check below
  // can tell a kept mode from the default.
  Answer replace = s.Call("write_file", {{"path", In("notes.txt")}, {"content", "new text"}});
  EXPECT_FALSE(replace.is_error) << replace.text;
  EXPECT_EQ(ReadText(allowed_ / "notes.txt"), "new text");
  EXPECT_EQ(fs::status(allowed_ / "notes.txt").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Empty content is a valid string, unlike missing content, and must still create the file.
  Answer fresh = s.Call("write_file", {{"path", In("sub/fresh.txt")}, {"content", ""}});
  EXPECT_FALSE(fresh.is_error) << fresh.text;
  EXPECT_TRUE(fs::exists(allowed_ / "sub" / "fresh.txt"));

  // Writing through a link inside replaces the file it points at, not the link.
  EXPECT_FALSE(s.Call("write_file", {{"path", In("link-in")}, {"content", "via link"}}).is_error);
  // ResolveForWrite hands back the link's target, so the replacement lands on notes.txt and
  // link-in stays a link.
  EXPECT_TRUE(fs::is_symlink(allowed_ / "link-in"));
  EXPECT_EQ(ReadText(allowed_ / "notes.txt"), "via link");

  struct Case {
    std::string name;
    Json args;
    std::string want;
  };
  // Each case fails at another step: resolving the parent folder, checking the kind of the
  // existing target, and reading the arguments before the path is looked at.
  for (const Case& c : std::vector<Case>{
           {"missing folder", {{"path", In("nope/x.txt")}, {"content", "x"}}, "does not exist"},
           {"a folder", {{"path", In("sub")}, {"content", "x"}}, "is a directory"},
           {"no content", {{"path", In("x.txt")}}, "missing argument \"content\""},
       }) {
    SCOPED_TRACE(c.name);
    Answer a = s.Call("write_file", c.args);
    EXPECT_TRUE(a.is_error);
    EXPECT_THAT(a.text, HasSubstr(c.want));
  }
  // Nothing but the files written above: no temporaries left behind.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(allowed_ / "sub")) names.insert(e.path().filename().string());
  // fresh.txt is the one addition to what SetUp made. A set is compared because the order of a
  // directory is unspecified.
  EXPECT_EQ(names, (std::set<std::string>{"deep.md", "fresh.txt", "other.MD"}));
}

TEST(LooksLikeTextTest, AcceptsUtf8AndRefusesTheRest) {
  // Besides ASCII, one sequence each of two, three and four bytes.
  EXPECT_TRUE(LooksLikeText("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_TRUE(LooksLikeText(""));
  // In order: a NUL, with the length given so that it is kept; a lead byte with nothing after it;
  // an overlong form, refused for its lead byte 0xC0; a surrogate, refused because its second byte
  // 0xA0 is above 0x9F; and a three-byte sequence cut off after two.
  for (std::string bad : {std::string("a\0b", 3), std::string("\xe9"), std::string("\xc0\xaf"),
                          std::string("\xed\xa0\x80"), std::string("\xe2\x82")}) {
    EXPECT_FALSE(LooksLikeText(bad)) << bad;
  }
}

// The shipped program as a real child, driven by the program's own client
// the way the tool collection starts it.
TEST_F(FilesystemTest, TheProgramServesTheProgramsClientAsAChild) {
  // The allowed folder reaches the child through its environment, the way main reads it. The log
  // lies under base_ and goes away with the tree.
  auto t = mcp::transport::NewStdioTransport(FILESYSTEM_SERVER, {}, {"MCP_ALLOWED_DIRS=" + allowed_.string()},
                                             "filesystem", (base_ / "filesystem.log").string());
  ASSERT_TRUE(t) << t.error().message();
  // Shared, because both the client and its protocol are given the transport.
  std::shared_ptr<mcp::transport::StdioTransport> transport(std::move(*t));
  auto client = std::make_unique<mcp::client::Client>(transport, mcp::protocol::NewProtocol(transport));
  auto c = client->Connect(Context::Background());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(client->GetServerInfo()->name, "filesystem");

  auto tools = client->ListTools(Context::Background());
  ASSERT_TRUE(tools) << tools.error().message();
  std::set<std::string> names;
  for (const auto& tool : *tools) names.insert(tool.name);
  // The whole set is compared, so a tool that is added or removed has to be entered here too.
  EXPECT_EQ(names, (std::set<std::string>{"get_file_info", "list_allowed_directories", "list_directory",
                                          "read_file", "search_files", "write_file"}));

  auto call = [&](std::string name, Json args) {
    auto r = client->CallTool(Context::Background(), tool_call::ToolCall{.id = "1", .name = name, .input = args});
    EXPECT_TRUE(r) << r.error().message();
    // A failed call is already reported by the line above; the empty result lets the test go on
    // without dereferencing an error.
    return r.value_or(tool_call::ToolResult{});
  };
  auto refused = call("read_file", {{"path", (base_ / "outside" / "secret.txt").string()}});
  EXPECT_TRUE(refused.is_error);
  // The text of a refusal is taken from error here, while Connected reads it from the content.
  EXPECT_THAT(refused.error, HasSubstr("access denied"));
  auto read = call("read_file", {{"path", In("notes.txt")}});
  EXPECT_FALSE(read.is_error);
  // ASSERT and not EXPECT, because the next line indexes the content.
  ASSERT_EQ(read.content.size(), 1u);
  EXPECT_EQ(read.content[0].text, "one\ntwo\nthree\n");
  // The refusal before must not have ended the child.
  EXPECT_TRUE(transport->IsRunning());
  EXPECT_TRUE(client->Close());
  // The log names the allowed folder it started with.
  EXPECT_THAT(ReadText(base_ / "filesystem.log"), HasSubstr(allowed_.string()));
}

// The shipped template, filled in the way finishing the setup wizard fills
// it, names this program, marks it built-in, and the definition starts.
TEST_F(FilesystemTest, TheShippedTemplateWritesADefinitionThatStarts) {
  // The test needs TOLVAR_SOURCE_DIR in its environment, naming the folder that holds mcp_configs;
  // without it the test fails here and is not skipped.
  const char* source = std::getenv("TOLVAR_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  fs::path program(FILESYSTEM_SERVER);
  // The install path is two levels above the program: /opt/t/bin/fs would give /opt/t. The stored
  // command must lead from there back to the same program, which is compared below.
  config::TemplateValues values{.install_path = program.parent_path().parent_path().string(),
                                .executable_ext = "",
                                .documents_path = "/home/u/Documents",
                                .home_path = "/home/u",
                                .config_path = "/home/u/.config/tolvar"};
  fs::path servers = base_ / "mcp-servers";
  ASSERT_TRUE(config::InitializeBuiltInMCPServersFrom(fs::path(source) / "mcp_configs", servers, values));
  auto stored = mcp::config::DecodeServerConfig(ReadText(servers / "filesystem.yaml"));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->type, "built-in");
  EXPECT_EQ(fs::path(stored->command), program);
  EXPECT_TRUE(stored->args.empty());

  // Command and arguments come from the stored definition, so it is the definition that is shown
  // to start; the test supplies only the allowed folder.
  auto t = mcp::transport::NewStdioTransport(stored->command, stored->args, {"MCP_ALLOWED_DIRS=" + allowed_.string()},
                                             "filesystem", (base_ / "filesystem.log").string());
  ASSERT_TRUE(t) << t.error().message();
  std::shared_ptr<mcp::transport::StdioTransport> transport(std::move(*t));
  mcp::client::Client client(transport, mcp::protocol::NewProtocol(transport));
  ASSERT_TRUE(client.Connect(Context::Background()));
  auto listed = client.CallTool(Context::Background(),
                                tool_call::ToolCall{.id = "1", .name = "list_allowed_directories", .input = Json::object()});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->content.size(), 1u);
  // The exact match also shows that the child found the folder, since a missing one would be
  // listed with " (missing)" after it.
  EXPECT_EQ(listed->content[0].text, allowed_.string());
  EXPECT_TRUE(client.Close());
}

}  // namespace
}  // namespace tolvar::mcp_servers::filesystem
