/*
 * Fixes the version, build date and target platform at compile time and serves them as constants,
 * a struct, JSON and one line of text.
 */
#include "pkg/version/version.h"

#include <fmt/format.h>

#ifndef TOLVAR_VERSION
#define TOLVAR_VERSION "dev"
#endif
#ifndef TOLVAR_BUILD_DATE
#define TOLVAR_BUILD_DATE "unknown"
#endif
#ifndef TOLVAR_DEVELOPMENT
// Without a definition from the build this counts as development; a release must define it as 0.
#define TOLVAR_DEVELOPMENT 1
#endif

namespace tolvar::version {
namespace {

constexpr const char* kOS =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "darwin";
#elif defined(_WIN32)
    "windows";
#else
    "unknown";
#endif

// The target compiled for, not the host: an x86_64 build run under emulation still says "amd64".
constexpr const char* kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#else
    "unknown";
#endif

}  // namespace

// Linkable from other files only because version.h declares it extern; a namespace-scope const is
// otherwise local.
const char* const Version = TOLVAR_VERSION;
const char* const BuildDate = TOLVAR_BUILD_DATE;

void to_json(Json& j, const VersionInfo& v) {
  j = Json{{"version", v.version}, {"buildDate", v.build_date}, {"os", v.os}, {"arch", v.arch}};
}

VersionInfo GetVersionInfo() { return VersionInfo{Version, BuildDate, kOS, kArch}; }

std::string GetFullVersion() {
  // With no macros defined, on x86_64 Linux: "Tolvar Desktop vdev (built unknown, linux/amd64)".
  return fmt::format("Tolvar Desktop v{} (built {}, {}/{})", Version, BuildDate, kOS, kArch);
}

bool IsDevelopmentBuild() { return TOLVAR_DEVELOPMENT != 0; }

}  // namespace tolvar::version
