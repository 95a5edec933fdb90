// The version and build time stamped in by the build.
#pragma once

#include <string>

#include "pkg/utils/json.h"

namespace tolvar::version {

extern const char* const Version;
extern const char* const BuildDate;

struct VersionInfo {
  std::string version;
  std::string build_date;
  std::string os;    // as "linux"
  std::string arch;  // as "amd64"
};

// {"version", "buildDate", "os", "arch"}
void to_json(Json& j, const VersionInfo& v);

VersionInfo GetVersionInfo();
// "Tolvar Desktop v<version> (built <date>, <os>/<arch>)"
std::string GetFullVersion();
// True in development (debug) builds, false in release builds.
bool IsDevelopmentBuild();

}  // namespace tolvar::version
