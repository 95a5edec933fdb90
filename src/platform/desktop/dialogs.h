// Native file and folder dialogs. A cancelled dialog gives "" or an empty
// list, never an error.
#pragma once

#include <string>
#include <vector>

#include "pkg/utils/context.h"
#include "pkg/utils/error.h"

namespace tolvar::desktop {

struct FileFilter {
  std::string display_name;
  std::string pattern;  // patterns separated by ";", as "*.jpg;*.png"
};

struct DialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual Result<std::string> OpenDirectory(const Context& ctx, const DialogOptions& options) = 0;
  virtual Result<std::string> OpenFile(const Context& ctx, const DialogOptions& options) = 0;
  virtual Result<std::vector<std::string>> OpenMultipleFiles(const Context& ctx, const DialogOptions& options) = 0;
};

}  // namespace tolvar::desktop
