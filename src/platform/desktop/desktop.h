// What the desktop offers the back end besides the page: the system browser,
// the file manager and the clipboard.
//
// Thread safety: every method may be called from any worker thread at once
// (the bridge calls them from the page's calls); an implementation keeps no
// state of its own but what it locks. The window's does its GTK work on the
// main thread while the caller waits, so ClipboardText is never called from
// the main thread itself.
#pragma once

#include <string>
#include <string_view>

#include "pkg/utils/context.h"
#include "pkg/utils/error.h"

namespace tolvar::desktop {

// Only http, https and mailto addresses are handed to the system.
bool IsOpenableURL(std::string_view url);

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Opens the address with the system's handler; other schemes are refused.
  virtual Status OpenURL(const std::string& url) = 0;
  // Shows a folder in the file manager; never runs a file's handler.
  virtual Status OpenFolder(const std::string& path) = 0;
  virtual Result<std::string> ClipboardText(const Context& ctx) = 0;
};

}  // namespace tolvar::desktop
