/*
 * Builds the one text that gives a model its context: instructions, then memories, then the files
 * of the visible folders, wrapped in a context element. A single token budget runs through the
 * sections in that order, each getting what the earlier ones left, so an early section can starve
 * a later one. Every section step returns its text together with the tokens it spent. Failing to
 * load instructions or memories fails the whole build, while a folder whose scan fails is reported
 * on stdout and the rest goes on.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "pkg/context/context.h"
#include "pkg/utils/fs.h"
#include "platform/unicode/unicode.h"

namespace tolvar::context {
namespace {

constexpr std::int64_t kBudget = 100000;
constexpr int kFullFilesMax = 1000;
// Limits the scan of one folder, in the scanner's own count. The budget across sections is kept
// apart from it, by the formatters.
constexpr std::int64_t kFullTokensMax = 100000;
constexpr int kListingLevels = 4;
constexpr int kListingFilesMax = 1000;
constexpr std::size_t kNameWidth = 60;

// What one section step produced.
struct Section {
  std::string text;
  // What counts against the budget. Item tags, section tags and usage text add to text but not to
  // this; a folder's opening line in a listing does count.
  std::int64_t tokens = 0;
};

// One token per four bytes, rounded down: 3 bytes cost 0 and 7 cost 1, so a very short item is
// free even when the budget is spent.
std::int64_t TextCost(std::string_view s) { return static_cast<std::int64_t>(s.size() / 4); }

void Say(const std::string& line) { std::fputs(line.c_str(), stdout); }

bool Visible(const ContextFolder& f, int mode) { return !f.is_hidden && f.inclusion_mode == mode; }

bool AnyVisible(const Context& c, int mode) {
  return std::any_of(c.folders.begin(), c.folders.end(), [&](const ContextFolder& f) { return Visible(f, mode); });
}

// Items in list order while they fit; the first that does not ends the
// section, however small the later ones.
Section FormatItems(const std::vector<InstructionItem>& items, std::int64_t budget, std::string_view plural,
                    std::string_view tag) {
  Section s;
  if (items.empty()) return s;
  s.text = fmt::format("<{}>\n", plural);
  for (const auto& item : items) {
    std::int64_t cost = TextCost(item.content);
    if (s.tokens + cost > budget) break;
    s.text += fmt::format("<{} id=\"{}\">\n", tag, item.id);
    s.text += item.content;
    s.text += fmt::format("\n</{}>\n", tag);
    s.tokens += cost;
  }
  // Closed even when no item fitted, so a non-empty list yields at least the bare wrapper, with
  // tokens at 0.
  s.text += fmt::format("</{}>\n\n", plural);
  return s;
}

Result<Section> formatInstructions(const Context& c) {
  auto items = c.ListInstructions();
  if (!items) return Fail(Wrap(items.error(), "failed to load instructions"));
  return FormatItems(*items, kBudget, "instructions", "instruction");
}

Result<Section> formatMemories(const Context& c, std::int64_t budget) {
  auto items = c.ListMemories();
  if (!items) return Fail(Wrap(items.error(), "failed to load memories"));
  return FormatItems(*items, budget, "memories", "memory");
}

// The folder path joined with a relative path and cleaned.
std::string JoinClean(const std::string& folder, const std::string& rel) {
  // Folder "/p/a/" and rel "sub/b.md" give "/p/a/sub/b.md". Normalizing keeps a final slash, which
  // the loop below strips, except from a lone "/".
  std::string joined = (std::filesystem::path(folder) / rel).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined.empty() ? "." : joined;
}

Section formatFullFiles(const Context& c, std::int64_t budget) {
  Section s;
  if (!AnyVisible(c, kAlwaysInclude)) return s;
  s.text =
      "<files>\n<usage_instructions>\n"
      "The following files are directly included in the context. Their full contents are available for you to "
      "reference. These are considered the most important files for understanding the project context.\n"
      "</usage_instructions>\n";
  for (const auto& folder : c.folders) {
    if (!Visible(folder, kAlwaysInclude)) continue;
    auto scan = folderproc::CollectProjectFolderInfoWithLimits(folder.path, &folder.pattern_settings, kFullFilesMax,
                                                               kFullTokensMax);
    if (scan.error) {
      Say(fmt::format("Error processing folder {}: {}\n", folder.path, *scan.error));
      continue;
    }
    for (const auto& file : scan.folder->files) {
      // num_tokens is the scanner's count, not TextCost. The break leaves only this folder's loop,
      // so a later folder with a smaller file can still add to the text.
      if (s.tokens + file.num_tokens > budget) break;
      std::string joined = JoinClean(folder.path, file.file_path);
      // The scan and this read are separate steps, so the file may be gone by now; it is then
      // reported and charged nothing.
      auto bytes = ReadFile(joined);
      if (!bytes) {
        Say(fmt::format("Error reading file {}: {}\n", joined, bytes.error()));
        continue;
      }
      s.text += "<file>\n<source>";
      s.text += joined;
      s.text += "</source>\n<file_contents>\n";
      s.text += *bytes;
      s.text += "\n</file_contents>\n</file>\n";
      s.tokens += file.num_tokens;
    }
  }
  s.text += "</files>\n\n";
  return s;
}

// With a name in ASCII and a size of up to eight digits the line is 60 + 1 + 8 + 2 + 10 + 1 = 82
// bytes, which costs 20 tokens. The date is in local time.
std::string ListingLine(const std::string& rel, std::int64_t size, std::time_t mtime) {
  // The cut counts bytes: 57 of the name plus three dots make 60. The padding counts code points,
  // so a 10-character name with one two-byte letter gets 50 spaces although it is 11 bytes long.
  std::string shown = rel.size() > kNameWidth ? rel.substr(0, kNameWidth - 3) + "..." : rel;
  std::size_t width = unicode::CountCodePoints(shown);
  if (width < kNameWidth) shown.append(kNameWidth - width, ' ');
  std::tm tm{};
  ::localtime_r(&mtime, &tm);
  return fmt::format("{} {:8}  {:04}-{:02}-{:02}\n", shown, size, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

Section formatFileListings(const Context& c, std::int64_t budget) {
  Section s;
  if (!AnyVisible(c, kLoadAsRequired)) return s;
  s.text =
      "<file_listings>\n<usage_instructions>\n"
      "Files below are available in this project. Use filesystem_read_file tool to read files, "
      "filesystem_list_directory for detailed folder contents.\n"
      "</usage_instructions>\n";
  for (const auto& folder : c.folders) {
    if (!Visible(folder, kLoadAsRequired)) continue;
    auto listing = folderproc::CollectCompactListingWithLimits(folder.path, &folder.pattern_settings, kListingLevels,
                                                               kListingFilesMax, kFullTokensMax);
    if (listing.error) {
      Say(fmt::format("Error processing folder {}: {}\n", folder.path, *listing.error));
      continue;
    }
    std::string open = fmt::format("<folder path=\"{}\">\n", folder.path);
    // A folder whose opening line does not fit ends the whole listing, while a file line that does
    // not fit ends only its own folder.
    if (s.tokens + TextCost(open) > budget) break;
    s.text += open;
    s.tokens += TextCost(open);
    auto files = std::move(listing.folder->files);
    // Sorted by path, so a tight budget cuts off the last names whatever order the scan returned.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.file_path < b.file_path; });
    for (const auto& file : files) {
      struct stat st;
      // Size and date are those of the file as it is now; one that cannot be examined is passed
      // over without a message.
      if (::stat(JoinClean(folder.path, file.file_path).c_str(), &st) != 0) continue;
      std::string line = ListingLine(file.file_path, st.st_size, st.st_mtime);
      if (s.tokens + TextCost(line) > budget) break;
      s.text += line;
      s.tokens += TextCost(line);
    }
    s.text += "</folder>\n";
  }
  s.text += "</file_listings>\n";
  return s;
}

Section formatDocuments(const Context& c, std::int64_t budget) {
  Section s;
  if (!AnyVisible(c, kAlwaysInclude) && !AnyVisible(c, kLoadAsRequired)) return s;
  Section full = formatFullFiles(c, budget);
  Section listings = formatFileListings(c, budget - full.tokens);
  // A section that spent nothing is left out, headers and all.
  if (full.tokens > 0) s.text += full.text;
  if (listings.tokens > 0) s.text += listings.text;
  s.tokens = full.tokens + listings.tokens;
  return s;
}

}  // namespace

Result<std::string> Context::BuildContext() const {
  auto instructions = formatInstructions(*this);
  if (!instructions) return Fail(Wrap(instructions.error(), "failed to format instructions"));
  // The remainder cannot go below zero, because FormatItems stops before it would exceed its
  // budget; a budget met exactly leaves 0.
  auto memories = formatMemories(*this, kBudget - instructions->tokens);
  if (!memories) return Fail(Wrap(memories.error(), "failed to format memories"));
  Section documents = formatDocuments(*this, kBudget - instructions->tokens - memories->tokens);
  // Tests the texts, not the tokens: a lone 3-byte memory costs nothing and must still appear.
  if (instructions->text.empty() && memories->text.empty() && documents.text.empty()) return std::string();
  std::string out = "<context>\n";
  out += instructions->text;
  out += memories->text;
  out += documents.text;
  out += "</context>";
  return out;
}

}  // namespace tolvar::context
