/*
 * Turns a PDF into plain text by running pdftotext as a child process and tidying what it prints.
 * The constructor looks the tool up once, and ExtractText refuses to start without it. A
 * successful run passes its standard output through cleanPDFText; failures come back as error
 * results.
 */
#include "pkg/corpus/pdf_extractor.h"

#include <vector>

#include "platform/process/process.h"
#include "platform/unicode/unicode.h"

namespace tolvar::corpus {

bool CheckPDFSupport() { return process::LookPath("pdftotext").has_value(); }

// The answer is kept, so a tool installed later is noticed only by a new extractor.
PDFExtractor::PDFExtractor() : available_(CheckPDFSupport()) {}

Result<std::string> PDFExtractor::ExtractText(const Context& ctx, const std::filesystem::path& file_path) const {
  if (!available_) return Fail(kPDFToolMissing, ErrorKind::kUnavailable);
  std::string path = file_path.string();
  // A name that begins with "-" would be read as an option.
  if (path.starts_with("-")) path = "./" + path;
  process::Options options;
  options.program = "pdftotext";
  options.args = {"-layout", "-nopgbrk", path, "-"};
  auto run = process::RunAndCapture(ctx, options);
  if (!run) return Fail(WrapText(run.error(), fmt::format("pdftotext failed: {} (stderr: )", run.error())));
  if (!run->status.Success()) {
    // Either word in the error output, matched by case, marks the failure as a protected file.
    if (run->err.find("password") != std::string::npos || run->err.find("encrypted") != std::string::npos) {
      return Fail(kPDFProtected);
    }
    return Failf("pdftotext failed: {} (stderr: {})", run->status.ToString(), run->err);
  }
  return cleanPDFText(run->out);
}

std::string cleanPDFText(std::string_view raw) {
  std::vector<std::string_view> kept;
  for (std::size_t pos = 0;;) {
    std::size_t nl = raw.find('\n', pos);
    std::string_view line = unicode::TrimSpace(raw.substr(pos, nl == std::string_view::npos ? raw.npos : nl - pos));
    // A blank line is kept only after a non-blank one: leading blanks vanish, and "a\n\n\nb" gives
    // a, one blank, b.
    if (!line.empty() || (!kept.empty() && !kept.back().empty())) kept.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::string text;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) text += '\n';
    text += kept[i];
  }
  for (char& c : text) {
    if (c == '\f') c = '\n';
    else if (c == '\t') c = ' ';
  }
  // Form feeds inside lines can still make runs of line breaks.
  for (std::size_t at; (at = text.find("\n\n\n")) != std::string::npos;) {
    std::string collapsed;
    collapsed.reserve(text.size());
    std::size_t from = 0;
    for (; at != std::string::npos; at = text.find("\n\n\n", from)) {
      collapsed.append(text, from, at - from);
      collapsed += "\n\n";
      from = at + 3;
    }
    collapsed.append(text, from);
    text = std::move(collapsed);
  }
  return std::string(unicode::TrimSpace(text));
}

}  // namespace tolvar::corpus
