#include "pkg/corpus/document_processor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "pkg/corpus/pdf_extractor.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/sys_error.h"
#include "platform/unicode/unicode.h"

namespace tolvar::corpus {
namespace {

// The last path element; both separators count, as file names may come
// from any system.
std::string_view LastElement(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The last element as this system names files.
std::string_view FileName(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// From the last "." of the last element, the dot included; empty without one.
std::string_view Extension(std::string_view path) {
  std::string_view last = LastElement(path);
  std::size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = unicode::DecodeRune(s, i, &cp);
    if (cp == unicode::kReplacement && n == 1) return false;
    i += n;
  }
  return true;
}

// Each byte that starts no valid sequence becomes U+FFFD.
std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = unicode::DecodeRune(s, i, &cp);
    if (cp == unicode::kReplacement && n == 1) out += "\xEF\xBF\xBD";
    else out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Moves `i` forward by up to `count` code points of valid UTF-8 and returns
// how many it passed.
int64_t Advance(std::string_view s, std::size_t& i, int64_t count) {
  int64_t passed = 0;
  while (passed < count && i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    i += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    ++passed;
  }
  i = std::min(i, s.size());
  return passed;
}

}  // namespace

Json ToJson(const DocumentChunk& c) {
  Json j = {{"id", c.id}, {"content", c.content}, {"position", c.position}};
  if (!c.metadata.empty()) j["metadata"] = c.metadata;
  return j;
}

Json ToJson(const ProcessedDocument& d) {
  Json chunks = Json::array();
  for (const auto& c : d.chunks) chunks.push_back(ToJson(c));
  return Json{{"id", d.id},
              {"corpus_id", d.corpus_id},
              {"file_path", d.file_path},
              {"file_type", d.file_type},
              {"file_hash", d.file_hash},
              {"chunks", std::move(chunks)},
              {"metadata", d.metadata},
              {"last_indexed", FormatRFC3339Nano(d.last_indexed)}};
}

DocumentType getDocumentType(std::string_view file_path) {
  std::string_view ext = Extension(file_path);
  if (ext.empty()) return {};
  std::string lower = unicode::ToLower(ext.substr(1));
  if (lower == "txt") return "txt";
  if (lower == "md" || lower == "markdown") return "md";
  if (lower == "pdf") return "pdf";
  if (lower == "html" || lower == "htm") return "html";
  return {};
}

std::vector<std::string> SupportedFileTypes() { return {".txt", ".md", ".markdown", ".pdf", ".html", ".htm"}; }

bool IsFileTypeSupported(std::string_view file_path) { return !getDocumentType(file_path).empty(); }

Result<std::string> calculateFileHash(const std::filesystem::path& file_path) {
  int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", file_path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return Fail("sha256: cannot start the digest");
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError("read", file_path, e));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Result<std::string> extractContent(const Context& ctx, const std::filesystem::path& file_path,
                                   const DocumentType& type, Json& metadata) {
  if (type == "pdf") return PDFExtractor().ExtractText(ctx, file_path);
  if (type != "txt" && type != "md" && type != "html") return Failf("unsupported document type: {}", type);
  auto text = ReadFile(file_path);
  if (!text) return Fail(Wrap(text.error(), "failed to read file"));
  if (type == "md") {
    std::string_view rest = *text;
    for (;;) {
      std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (line.starts_with("# ")) {
        metadata["title"] = std::string(line.substr(2));  // a carriage return stays
        break;
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return text;
}

DocumentProcessor::DocumentProcessor(int chunk_size, int chunk_overlap)
    : chunk_size_(std::max(chunk_size, 1)), chunk_overlap_(std::clamp(chunk_overlap, 0, chunk_size_ - 1)) {}

ChunkCursor::ChunkCursor(const DocumentProcessor& processor, std::string_view text, std::string file_hash)
    : text_(text),
      file_hash_(std::move(file_hash)),
      size_(processor.chunk_size()),
      step_(processor.chunk_size() - processor.chunk_overlap()) {}

bool ChunkCursor::Next(DocumentChunk& out) {
  if (start_byte_ >= text_.size()) return false;
  std::size_t end_byte = start_byte_;
  int64_t end = start_ + Advance(text_, end_byte, size_);
  out.id = fmt::format("{}/chunk_{}", file_hash_, number_);
  out.content.assign(text_.substr(start_byte_, end_byte - start_byte_));
  out.position = start_;
  out.metadata = Json{{"chunk_index", number_}, {"start_pos", start_}, {"end_pos", end}};
  start_ += Advance(text_, start_byte_, step_);
  ++number_;
  return true;
}

void ChunkCursor::Skip(int64_t n) {
  for (; n > 0 && start_byte_ < text_.size(); --n, ++number_) start_ += Advance(text_, start_byte_, step_);
}

std::vector<DocumentChunk> DocumentProcessor::chunkContent(std::string_view text, const std::string& file_hash) const {
  std::vector<DocumentChunk> chunks;
  std::string sanitized;
  if (!IsValidUTF8(text)) {
    sanitized = Sanitize(text);
    text = sanitized;
  }
  ChunkCursor cursor(*this, text, file_hash);
  for (DocumentChunk c; cursor.Next(c);) chunks.push_back(std::move(c));
  return chunks;
}

Result<ExtractedDocument> DocumentProcessor::ExtractDocument(const Context& ctx, const std::string& corpus_id,
                                                             const std::string& file_path) const {
  struct stat st {};
  if (::stat(file_path.c_str(), &st) != 0) return Fail(Wrap(ErrnoError("stat", file_path, errno), "failed to stat file"));
  // A device or a pipe would be read without end, or block the run.
  if (!S_ISREG(st.st_mode)) return Failf("failed to stat file: {} is not a regular file", file_path);
  auto size = static_cast<std::uintmax_t>(st.st_size);
  if (size > kMaxDocumentSize) {
    return Failf("file size {} exceeds maximum allowed size of {} bytes", size, kMaxDocumentSize);
  }
  DocumentType type = getDocumentType(file_path);
  if (type.empty()) return Failf("unsupported file type: {}", Extension(file_path));
  auto hash = calculateFileHash(file_path);
  if (!hash) return Fail(Wrap(hash.error(), "failed to calculate file hash"));
  Json metadata = Json::object();
  auto text = extractContent(ctx, file_path, type, metadata);
  if (!text) return Fail(Wrap(text.error(), "failed to extract content"));

  ExtractedDocument out;
  out.text = IsValidUTF8(*text) ? std::move(*text) : Sanitize(*text);
  const auto points = static_cast<int64_t>(unicode::CountCodePoints(out.text));
  const int64_t step = chunk_size_ - chunk_overlap_;
  out.chunk_count = points == 0 ? 0 : (points - 1) / step + 1;
  metadata["file_name"] = std::string(FileName(file_path));
  metadata["file_size"] = static_cast<int64_t>(st.st_size);
  metadata["modified_time"] = static_cast<int64_t>(st.st_mtim.tv_sec);
  metadata["word_count"] = unicode::CountWords(out.text);
  metadata["chunk_count"] = out.chunk_count;
  ProcessedDocument& doc = out.document;
  doc.id = fmt::format("{}/{}/{}", corpus_id, type, *hash);
  doc.corpus_id = corpus_id;
  doc.file_path = file_path;
  doc.file_type = type;
  doc.file_hash = std::move(*hash);
  doc.metadata = std::move(metadata);
  doc.last_indexed = Now();
  return out;
}

Result<ProcessedDocument> DocumentProcessor::ProcessDocument(const Context& ctx, const std::string& corpus_id,
                                                             const std::string& file_path) const {
  auto extracted = ExtractDocument(ctx, corpus_id, file_path);
  if (!extracted) return Fail(extracted.error());
  ProcessedDocument doc = std::move(extracted->document);
  ChunkCursor cursor(*this, extracted->text, doc.file_hash);
  doc.chunks.reserve(static_cast<std::size_t>(extracted->chunk_count));
  for (DocumentChunk c; cursor.Next(c);) doc.chunks.push_back(std::move(c));
  return doc;
}

}  // namespace tolvar::corpus
