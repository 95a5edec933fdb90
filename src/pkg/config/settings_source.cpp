#include "pkg/config/settings_source.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/config/config_provider.h"

namespace tolvar::config {

namespace {

// What tells one version of the file from another without reading it. Saves
// replace the file whole (a new inode); an edit in place moves the change time.
struct Stamp {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const Stamp& o) const {
    return path == o.path && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

class FileSource final : public SettingsSource {
 public:
  Result<UserSettings> Current() const override {
    const ConfigProvider& provider = GetConfigProvider();
    auto path = provider.GetUserConfigFilePath();
    if (!path) return Fail(path.error());
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
      // No file: the defaults. Anything else the read below reports.
      if (errno == ENOENT) return DefaultUserSettings();
      return provider.LoadSettings();
    }
    const Stamp stamp{path->string(), st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    {
      std::lock_guard lock(mu_);
      if (last_ && last_->first == stamp) return last_->second;
    }
    auto settings = provider.LoadSettings();
    if (!settings) return settings;
    std::lock_guard lock(mu_);
    last_.emplace(stamp, *settings);
    return settings;
  }

 private:
  mutable std::mutex mu_;
  mutable std::optional<std::pair<Stamp, UserSettings>> last_;
};

}  // namespace

std::shared_ptr<const SettingsSource> FileSettingsSource() {
  static auto* source = new std::shared_ptr<const SettingsSource>(std::make_shared<FileSource>());
  return *source;
}

}  // namespace tolvar::config
