// Memory of a process tree as distinct physical pages: every page that any
// process of the tree has mapped and present counts once, however many of
// them share it. Unlike PSS this does not move with other processes on the
// machine that happen to share the same libraries. Needs the right to read
// page frame numbers (root).
//   tree_pages <pid>   prints "<kB> <processes>"
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

std::vector<int> Tree(int root) {
  std::vector<int> all{root};
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::error_code ec;
    // Children of any thread: WebKit starts its processes from helper threads.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(all[i]) + "/task", ec)) {
      std::ifstream children(task.path() / "children");
      int child;
      while (children >> child) all.push_back(child);
    }
  }
  return all;
}

// Adds the frames of the present pages of `pid` to `frames`; false when the
// frame numbers cannot be read.
bool AddFrames(int pid, std::unordered_set<std::uint64_t>& frames) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  int pagemap = ::open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (!smaps || pagemap < 0) {
    if (pagemap >= 0) ::close(pagemap);
    return true;  // gone meanwhile
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  bool readable = true;
  std::string line;
  std::uint64_t begin = 0, end = 0;
  std::vector<std::uint64_t> entries;
  while (std::getline(smaps, line)) {
    unsigned long long b, e;
    if (std::sscanf(line.c_str(), "%llx-%llx ", &b, &e) == 2 && line.find(':') > line.find(' ')) {
      begin = b;
      end = e;
      continue;
    }
    unsigned long kb;
    if (std::sscanf(line.c_str(), "Rss: %lu kB", &kb) != 1 || kb == 0) continue;
    std::size_t pages = (end - begin) / static_cast<std::uint64_t>(page);
    entries.resize(pages);
    ssize_t n = ::pread(pagemap, entries.data(), pages * 8, static_cast<off_t>(begin / page * 8));
    for (ssize_t i = 0; i < n / 8; ++i) {
      std::uint64_t v = entries[static_cast<std::size_t>(i)];
      if (!(v >> 63 & 1)) continue;
      std::uint64_t frame = v & ((std::uint64_t{1} << 55) - 1);
      if (frame == 0) readable = false;
      frames.insert(frame);
    }
  }
  ::close(pagemap);
  return readable;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tree_pages <pid>\n");
    return 2;
  }
  std::unordered_set<std::uint64_t> frames;
  auto pids = Tree(std::atoi(argv[1]));
  for (int pid : pids) {
    if (!AddFrames(pid, frames)) {
      std::fprintf(stderr, "tree_pages: page frame numbers are hidden (needs root)\n");
      return 1;
    }
  }
  std::printf("%zu %zu\n", frames.size() * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024, pids.size());
  return 0;
}
