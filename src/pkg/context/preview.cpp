/*
 * Estimates what a folder costs in tokens and builds a preview of where its bytes are. The mode
 * picks the path: kDoNotInclude costs nothing, kLoadAsRequired charges a flat price per file of a
 * compact listing, and kAlwaysInclude takes the token total of a full scan. The preview then
 * passes the collected files to buildTopItems, which reads their sizes from disk and groups them
 * by folder. No state is kept between calls.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "pkg/context/context.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/format_value.h"
#include "pkg/utils/sys_error.h"

namespace tolvar::context {
namespace {

// The limits of the store's estimates and previews.
constexpr int kMaxFiles = 10000;
constexpr std::int64_t kMaxTokens = 1000000;
constexpr int kListingLevels = 4;
// A flat price per file, independent of its size: 4 listed files cost 40 tokens.
constexpr std::int64_t kTokensPerListedFile = 10;
constexpr std::size_t kTopItems = 10;

Json Strings(const std::vector<std::string>& v) {
  // Starting from an array makes an empty list show as an empty array and not as null.
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

// A result can hold a folder and an error together, so only a missing folder counts as failure. In
// that case the collector must have set the error, which is dereferenced here.
Result<folderproc::ProjectFolder> Scan(const std::string& path, const PatternSettings& patterns) {
  auto r = folderproc::CollectProjectFolderInfoWithLimits(path, &patterns, kMaxFiles, kMaxTokens);
  // A limit still gives the partial folder, which is the estimate.
  if (!r.folder) return Fail(Wrap(*r.error, "error analyzing folder"));
  return std::move(*r.folder);
}

Result<folderproc::ProjectFolder> List(const std::string& path, const PatternSettings& patterns) {
  auto r = folderproc::CollectCompactListingWithLimits(path, &patterns, kListingLevels, kMaxFiles, kMaxTokens);
  // Stricter than Scan: an error fails the call even if a folder came with it. The "no listing"
  // text covers a result that has neither.
  if (r.error || !r.folder) return Fail(Wrap(r.error ? *r.error : Error("no listing"), "error collecting folder listing"));
  return std::move(*r.folder);
}

// The folder of a relative file path cut to two levels; "." at the top.
std::string getTopLevelDir(std::string rel, std::size_t levels) {
  // Both separators then split alike, so "a\b\f.txt" and "a/b/f.txt" fall into the same group.
  std::replace(rel.begin(), rel.end(), '\\', '/');
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rel.find('/', start);
    parts.push_back(rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The last part is the file name. The loop pushes at least one part, so there is always one to
  // remove; "top.txt" leaves none and gives ".", while "a/b/c/deep.txt" gives "a/b".
  parts.pop_back();
  if (parts.empty()) return ".";
  std::string out;
  for (std::size_t i = 0; i < parts.size() && i < levels; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

void buildTopItems(const std::string& folder, const std::vector<folderproc::ProjectFile>& files, FolderPreview& preview) {
  std::map<std::string, PreviewItem> groups;
  for (const auto& f : files) {
    struct stat st;
    std::string full = (std::filesystem::path(folder) / f.file_path).string();
    // A file that can't be read by now, for example one deleted since the scan, counts in neither
    // the total nor a group.
    if (::stat(full.c_str(), &st) != 0) continue;
    preview.total_size += st.st_size;
    std::string group = getTopLevelDir(f.file_path, 2);
    // The first access creates the group's item; later files of the group only add to its size and
    // count.
    PreviewItem& item = groups[group];
    item.path = group;
    item.is_dir = true;
    item.size += st.st_size;
    item.file_count += 1;
  }
  for (auto& [_, item] : groups) preview.top_items.push_back(std::move(item));
  // The map yields groups in path order and the stable sort keeps that order for equal sizes, so
  // the same files give the same list each time.
  std::stable_sort(preview.top_items.begin(), preview.top_items.end(),
                   [](const PreviewItem& a, const PreviewItem& b) { return a.size > b.size; });
  if (preview.top_items.size() > kTopItems) preview.top_items.resize(kTopItems);
}

}  // namespace

Result<std::int64_t> EstimateFolderTokens(const std::string& path, int mode, const PatternSettings& patterns) {
  if (mode == kDoNotInclude) return 0;
  if (mode == kLoadAsRequired) {
    auto listing = List(path, patterns);
    if (!listing) return Fail(listing.error());
    return static_cast<std::int64_t>(listing->files.size()) * kTokensPerListedFile;
  }
  // Modes other than the two handled above end here. A partial scan still returns its total, but
  // only one without an error is logged.
  auto r = folderproc::CollectProjectFolderInfoWithLimits(path, &patterns, kMaxFiles, kMaxTokens);
  if (!r.folder) return Fail(Wrap(*r.error, "error analyzing folder"));
  if (!r.error) TLOG("EstimateFolderTokens - AlwaysInclude: estimated {} tokens", r.folder->total_tokens);
  return r.folder->total_tokens;
}

Result<FolderPreview> GetFolderPreview(const std::string& path, int mode, const PatternSettings& patterns) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Wrap(ErrnoError("stat", path, errno), fmt::format("error accessing folder {}", path)));
  }
  // Checked before the mode, so a preview of something that isn't a directory fails even for
  // kDoNotInclude.
  if (!S_ISDIR(st.st_mode)) return Failf("{} is not a directory", path);
  FolderPreview preview;
  if (mode == kDoNotInclude) return preview;
  TLOG("GetFolderPreview - Path: {}, Mode: {}, Include: {}, Exclude: {}", path, String(mode),
       FormatValue(Strings(patterns.include_patterns)), FormatValue(Strings(patterns.exclude_patterns)));
  std::vector<folderproc::ProjectFile> files;
  if (mode == kAlwaysInclude) {
    auto folder = Scan(path, patterns);
    if (!folder) return Fail(folder.error());
    preview.estimated_tokens = folder->total_tokens;
    files = std::move(folder->files);
  } else if (mode == kLoadAsRequired) {
    auto listing = List(path, patterns);
    if (!listing) return Fail(listing.error());
    preview.estimated_tokens = static_cast<std::int64_t>(listing->files.size()) * kTokensPerListedFile;
    TLOG("GetFolderPreview - LoadAsRequired mode: found {} files, estimated {} tokens", listing->files.size(),
         preview.estimated_tokens);
    // Moved last, because the estimate and the log line still need the number of files.
    files = std::move(listing->files);
  }
  buildTopItems(path, files, preview);
  TLOG("GetFolderPreview - Final result: {} tokens, {} bytes, {} top items", preview.estimated_tokens,
       preview.total_size, preview.top_items.size());
  return preview;
}

}  // namespace tolvar::context
