// Turns one corpus file into text chunks ready for embedding: checks its size
// and type, hashes it, extracts its text and cuts it into overlapping chunks.
// Keeps no state between files and writes nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/context.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "pkg/utils/time.h"

namespace tolvar::corpus {

// "txt", "md", "pdf" or "html"; empty for an unsupported file.
using DocumentType = std::string;

inline constexpr std::uintmax_t kMaxDocumentSize = 104857600;  // 100 MiB
inline constexpr int kDefaultChunkSize = 2000;                  // code points
inline constexpr int kDefaultChunkOverlap = 200;

struct DocumentChunk {
  std::string id;  // "<file hash>/chunk_<n>"
  std::string content;
  int64_t position = 0;  // code-point offset in the extracted text
  Json metadata = Json::object();  // chunk_index, start_pos, end_pos
};

struct ProcessedDocument {
  std::string id;  // "<corpus id>/<type>/<file hash>"
  std::string corpus_id;
  std::string file_path;
  DocumentType file_type;
  std::string file_hash;  // SHA-256, lower-case hex
  std::vector<DocumentChunk> chunks;
  Json metadata = Json::object();
  Timestamp last_indexed;
};

Json ToJson(const DocumentChunk& c);
Json ToJson(const ProcessedDocument& d);

// From the extension of the last path element, case-insensitive.
DocumentType getDocumentType(std::string_view file_path);
// ".txt", ".md", ".markdown", ".pdf", ".html", ".htm"
std::vector<std::string> SupportedFileTypes();
bool IsFileTypeSupported(std::string_view file_path);
// SHA-256 of the whole file as lower-case hex; open and read errors as they are.
Result<std::string> calculateFileHash(const std::filesystem::path& file_path);
// The text of the file (markup of HTML and Markdown stays) and what it tells
// of itself: a Markdown file's first "# " line gives "title". `ctx` ends a
// PDF's extraction.
Result<std::string> extractContent(const Context& ctx, const std::filesystem::path& file_path,
                                   const DocumentType& type, Json& metadata);

// A processed file whose chunks are cut one at a time (see ChunkCursor), so
// that a large file never holds all of its chunks at once.
// Text, Markdown and HTML files are read as a stream: `text` stays empty and
// the cursor reads the file again through a window of a few chunks, unless
// the file is small enough to be kept as read (see ExtractDocument).
struct ExtractedDocument {
  ProcessedDocument document;  // every field but `chunks`
  std::string text;            // valid UTF-8; empty when `streamed`
  bool streamed = false;
  int64_t file_size = 0;
  int64_t chunk_count = 0;
  // The file read, so that a cursor reading it again reads no other.
  dev_t device = 0;
  ino_t inode = 0;
};

class DocumentProcessor;
struct StreamedText;

// The chunks of an extracted text in order, each cut when asked for.
class ChunkCursor {
 public:
  ChunkCursor(const DocumentProcessor& processor, std::string_view text, std::string file_hash);
  // Over `doc.text`, or over the file again when it was streamed; a file
  // that no longer has the digest it was extracted with ends in an error.
  ChunkCursor(const DocumentProcessor& processor, const ExtractedDocument& doc);
  ChunkCursor(const ChunkCursor&) = delete;
  ChunkCursor& operator=(const ChunkCursor&) = delete;
  ~ChunkCursor();

  // The next chunk, or false at the end or on an error (see status).
  bool Next(DocumentChunk& out);
  // Passes over up to `n` chunks without cutting them.
  void Skip(int64_t n);
  // The number of the chunk Next gives next.
  int64_t number() const { return number_; }
  // Why reading the file stopped early; Ok otherwise.
  Status status() const;
  // The most bytes of the file's text held at once while streaming.
  std::size_t peak_buffer_bytes() const { return peak_bytes_; }

 private:
  // Keeps at least one chunk's worth of text after start_byte_ in the window.
  void Fill();

  std::unique_ptr<StreamedText> stream_;
  std::string window_;
  std::optional<Error> error_;
  std::size_t peak_bytes_ = 0;
  std::string_view text_;
  std::string file_hash_;
  int64_t size_;
  int64_t step_;
  std::size_t start_byte_ = 0;
  int64_t start_ = 0;
  int64_t number_ = 0;
};

class DocumentProcessor {
 public:
  // A chunk size below 1 counts as 1, and the overlap is kept below the size
  // so that every chunk starts after the one before.
  explicit DocumentProcessor(int chunk_size = kDefaultChunkSize, int chunk_overlap = kDefaultChunkOverlap);

  Result<ProcessedDocument> ProcessDocument(const Context& ctx, const std::string& corpus_id,
                                            const std::string& file_path) const;
  // All of ProcessDocument but the chunks, which a ChunkCursor over the
  // returned text cuts. A text file of at most `keep_up_to` bytes (0: none)
  // keeps the text read for its digest, so that it is cut without a second
  // read.
  Result<ExtractedDocument> ExtractDocument(const Context& ctx, const std::string& corpus_id,
                                            const std::string& file_path, std::size_t keep_up_to = 0) const;
  // Chunks of `text` by code points (invalid bytes count as one U+FFFD each).
  std::vector<DocumentChunk> chunkContent(std::string_view text, const std::string& file_hash) const;

  int chunk_size() const { return chunk_size_; }
  int chunk_overlap() const { return chunk_overlap_; }

 private:
  int chunk_size_;
  int chunk_overlap_;
};

}  // namespace tolvar::corpus
