#include "pkg/corpus/document_processor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include <openssl/evp.h>

#include "pkg/corpus/pdf_extractor.h"
#include "pkg/utils/fd_reader.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/sys_error.h"
#include "platform/unicode/unicode.h"

namespace tolvar::corpus {
namespace {

// The last path element; both separators count, as file names may come
// from any system.
// The digest's end, as lower-case hex.
std::string FinalHex(EVP_MD_CTX* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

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
    // Eight ASCII bytes are eight code points.
    if (count - passed >= 8 && s.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        passed += 8;
        continue;
      }
    }
    unsigned char b = static_cast<unsigned char>(s[i]);
    i += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    ++passed;
  }
  i = std::min(i, s.size());
  return passed;
}

// Decodes `raw` from its start, appending valid UTF-8 to `out` (each byte
// that starts no valid sequence becomes U+FFFD, as in Sanitize) and calling
// `on_rune(code point, its bytes)`. Before the end of the file the last three
// bytes wait for the next block, so that a sequence cut by a block edge reads
// as it does in the whole text. Returns the bytes used.
template <class F>
std::size_t DecodeBlock(std::string_view raw, bool at_end, std::string& out, F&& on_rune) {
  std::size_t i = 0;
  const std::size_t limit = at_end ? raw.size() : (raw.size() < 4 ? 0 : raw.size() - 3);
  while (i < limit) {
    // Runs of ASCII are copied whole; a byte-sized append is mostly call.
    std::size_t j = i;
    for (std::uint64_t word; j + 8 <= limit; j += 8) {
      std::memcpy(&word, raw.data() + j, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) break;
    }
    while (j < limit && static_cast<unsigned char>(raw[j]) < 0x80) ++j;
    if (j > i) {
      out.append(raw.data() + i, j - i);
      // A reader that takes a run of ASCII at once spares a call per byte.
      if constexpr (requires { on_rune.Ascii(raw.substr(i, j - i)); }) {
        on_rune.Ascii(raw.substr(i, j - i));
        i = j;
      } else {
        for (; i < j; ++i) on_rune(static_cast<char32_t>(raw[i]), raw.substr(i, 1));
      }
      continue;
    }
    char32_t cp;
    std::size_t n = unicode::DecodeRune(raw, i, &cp);
    if (cp == unicode::kReplacement && n == 1) out += "\xEF\xBF\xBD";
    else out.append(raw.substr(i, n));
    on_rune(cp, raw.substr(i, n));
    i += n;
  }
  return i;
}

// A corpus file opened for reading, never through a link, whenever one took
// its place: the caller reads what was checked, through the descriptor.
struct OpenedFile {
  OpenedFile() = default;
  OpenedFile(OpenedFile&& o) noexcept : fd(std::exchange(o.fd, -1)), st(o.st) {}
  OpenedFile& operator=(OpenedFile&&) = delete;
  ~OpenedFile() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  struct stat st {};
};

// Failures: "<path> is a symbolic link", "<path> is not a regular file", or
// the errno's words after "<verb> <path>".
Result<OpenedFile> OpenRegularFile(const std::filesystem::path& path, std::string_view verb) {
  OpenedFile f;
  // Not waiting on a FIFO: what it is shows only once it is open. Reading a
  // file to index it leaves its access time as it was (and spares the write
  // of its inode), where the process may: once refused, no more asked.
  static std::atomic<bool> noatime_allowed = true;
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  bool noatime = noatime_allowed.load(std::memory_order_relaxed);
  f.fd = ::open(path.c_str(), kFlags | (noatime ? O_NOATIME : 0));
  if (f.fd < 0 && noatime && errno == EPERM) {
    noatime_allowed.store(false, std::memory_order_relaxed);
    noatime = false;
    f.fd = ::open(path.c_str(), kFlags);
  }
  if (f.fd < 0) {
    if (errno == ELOOP) return Failf("{} is a symbolic link", path.string());
    return Fail(ErrnoError(verb, path, errno));
  }
  if (::fstat(f.fd, &f.st) != 0) return Fail(ErrnoError(verb, path, errno));
  // A device or a pipe would be read without end, or block the run.
  if (!S_ISREG(f.st.st_mode)) return Failf("{} is not a regular file", path.string());
  // Reads of a regular file never block; a blocking descriptor for the rest
  // (of the flags that can change, only O_NOATIME was set with it).
  ::fcntl(f.fd, F_SETFL, noatime ? O_NOATIME : 0);
  return f;
}

}  // namespace

// A text file read a block at a time as valid UTF-8, its bytes digested.
struct StreamedText {
  static constexpr std::size_t kBlock = 16384;

  ~StreamedText() {
    if (fd >= 0) ::close(fd);
    Spare& spare = Spares();
    if (md && spare.digests.size() < 4) spare.digests.push_back(std::move(md));
    if (raw.capacity() <= kBlock + 1 && raw.capacity() > spare.raw.capacity()) raw.swap(spare.raw);
  }

  // What a thread's streams leave for the next one.
  struct Spare {
    std::vector<std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>> digests;
    std::string raw;
  };
  static Spare& Spares() {
    thread_local Spare spare;
    return spare;
  }
  // SHA-256 looked up once, not at every digest's start.
  static const EVP_MD* Sha256() {
    static const EVP_MD* md = [] {
      const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
      return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return md;
  }

  // Takes the opened file over.
  static Result<std::unique_ptr<StreamedText>> Open(const std::string& path, OpenedFile&& file) {
    auto s = std::make_unique<StreamedText>();
    s->path = path;
    s->expected = static_cast<int64_t>(file.st.st_size);
    s->fd = std::exchange(file.fd, -1);
    // The digest and the read buffer of the file before on this thread are
    // taken again: a run of small files makes neither anew for each.
    Spare& spare = Spares();
    if (!spare.digests.empty()) {
      s->md.reset(spare.digests.back().release());
      spare.digests.pop_back();
    } else {
      s->md.reset(EVP_MD_CTX_new());
    }
    s->raw.swap(spare.raw);
    s->raw.clear();
    if (!s->md || EVP_DigestInit_ex(s->md.get(), Sha256(), nullptr) != 1) {
      return Fail("sha256: cannot start the digest");
    }
    return s;
  }

  // Appends the text of the next block to `out`; false once the file is done.
  template <class F>
  Result<bool> Read(std::string& out, F&& on_rune) {
    if (at_end) return false;
    const std::size_t kept = raw.size();
    // The last block asks for one byte more than the size the file had when
    // opened: a read that stops at that size is its end, with no read more
    // to find it (a file that grew is read on).
    std::size_t want = kBlock;
    const int64_t left = expected - bytes;
    if (left >= 0 && left < static_cast<int64_t>(kBlock)) want = static_cast<std::size_t>(left) + 1;
    raw.resize(kept + want);
    ssize_t n;
    do n = ::read(fd, raw.data() + kept, want);
    while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(ErrnoError("read", path, errno));
    raw.resize(kept + static_cast<std::size_t>(n));
    if (n == 0 || (bytes + n == expected && static_cast<std::size_t>(n) < want)) at_end = true;
    EVP_DigestUpdate(md.get(), raw.data() + kept, static_cast<std::size_t>(n));
    bytes += n;
    raw.erase(0, DecodeBlock(raw, at_end, out, on_rune));
    return true;
  }

  std::string Digest() { return FinalHex(md.get()); }

  std::string path;
  int fd = -1;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{nullptr, EVP_MD_CTX_free};
  std::string raw;  // bytes read but not yet decoded
  bool at_end = false;
  int64_t bytes = 0;
  int64_t expected = 0;  // the size when opened
};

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

namespace {

Result<std::string> HashOpenedFile(const std::filesystem::path& file_path, int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256: cannot start the digest");
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", file_path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf, static_cast<std::size_t>(n));
  }
  return FinalHex(md.get());
}

// The name under which another program opens what `fd` has open: the very
// file checked, whatever its path names by then.
std::string OpenedFileName(int fd) { return fmt::format("/proc/{}/fd/{}", ::getpid(), fd); }

}  // namespace

Result<std::string> calculateFileHash(const std::filesystem::path& file_path) {
  auto file = OpenRegularFile(file_path, "open");
  if (!file) return Fail(file.error());
  return HashOpenedFile(file_path, file->fd);
}

Result<std::string> extractContent(const Context& ctx, const std::filesystem::path& file_path,
                                   const DocumentType& type, Json& metadata) {
  if (type != "txt" && type != "md" && type != "html" && type != "pdf") {
    return Failf("unsupported document type: {}", type);
  }
  auto file = OpenRegularFile(file_path, "open");
  if (!file) return Fail(Wrap(file.error(), "failed to read file"));
  if (type == "pdf") return PDFExtractor().ExtractText(ctx, OpenedFileName(file->fd));
  std::string read;
  if (int e = ReadToEnd(file->fd, read, static_cast<std::size_t>(file->st.st_size)); e != 0) {
    return Fail(Wrap(ErrnoError("read", file_path, e), "failed to read file"));
  }
  Result<std::string> text = std::move(read);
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

ChunkCursor::ChunkCursor(const DocumentProcessor& processor, const ExtractedDocument& doc)
    : ChunkCursor(processor, doc.text, doc.document.file_hash) {
  if (!doc.streamed) return;
  text_ = {};
  auto file = OpenRegularFile(doc.document.file_path, "open");
  if (!file) {
    error_ = Wrap(file.error(), "failed to read file");
    return;
  }
  // Another file put in its place is no more the one extracted.
  const struct stat st = file->st;
  auto stream = StreamedText::Open(doc.document.file_path, std::move(*file));
  if (!stream) {
    error_ = Wrap(stream.error(), "failed to read file");
    return;
  }
  if (st.st_size != doc.file_size || st.st_dev != doc.device || st.st_ino != doc.inode) {
    error_ = Error(fmt::format("file changed while it was indexed: {}", doc.document.file_path));
    return;
  }
  stream_ = std::move(*stream);
}

ChunkCursor::~ChunkCursor() = default;

Status ChunkCursor::status() const {
  if (error_) return Fail(*error_);
  return Ok();
}

void ChunkCursor::Fill() {
  if (!stream_) return;
  // Four bytes hold any code point, so this many bytes hold a whole chunk.
  const auto want = static_cast<std::size_t>(size_) * 4;
  if (window_.size() - start_byte_ >= want) return;
  window_.erase(0, start_byte_);
  start_byte_ = 0;
  while (window_.size() < want) {
    auto more = stream_->Read(window_, [](char32_t, std::string_view) {});
    if (!more) {
      error_ = Wrap(more.error(), "failed to read file");
    } else if (!*more) {
      if (stream_->Digest() != file_hash_) {
        error_ = Error(fmt::format("file changed while it was indexed: {}", stream_->path));
      }
    } else {
      continue;
    }
    peak_bytes_ = std::max(peak_bytes_, window_.capacity() + stream_->raw.capacity());
    stream_.reset();
    // What a changed file gave is not handed out.
    if (error_) window_.clear();
    break;
  }
  if (stream_) peak_bytes_ = std::max(peak_bytes_, window_.capacity() + stream_->raw.capacity());
  text_ = window_;
}

bool ChunkCursor::Next(DocumentChunk& out) {
  Fill();
  if (start_byte_ >= text_.size()) return false;
  std::size_t end_byte = start_byte_;
  int64_t end = start_ + Advance(text_, end_byte, size_);
  out.id = fmt::format("{}/chunk_{}", file_hash_, number_);
  out.content.assign(text_.substr(start_byte_, end_byte - start_byte_));
  out.position = start_;
  // A chunk taken before into `out` leaves its object: its three values
  // change in place, with no new object made per chunk.
  static const std::array<std::string_view, 3> kPlaces = {"chunk_index", "start_pos", "end_pos"};
  auto* places = out.metadata.get_ptr<Json::object_t*>();
  if (places != nullptr && places->size() == kPlaces.size() &&
      std::equal(places->begin(), places->end(), kPlaces.begin(),
                 [](const auto& entry, std::string_view key) { return entry.first == key; })) {
    auto it = places->begin();
    (it++)->second = number_;
    (it++)->second = start_;
    it->second = end;
  } else {
    out.metadata = Json{{"chunk_index", number_}, {"start_pos", start_}, {"end_pos", end}};
  }
  start_ += Advance(text_, start_byte_, step_);
  ++number_;
  return true;
}

void ChunkCursor::Skip(int64_t n) {
  for (; n > 0; --n, ++number_) {
    Fill();
    if (start_byte_ >= text_.size()) break;
    start_ += Advance(text_, start_byte_, step_);
  }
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
                                                             const std::string& file_path,
                                                             std::size_t keep_up_to) const {
  // Opened once, without following a link, and read through the descriptor.
  auto file = OpenRegularFile(file_path, "stat");
  if (!file) return Fail(Wrap(file.error(), "failed to stat file"));
  const struct stat st = file->st;
  auto size = static_cast<std::uintmax_t>(st.st_size);
  if (size > kMaxDocumentSize) {
    return Failf("file size {} exceeds maximum allowed size of {} bytes", size, kMaxDocumentSize);
  }
  DocumentType type = getDocumentType(file_path);
  if (type.empty()) return Failf("unsupported file type: {}", Extension(file_path));
  ExtractedDocument out;
  out.device = st.st_dev;
  out.inode = st.st_ino;
  Json metadata = Json::object();
  std::string hash;
  int64_t points = 0;
  int64_t words = 0;
  if (type == "pdf") {
    auto digest = HashOpenedFile(file_path, file->fd);
    if (!digest) return Fail(Wrap(digest.error(), "failed to calculate file hash"));
    hash = std::move(*digest);
    auto text = PDFExtractor().ExtractText(ctx, OpenedFileName(file->fd));
    if (!text) return Fail(Wrap(text.error(), "failed to extract content"));
    out.text = IsValidUTF8(*text) ? std::move(*text) : Sanitize(*text);
    points = static_cast<int64_t>(unicode::CountCodePoints(out.text));
    words = static_cast<int64_t>(unicode::CountWords(out.text));
  } else {
    // One pass for the digest and the counts every chunk carries; the
    // cursor reads the text again a window at a time.
    auto stream = StreamedText::Open(file_path, std::move(*file));
    if (!stream) return Fail(Wrap(stream.error(), "failed to calculate file hash"));
    // A Markdown title is the rest of the first line that starts "# ".
    enum Line { kLineStart, kHash, kTitle, kRest, kDone };
    struct Counter {
      int64_t points = 0;
      int64_t words = 0;
      bool in_word = false;
      Line line = kDone;
      std::string title;
      void Track(std::string_view bytes) {
        for (char b : bytes) {
          if (line == kDone) break;
          if (b == '\n') line = line == kTitle ? kDone : kLineStart;
          else if (line == kLineStart) line = b == '#' ? kHash : kRest;
          else if (line == kHash) line = b == ' ' ? kTitle : kRest;
          else if (line == kTitle) title += b;
        }
      }
      void operator()(char32_t cp, std::string_view bytes) {
        ++points;
        // The ASCII rule of IsSpace, without a call per character.
        bool space = cp < 0x80 ? cp == ' ' || (cp >= '\t' && cp <= '\r') : unicode::IsSpace(cp);
        if (!space && !in_word) ++words;
        in_word = !space;
        Track(bytes);
      }
      void Ascii(std::string_view run) {
        points += static_cast<int64_t>(run.size());
        // A word starts at each letter after a space; each byte is told
        // apart from its neighbour alone, so the loop runs wide.
        auto letter = [](char b) {
          const auto c = static_cast<unsigned char>(b);
          return c != ' ' && static_cast<unsigned char>(c - '\t') > '\r' - '\t';
        };
        int64_t started = letter(run[0]) && !in_word;
        for (std::size_t k = 1; k < run.size(); ++k) started += letter(run[k]) & !letter(run[k - 1]);
        words += started;
        in_word = letter(run.back());
        Track(run);
      }
    } counter;
    if (type == "md") counter.line = kLineStart;
    // A file that grows past the bound while it is read is streamed after all.
    bool keep = keep_up_to > 0 && static_cast<std::uintmax_t>(st.st_size) <= keep_up_to;
    if (keep) out.text.reserve(static_cast<std::size_t>(st.st_size));
    std::string scratch;
    for (;;) {
      scratch.clear();
      auto more = (*stream)->Read(keep ? out.text : scratch, counter);
      if (!more) return Fail(Wrap(Wrap(more.error(), "failed to read file"), "failed to extract content"));
      if (!*more) break;
      if (keep && static_cast<std::size_t>((*stream)->bytes) > keep_up_to) {
        keep = false;
        std::string().swap(out.text);
      }
    }
    points = counter.points;
    words = counter.words;
    const Line line = counter.line;
    std::string& title = counter.title;
    hash = (*stream)->Digest();
    out.streamed = !keep;
    out.file_size = (*stream)->bytes;
    if (type == "md" && (line == kTitle || line == kDone)) metadata["title"] = std::move(title);
  }
  const int64_t step = chunk_size_ - chunk_overlap_;
  out.chunk_count = points == 0 ? 0 : (points - 1) / step + 1;
  metadata["file_name"] = std::string(FileName(file_path));
  metadata["file_size"] = static_cast<int64_t>(st.st_size);
  metadata["modified_time"] = static_cast<int64_t>(st.st_mtim.tv_sec);
  metadata["word_count"] = words;
  metadata["chunk_count"] = out.chunk_count;
  ProcessedDocument& doc = out.document;
  doc.id = fmt::format("{}/{}/{}", corpus_id, type, hash);
  doc.corpus_id = corpus_id;
  doc.file_path = file_path;
  doc.file_type = type;
  doc.file_hash = std::move(hash);
  doc.metadata = std::move(metadata);
  doc.last_indexed = Now();
  return out;
}

Result<ProcessedDocument> DocumentProcessor::ProcessDocument(const Context& ctx, const std::string& corpus_id,
                                                             const std::string& file_path) const {
  auto extracted = ExtractDocument(ctx, corpus_id, file_path);
  if (!extracted) return Fail(extracted.error());
  ChunkCursor cursor(*this, *extracted);
  ProcessedDocument doc = std::move(extracted->document);
  doc.chunks.reserve(static_cast<std::size_t>(extracted->chunk_count));
  for (DocumentChunk c; cursor.Next(c);) doc.chunks.push_back(std::move(c));
  if (auto ok = cursor.status(); !ok) return Fail(Wrap(ok.error(), "failed to extract content"));
  return doc;
}

}  // namespace tolvar::corpus
