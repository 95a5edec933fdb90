/*
 * Implements the file tools and registers them on a server. A call that takes a path reads its
 * arguments with StringArg and LineArg, turns the path into a real one through AllowedDirs and
 * from then on works on that resolved path, while error messages quote the path as the caller gave
 * it. Problems become a ToolResult marked as an error, built by Refuse, so the call itself still
 * succeeds. The handlers share the options and the allowed folders and only read them.
 */
#include "mcp_servers/filesystem/tools.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "mcp_servers/filesystem/allowed_dirs.h"
#include "pkg/utils/fd_reader.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/sys_error.h"
#include "platform/unicode/unicode.h"

namespace tolvar::mcp_servers::filesystem {

namespace fs = std::filesystem;
using inhouse_mcp::framework::ToolContent;
using inhouse_mcp::framework::ToolInput;
using inhouse_mcp::framework::ToolResult;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

ToolResult Answer(std::string text, bool is_error = false) {
  return ToolResult{{ToolContent{.type = "text", .text = std::move(text)}}, is_error};
}
ToolResult Refuse(std::string text) { return Answer(std::move(text), true); }
ToolResult Refuse(const Error& err) { return Answer(err.message(), true); }

// Input that is missing or not an object counts as an empty object, so the caller is told which
// argument is missing. The empty object is static because a reference to it is returned.
const Json& Arguments(const ToolInput& in) {
  static const Json kEmpty = Json::object();
  return in.input && in.input->is_object() ? *in.input : kEmpty;
}

Result<std::string> StringArg(const ToolInput& in, const char* key) {
  const Json& args = Arguments(in);
  auto it = args.find(key);
  // An explicit null counts as left out, here as in LineArg.
  if (it == args.end() || it->is_null()) return Failf("missing argument \"{}\"", key);
  if (!it->is_string()) return Failf("argument \"{}\" must be a string", key);
  return it->get<std::string>();
}

// A whole number of at least 1, or nothing when left out.
Result<std::optional<std::int64_t>> LineArg(const ToolInput& in, const char* key) {
  const Json& args = Arguments(in);
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<std::int64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 1) return std::optional(it->get<std::int64_t>());
  if (it->is_number_float()) {
    double d = it->get<double>();
    // 2.0 is taken as 2, while 2.5 is cut to 2 by the cast, no longer equals itself and is
    // refused. The range tests come first because casting a double that does not fit is undefined;
    // below 9e15 a double also holds whole numbers exactly.
    if (d >= 1 && d < 9e15 && static_cast<double>(static_cast<std::int64_t>(d)) == d) {
      return std::optional(static_cast<std::int64_t>(d));
    }
  }
  return Failf("argument \"{}\" must be a whole number of at least 1", key);
}

// Closes on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a regular file for reading without following a link that was put in
// place after the check and without hanging on a named pipe.
Result<struct stat> OpenRegular(const fs::path& real, std::string_view shown, Fd& out) {
  // The descriptor is stored in out before any check, so the caller's Fd closes it after the
  // refusals below as well.
  out.fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (out.fd < 0) return Failf("cannot open {}: {}", shown, ErrnoWords(errno));
  struct stat st {};
  // Asks about the file that was opened, not about whatever the path may name by now.
  if (::fstat(out.fd, &st) != 0) return Failf("cannot read {}: {}", shown, ErrnoWords(errno));
  if (S_ISDIR(st.st_mode)) return Failf("{} is a directory; use list_directory", shown);
  if (!S_ISREG(st.st_mode)) return Failf("{} is not a regular file", shown);
  // O_NONBLOCK was needed for the open alone. A failure to clear it is ignored, since the flag
  // makes no practical difference for a regular file.
  int flags = ::fcntl(out.fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(out.fd, F_SETFL, flags & ~O_NONBLOCK);
  return st;
}

std::string BinaryMessage(std::string_view shown, std::uintmax_t size) {
  return fmt::format("{} is a binary file ({} bytes); it is not returned as text", shown, size);
}

ToolResult ReadWhole(int fd, std::string_view shown, std::uintmax_t size, const Options& o) {
  // Refused by the measured size before anything is read, so a huge file costs no memory.
  if (size > o.max_read_bytes) {
    return Refuse(fmt::format(
        "{} is {} bytes, over the limit of {} bytes for one read; read part of it with start_line and end_line",
        shown, size, o.max_read_bytes));
  }
  std::string text;
  if (int err = ReadToEnd(fd, text, static_cast<std::size_t>(size), o.max_read_bytes); err != 0) {
    return Refuse(fmt::format("cannot read {}: {}", shown, ErrnoWords(err)));
  }
  // The file may have grown since it was measured.
  if (text.size() > o.max_read_bytes) {
    return Refuse(fmt::format("{} is over the limit of {} bytes for one read; read part of it with start_line "
                              "and end_line",
                              shown, o.max_read_bytes));
  }
  if (!LooksLikeText(text)) return Refuse(BinaryMessage(shown, text.size()));
  return Answer(std::move(text));
}

// Lines first..last (1-based, both included; no last means to the end).
ToolResult ReadLines(int fd, std::string_view shown, std::uintmax_t size, std::int64_t first,
                     std::optional<std::int64_t> last, const Options& o) {
  std::string text;
  // The number of the line that the next byte belongs to; after a newline it already points at the
  // line that may follow.
  std::int64_t line = 1;
  bool last_was_newline = true;
  bool any = false;
  char buf[kChunk];
  for (bool done = false; !done;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Refuse(fmt::format("cannot read {}: {}", shown, ErrnoWords(errno)));
    if (n == 0) break;
    any = true;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      // A NUL refuses the file even when it stands in a line that is being skipped.
      if (c == '\0') return Refuse(BinaryMessage(shown, size));
      if (line >= first) text.push_back(c);
      last_was_newline = c == '\n';
      if (c == '\n') {
        ++line;
        if (last && line > *last) {
          done = true;
          break;
        }
      }
    }
    // Checked once per chunk, so text can pass the limit by at most kChunk bytes before the call
    // is refused.
    if (text.size() > o.max_read_bytes) {
      return Refuse(fmt::format("lines {} to {} of {} are over the limit of {} bytes; choose fewer lines", first,
                                last ? std::to_string(*last) : std::string("the end"), shown, o.max_read_bytes));
    }
  }
  std::int64_t lines = !any ? 0 : (last_was_newline ? line - 1 : line);
  if (first > lines && !(last && line > *last)) {
    return Refuse(fmt::format("start_line {} is past the end of {} ({} lines)", first, shown, lines));
  }
  // Just one newline goes: "a\n\n" becomes "a\n", so a blank line at the end of the range still
  // shows.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // Only the chosen lines are checked as UTF-8; a bad sequence in a skipped line does not matter,
  // unlike a NUL.
  if (!LooksLikeText(text)) return Refuse(BinaryMessage(shown, size));
  return Answer(std::move(text));
}

ToolResult ReadFile(const AllowedDirs& dirs, const Options& o, const ToolInput& in) {
  auto path = StringArg(in, "path");
  if (!path) return Refuse(path.error());
  auto first = LineArg(in, "start_line");
  if (!first) return Refuse(first.error());
  auto last = LineArg(in, "end_line");
  if (!last) return Refuse(last.error());
  // Only matters when both are given: with end_line alone the range starts at 1, and LineArg has
  // already ruled out anything lower.
  if (*first && *last && **last < **first) return Refuse("end_line must not be before start_line");
  auto real = dirs.ResolveExisting(*path);
  if (!real) return Refuse(real.error());
  Fd fd;
  auto st = OpenRegular(*real, *path, fd);
  if (!st) return Refuse(st.error());
  auto size = static_cast<std::uintmax_t>(st->st_size);
  // Either line argument leads to ReadLines, which limits the text returned and not the size of
  // the file. That is how files refused by ReadWhole can still be read in parts.
  if (!*first && !*last) return ReadWhole(fd.fd, *path, size, o);
  return ReadLines(fd.fd, *path, size, first->value_or(1), *last, o);
}

ToolResult ListDirectory(const AllowedDirs& dirs, const Options& o, const ToolInput& in) {
  auto path = StringArg(in, "path");
  if (!path) return Refuse(path.error());
  auto real = dirs.ResolveExisting(*path);
  if (!real) return Refuse(real.error());
  std::error_code ec;
  if (!fs::is_directory(*real, ec)) return Refuse(fmt::format("{} is not a directory", *path));
  std::vector<std::pair<std::string, bool>> entries;
  fs::directory_iterator it(*real, fs::directory_options::skip_permission_denied, ec);
  if (ec) return Refuse(fmt::format("cannot list {}: {}", *path, ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Refuse(fmt::format("cannot list {}: {}", *path, ec.message()));
    // Kept apart from ec, so an entry whose kind cannot be found out is listed as [FILE] and does
    // not end the listing.
    std::error_code kind_ec;
    entries.emplace_back(it->path().filename().string(), it->is_directory(kind_ec));
  }
  if (entries.empty()) return Answer(fmt::format("{} is empty", *path));
  // The order of a directory is unspecified; sorting before the cut below makes the entries shown
  // the first ones by name.
  std::sort(entries.begin(), entries.end());
  std::string out;
  std::size_t shown = std::min(entries.size(), o.max_list_entries);
  for (std::size_t i = 0; i < shown; ++i) {
    out += entries[i].second ? "[DIR] " : "[FILE] ";
    out += entries[i].first;
    out += '\n';
  }
  // 105 entries with a limit of 100 end in "... and 5 more entries".
  if (entries.size() > shown) out += fmt::format("... and {} more entries\n", entries.size() - shown);
  // entries is not empty here, so out holds at least one line and its last newline can go.
  out.pop_back();
  return Answer(std::move(out));
}

ToolResult WriteFile(const AllowedDirs& dirs, const ToolInput& in) {
  auto path = StringArg(in, "path");
  if (!path) return Refuse(path.error());
  auto content = StringArg(in, "content");
  if (!content) return Refuse(content.error());
  auto real = dirs.ResolveForWrite(*path);
  if (!real) return Refuse(real.error());
  // The mode for a file that does not exist yet; an existing regular file passes on its own.
  mode_t mode = 0644;
  struct stat st {};
  // A failing stat is no error here, because ResolveForWrite also accepts a name that does not
  // exist yet.
  if (::stat(real->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Refuse(fmt::format("{} is a directory", *path));
    if (!S_ISREG(st.st_mode)) return Refuse(fmt::format("{} is not a regular file", *path));
    // The mask drops the file type bits: 0100600 becomes 0600.
    mode = st.st_mode & 07777;
  }
  if (auto s = WriteFileAtomic(*real, *content, mode); !s) {
    return Refuse(fmt::format("cannot write {}: {}", *path, s.error().message()));
  }
  return Answer(fmt::format("Successfully wrote {} bytes to {}", content->size(), *path));
}

bool HasWildcard(std::string_view pattern) { return pattern.find_first_of("*?[") != std::string_view::npos; }

ToolResult SearchFiles(const AllowedDirs& dirs, const Options& o, const ToolInput& in) {
  auto path = StringArg(in, "path");
  if (!path) return Refuse(path.error());
  auto pattern = StringArg(in, "pattern");
  if (!pattern) return Refuse(pattern.error());
  if (pattern->empty()) return Refuse("pattern is empty");
  auto real = dirs.ResolveExisting(*path);
  if (!real) return Refuse(real.error());
  std::error_code ec;
  if (!fs::is_directory(*real, ec)) return Refuse(fmt::format("{} is not a directory", *path));

  const bool glob = HasWildcard(*pattern);
  const std::string needle = unicode::ToLower(*pattern);
  // A glob must fit the whole name, while a plain pattern may sit anywhere in it: "*.md" finds
  // other.MD and "DEEP" finds deep.md. FNM_PERIOD keeps wildcards off a leading dot, so "*" does
  // not report .git, though a plain "git" does.
  auto matches = [&](const std::string& name) {
    if (glob) return ::fnmatch(pattern->c_str(), name.c_str(), FNM_CASEFOLD | FNM_PERIOD) == 0;
    return unicode::ToLower(name).find(needle) != std::string::npos;
  };

  std::vector<std::string> found;
  bool cut = false;
  // Bounds the work when little matches; with the limit on results alone, a search without hits
  // would walk the whole tree.
  std::size_t visits = 0;
  // Links to folders are not followed: they could lead out or round in a circle.
  fs::recursive_directory_iterator it(*real, fs::directory_options::skip_permission_denied, ec);
  if (ec) return Refuse(fmt::format("cannot search {}: {}", *path, ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (++visits > o.max_search_visits) {
      cut = true;
      break;
    }
    if (matches(it->path().filename().string())) {
      // The search counts as cut only when one more match turns up than fits: with a limit of 3,
      // exactly 3 matches come back without the note.
      if (found.size() == o.max_search_results) {
        cut = true;
        break;
      }
      // The walk starts from the resolved folder, so these are absolute paths that the other tools
      // accept as input.
      found.push_back(it->path().string());
    }
  }
  // A search that was cut before it found anything does not show that nothing matches, so that
  // case goes on to the note below.
  if (found.empty() && !cut) return Answer(fmt::format("No files matching {} under {}", *pattern, *path));
  // Sorts only what was collected; after a cut, the order of the walk decides which matches those
  // are.
  std::sort(found.begin(), found.end());
  std::string out;
  for (const auto& f : found) out += f + "\n";
  if (cut) {
    out += fmt::format("(search stopped after {} results or {} entries; narrow the folder or the pattern)\n",
                       o.max_search_results, o.max_search_visits);
  }
  // Either a match or the note has been added by now, so out is not empty.
  out.pop_back();
  return Answer(std::move(out));
}

// Second 0 gives "1970-01-01T00:00:00Z", 20 characters, which leaves room in the 32 bytes for the
// closing NUL.
std::string IsoTime(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

ToolResult GetFileInfo(const AllowedDirs& dirs, const ToolInput& in) {
  auto path = StringArg(in, "path");
  if (!path) return Refuse(path.error());
  auto real = dirs.ResolveExisting(*path);
  if (!real) return Refuse(real.error());
  struct stat st {};
  // Links in real are already resolved, so type, size and mode are those of the target, and the
  // path line of the answer shows where a link led.
  if (::stat(real->c_str(), &st) != 0) return Refuse(fmt::format("cannot read {}: {}", *path, ErrnoWords(errno)));
  std::string type = S_ISREG(st.st_mode) ? "file" : S_ISDIR(st.st_mode) ? "directory" : "other";
  // The mask leaves the permission bits, printed in octal with leading zeros: st_mode 0100644
  // gives 0644.
  return Answer(fmt::format("path: {}\ntype: {}\nsize: {}\nmodified: {}\npermissions: {:04o}", real->string(), type,
                            static_cast<std::intmax_t>(st.st_size), IsoTime(st.st_mtime), st.st_mode & 07777));
}

// Goes over the folders as configured and not over Roots, because Roots leaves out those that are
// missing.
ToolResult ListAllowedDirectories(const AllowedDirs& dirs) {
  if (dirs.configured().empty()) return Answer(NoAllowedDirsMessage());
  std::string out;
  for (const auto& d : dirs.configured()) {
    std::error_code ec;
    bool there = fs::is_directory(d, ec);
    out += there ? d : d + " (missing)";
    out += '\n';
  }
  out.pop_back();
  return Answer(std::move(out));
}

// The schema shared by the tools that take a path. Callers with more arguments add them to
// properties, and replace required when the new ones must be given.
Json PathSchema(const char* description) {
  return Json{{"type", "object"},
              {"properties", {{"path", {{"type", "string"}, {"description", description}}}}},
              {"required", Json::array({"path"})}};
}

}  // namespace

// Accepts valid UTF-8 without NUL, the empty text included. Each round takes one character: the
// lead byte gives its length, the bytes after it are checked, and i moves on by that length.
bool LooksLikeText(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // 0x80 to 0xBF are continuation bytes and cannot lead, and 0xC0 and 0xC1 could only begin
    // overlong forms, so they all get length 0. 0xE2 gets 3, so two more bytes must follow.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // Must come before the loop below, which reads the bytes after the lead and would otherwise
    // run past the end. Lead bytes above 0xF4 were given length 4 and are stopped here.
    if (len == 0 || c > 0xF4 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    // At least one byte follows the lead at this point, since the length is 2 or more and fits in
    // the text.
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 > 0x8F)) {
      return false;
    }
    i += len;
  }
  return true;
}

void RegisterTools(inhouse_mcp::framework::Server& server, Options options) {
  // The handlers run after this function has returned, so they hold the options and folders
  // through shared pointers. Both are const, so calls cannot change them for one another.
  auto o = std::make_shared<const Options>(std::move(options));
  auto dirs = std::make_shared<const AllowedDirs>(o->allowed_dirs);

  Json read_schema = PathSchema("Absolute path of the file");
  // Neither line number is added to required, so both may be left out. LineArg checks the values
  // itself and does not rely on this schema.
  read_schema["properties"]["start_line"] = {{"type", "integer"}, {"minimum", 1},
                                             {"description", "First line to return (1 is the first line)"}};
  read_schema["properties"]["end_line"] = {{"type", "integer"}, {"minimum", 1},
                                           {"description", "Last line to return, included"}};
  server.RegisterTool("read_file",
                      fmt::format("Read a text file inside the allowed directories. Files over {} bytes must be read "
                                  "in parts with start_line and end_line; binary files are refused.",
                                  o->max_read_bytes),
                      read_schema, [o, dirs](const ToolInput& in) -> Result<ToolResult> {
                        return ReadFile(*dirs, *o, in);
                      });
  server.RegisterTool("list_directory",
                      "List a directory inside the allowed directories: one entry per line, marked [DIR] or [FILE].",
                      PathSchema("Absolute path of the directory"),
                      [o, dirs](const ToolInput& in) -> Result<ToolResult> { return ListDirectory(*dirs, *o, in); });

  Json write_schema = PathSchema("Absolute path of the file");
  write_schema["properties"]["content"] = {{"type", "string"}, {"description", "The whole new text of the file"}};
  // Replaces the list from PathSchema, which names only path.
  write_schema["required"] = Json::array({"path", "content"});
  server.RegisterTool("write_file",
                      "Create a file or replace its whole content, inside the allowed directories. The folder must "
                      "exist; the file is replaced in one step, never left half written.",
                      write_schema, [dirs](const ToolInput& in) -> Result<ToolResult> { return WriteFile(*dirs, in); });

  Json search_schema = PathSchema("Absolute path of the folder to search under");
  search_schema["properties"]["pattern"] = {
      {"type", "string"},
      {"description", "File name pattern: a glob such as *.md, or a piece of the name (case is ignored)"}};
  search_schema["required"] = Json::array({"path", "pattern"});
  server.RegisterTool("search_files",
                      fmt::format("Find files and folders by name under a folder inside the allowed directories; at "
                                  "most {} results.",
                                  o->max_search_results),
                      search_schema,
                      [o, dirs](const ToolInput& in) -> Result<ToolResult> { return SearchFiles(*dirs, *o, in); });
  server.RegisterTool("get_file_info",
                      "Type, size, modification time (UTC) and permissions of a file or folder inside the allowed "
                      "directories.",
                      PathSchema("Absolute path of the file or folder"),
                      [dirs](const ToolInput& in) -> Result<ToolResult> { return GetFileInfo(*dirs, in); });
  // Takes no path and so never goes through the check, which lets it answer even when no folder is
  // allowed.
  server.RegisterTool("list_allowed_directories", "The directories this server may read and write, one per line.",
                      Json{{"type", "object"}, {"properties", Json::object()}},
                      [dirs](const ToolInput&) -> Result<ToolResult> { return ListAllowedDirectories(*dirs); });
}

}  // namespace tolvar::mcp_servers::filesystem
