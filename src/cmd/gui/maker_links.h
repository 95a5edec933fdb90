// The maker's web pages, opened from the Help menu.
#pragma once

namespace tolvar::cmd {

inline constexpr char kDocumentationURL[] = "https://tolvar.app/docs/";
inline constexpr char kSupportURL[] = "https://tolvar.app/support/";

}  // namespace tolvar::cmd
