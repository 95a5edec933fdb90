// The text of PDF files through the external program pdftotext.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/utils/context.h"
#include "pkg/utils/error.h"

namespace tolvar::corpus {

inline constexpr const char* kPDFToolMissing =
    "pdftotext command not available. Please install poppler-utils (apt-get install poppler-utils or brew install "
    "poppler)";
inline constexpr const char* kPDFProtected = "PDF is password protected or encrypted";

// Whether pdftotext is found on the search path; nothing is run.
bool CheckPDFSupport();

class PDFExtractor {
 public:
  // Whether pdftotext is found now.
  PDFExtractor();
  explicit PDFExtractor(bool available) : available_(available) {}

  bool available() const { return available_; }
  // Runs "pdftotext -layout -nopgbrk <file> -" and cleans what it prints.
  Result<std::string> ExtractText(const Context& ctx, const std::filesystem::path& file_path) const;

 private:
  bool available_;
};

// One blank line at most between paragraphs, none at the start, lines
// trimmed, form feeds as line breaks and tabs as spaces.
std::string cleanPDFText(std::string_view raw);

}  // namespace tolvar::corpus
