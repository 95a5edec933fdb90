/*
 * Tests the path from a corpus file to its chunks: type by extension, digest, text extraction, and
 * cutting by code points. Files are written into a temporary directory made for each test, run
 * through DocumentProcessor, and compared with exact ids, spans, metadata and error texts. The
 * whole-text result of chunkContent, itself pinned by small tables, is the reference for chunks
 * that a ChunkCursor cuts from kept text or from a second read of the file. The PDF tests need a
 * real pdftotext on the search path, then swap PATH to stand in for a missing tool and a refusing
 * one.
 */
#include "pkg/corpus/document_processor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "pkg/corpus/pdf_extractor.h"
#include "pkg/corpus/test_support.h"
#include "pkg/utils/fs.h"
#include "platform/unicode/unicode.h"

namespace tolvar::corpus {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory, so that files with the same name in two tests cannot meet.
// Helpers that return a value use EXPECT, since ASSERT can only be used in functions returning
// void.
class DocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart and the counter keeps the tests within
    // one process apart. A directory left behind under a reused process id is removed first.
    static int n = 0;
    dir_ = fs::temp_directory_path() / ("corpus-docs-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writing a name a second time replaces the content, which the tests of changing files and the
  // loop over "t.txt" rely on. The subdirectory in a name such as "bin/pdftotext" is created by
  // the caller first.
  std::string Write(const std::string& name, std::string_view bytes) {
    fs::path p = dir_ / name;
    EXPECT_TRUE(WriteFileAtomic(p, bytes).has_value());
    return p.string();
  }
  // A file of `size` zero bytes that takes no room on disk.
  std::string Sparse(const std::string& name, off_t size) {
    fs::path p = dir_ / name;
    EXPECT_TRUE(WriteFileAtomic(p, "").has_value());
    EXPECT_EQ(::truncate(p.c_str(), size), 0);
    return p.string();
  }
  // Uses the default sizes, 2000 code points with an overlap of 200, so any short text comes back
  // as a single chunk.
  Result<ProcessedDocument> Process(const std::string& path, const std::string& corpus = "c-1") {
    return DocumentProcessor().ProcessDocument(Context::Background(), corpus, path);
  }

  fs::path dir_;
};

// Replaces the search path for one test, so that "pdftotext" is ours or none.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    // The old value has to be copied before setenv, because the pointer from getenv may no longer
    // be valid once the variable changes.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
    else ::unsetenv("PATH");
  }

 private:
  // Empty when PATH was not set at all, which is different from being set to an empty string: the
  // destructor then unsets it again.
  std::optional<std::string> old_;
};

// The dot in "v2.0/README" belongs to a directory and gives no type, while in "a.tar.txt" the last
// dot decides. ".md" counts as an extension although nothing stands before it, unlike
// std::filesystem's extension(), which is empty for such a name.
TEST(DocumentTypeTest, ByExtensionOfTheLastElement) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"notes.MD", "md"},      {"/x/page.HTM", "html"}, {"book.markdown", "md"}, {"a.txt", "txt"},
      {"r.Pdf", "pdf"},        {"i.html", "html"},      {"data.csv", ""},        {"README", ""},
      {"v2.0/README", ""},     {"dir\\x.txt", "txt"},   {"x.txt\\y", ""},        {"file.", ""},
      {".md", "md"},           {"a.tar.txt", "txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getDocumentType(c.path), c.type) << c.path;
    EXPECT_EQ(IsFileTypeSupported(c.path), *c.type != '\0') << c.path;
  }
  // The order of the list is compared too, not only its members.
  EXPECT_EQ(SupportedFileTypes(), (std::vector<std::string>{".txt", ".md", ".markdown", ".pdf", ".html", ".htm"}));
}

TEST_F(DocumentTest, HashIsSHA256OfTheWholeFile) {
  struct Case {
    std::string content;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},  // many reads
  };
  for (const auto& c : cases) {
    auto h = calculateFileHash(Write("h.bin", c.content));
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_EQ(*h, c.hex) << c.content.size();
  }
  // Both messages come without a prefix; ProcessDocument puts "failed to stat file: " in front of
  // its own.
  auto missing = calculateFileHash(dir_ / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + (dir_ / "none").string() + ": No such file or directory");
  auto folder = calculateFileHash(dir_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message(), dir_.string() + " is not a regular file");
}

// A chunk's range in code points, with the end exclusive: {0, 4} and {4, 8} touch without sharing
// anything. The defaulted comparison lets whole vectors of spans be compared.
struct Span {
  int64_t start, end;
  friend bool operator==(const Span&, const Span&) = default;
};

std::vector<Span> Spans(const std::vector<DocumentChunk>& chunks) {
  std::vector<Span> out;
  for (const auto& c : chunks) {
    out.push_back({c.metadata["start_pos"].get<int64_t>(), c.metadata["end_pos"].get<int64_t>()});
  }
  return out;
}

// Chunks start every size minus overlap code points for as long as the start lies inside the text.
// With 2000 and 200 the step is 1800: a length of 1800 gives one chunk, while 1801 gives a second
// one holding only the last code point, though the first chunk already covers it. For {3, 5} the
// overlap is lowered to 2, so the step is 1 and a length of 4 gives starts 0 to 3. A size of 0
// becomes 1.
TEST(ChunkTest, SizesAndOverlap) {
  struct Case {
    int size, overlap;
    std::size_t length;  // code points of "x"
    std::vector<Span> spans;
  } cases[] = {
      {2000, 200, 0, {}},
      {2000, 200, 1, {{0, 1}}},
      {2000, 200, 1800, {{0, 1800}}},
      {2000, 200, 1801, {{0, 1801}, {1800, 1801}}},
      {2000, 200, 2000, {{0, 2000}, {1800, 2000}}},
      {2000, 200, 2100, {{0, 2000}, {1800, 2100}}},
      {2000, 200, 3601, {{0, 2000}, {1800, 3601}, {3600, 3601}}},
      {4, 0, 8, {{0, 4}, {4, 8}}},
      {3, 5, 4, {{0, 3}, {1, 4}, {2, 4}, {3, 4}}},  // overlap kept below the size: still moves on
      {0, 0, 2, {{0, 1}, {1, 2}}},
  };
  for (const auto& c : cases) {
    DocumentProcessor p(c.size, c.overlap);
    auto chunks = p.chunkContent(std::string(c.length, 'x'), "h");
    EXPECT_EQ(Spans(chunks), c.spans) << c.size << "/" << c.overlap << " over " << c.length;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].id, "h/chunk_" + std::to_string(i));
      EXPECT_EQ(chunks[i].position, c.spans[i].start);
      EXPECT_EQ(chunks[i].metadata["chunk_index"], i);
      // Bytes can be compared with a span counted in code points only because the text is plain
      // ASCII.
      EXPECT_EQ(chunks[i].content.size(), static_cast<std::size_t>(c.spans[i].end - c.spans[i].start));
    }
  }
}

// Size 3 and overlap 1 give a step of 2. The first text has five code points of 2, 3, 4, 1 and 3
// bytes, so the chunks cover 0 to 3, 2 to 5 and 4 to 5, each cut between sequences. In the second,
// 0xC3 is followed by "b" and so is invalid by itself: "a", two replacements and "b" make four
// code points. The truncated pair 0xE2 0x82 becomes two replacements, not one.
TEST(ChunkTest, CountsCodePointsAndNeverCutsASequence) {
  DocumentProcessor p(3, 1);
  struct Case {
    std::string text;
    std::vector<std::string> contents;
  } cases[] = {
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\xE6\x97\xA5", {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                                                          "\xF0\x9F\x98\x80z\xE6\x97\xA5", "\xE6\x97\xA5"}},
      // each invalid byte is one U+FFFD
      {"a\xFF\xC3" "b", {"a\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD" "b"}},
      {"\xE2\x82", {"\xEF\xBF\xBD\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    auto chunks = p.chunkContent(c.text, "h");
    std::vector<std::string> got;
    for (const auto& ch : chunks) got.push_back(ch.content);
    EXPECT_EQ(got, c.contents);
  }

  // Each character takes three bytes, so the first chunk of 2000 code points is 6000 bytes long.
  // The second starts at code point 1800, which is byte 5400, and runs to the end at 2100.
  std::string wide;
  for (int i = 0; i < 2100; ++i) wide += "\xE6\x97\xA5";
  auto chunks = DocumentProcessor().chunkContent(wide, "h");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(unicode::CountCodePoints(chunks[0].content), 2000u);
  EXPECT_EQ(chunks[0].content.size(), 6000u);
  EXPECT_EQ(chunks[1].content, wide.substr(1800 * 3));
  EXPECT_EQ(chunks[1].metadata, Json({{"chunk_index", 1}, {"start_pos", 1800}, {"end_pos", 2100}}));
}

TEST_F(DocumentTest, ProcessesTextFiles) {
  std::string body = "one\xC2\xA0two  three\n\tfour\xE3\x80\x80" "five";  // no-break and ideographic spaces
  std::string path = Write("notes.txt", body);
  auto doc = Process(path, "my-corpus");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  auto hash = calculateFileHash(path).value();
  EXPECT_EQ(doc->id, "my-corpus/txt/" + hash);
  EXPECT_EQ(doc->corpus_id, "my-corpus");
  EXPECT_EQ(doc->file_path, path);
  EXPECT_EQ(doc->file_type, "txt");
  EXPECT_EQ(doc->file_hash, hash);
  ASSERT_EQ(doc->chunks.size(), 1u);
  EXPECT_EQ(doc->chunks[0].content, body);
  EXPECT_EQ(doc->chunks[0].id, hash + "/chunk_0");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file size is in bytes, while the chunk's end_pos checked below counts code points: this
  // body has 28 bytes and 25 code points, because the no-break space takes two bytes and the
  // ideographic space three. Both of them separate words, which makes five words. Comparing the
  // whole object also catches an unexpected extra key.
  EXPECT_EQ(doc->metadata, Json({{"file_name", "notes.txt"},
                                 {"file_size", body.size()},
                                 {"modified_time", st.st_mtim.tv_sec},
                                 {"word_count", 5},
                                 {"chunk_count", 1}}));
  EXPECT_FALSE(doc->last_indexed.IsZero());
  Json j = ToJson(*doc);
  EXPECT_EQ(j["chunks"][0]["metadata"]["end_pos"], unicode::CountCodePoints(body));
  EXPECT_EQ(j["last_indexed"], FormatRFC3339Nano(doc->last_indexed));

  // The document id differs through its corpus id, but the chunk ids hold only the file hash and a
  // number, so the same bytes in two corpora share them.
  auto other = Process(Write("copy.txt", body), "another");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->chunks[0].id, doc->chunks[0].id) << "chunk ids come from the content";
  EXPECT_NE(other->id, doc->id);

  // An empty file is no error and gives no chunk at all, rather than one empty chunk; both counts
  // are still present as 0.
  auto empty = Process(Write("empty.txt", ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->chunks.empty());
  EXPECT_EQ(empty->metadata["chunk_count"], 0);
  EXPECT_EQ(empty->metadata["word_count"], 0);
}

// Text files are chunked from a stream, or from the text kept as it was
// read for the digest; the chunks must be those the whole text gives,
// whatever falls on the edge of a read or of the window.
TEST_F(DocumentTest, StreamedChunksMatchTheWholeText) {
  // The texts are built around byte 16384, the read edge of the case names. Dropping one byte from
  // the block leaves 16383, so the two bytes of an appended "é" fall on either side of it;
  // dropping two splits a four-byte sequence in the middle.
  const std::string block(16384, 'a');
  std::string spaced;
  for (int i = 0; i < 4000; ++i) spaced += "w\xC3\xA9rd \xF0\x9F\x99\x82 ";
  // Every ASCII space, and control bytes that are no space, in runs of
  // plain ASCII long enough to cross reads.
  std::string controls;
  for (int i = 0; i < 3000; ++i) controls += "a\tb\nc\vd\fe\rf g\x01h\x1fi\x7f\x08j\x0e  \t\n k\x1c\x1d ";
  struct Case {
    const char* name;
    std::string text;
  };
  // The cases cover what a stream has to carry from one read to the next: an unfinished sequence,
  // which may turn out valid or broken, and whether a word is already open. After 16380 spaces,
  // "abcdefgh" is split after "abcd" and must still count as one word.
  const std::vector<Case> texts = {
      {"empty", ""},
      {"short", "one two"},
      {"two bytes across a read edge", block.substr(1) + "\xC3\xA9 tail"},
      {"four bytes across a read edge", block.substr(2) + "\xF0\x9F\x99\x82" + block},
      {"cut sequence at a read edge", block.substr(2) + "\xF0\x9F" + "ab" + block},
      {"lone bytes around an edge", block.substr(3) + "\x80\xFF\xC3" + "x\xE2\x82"},
      {"cut sequence at the end", block + "\xE2\x82"},
      {"words and spaces", spaced},
      {"no-break spaces across an edge", block.substr(1) + "\xC2\xA0z"},
      {"ASCII spaces and control bytes", controls},
      {"a word across a read edge after spaces", std::string(16380, ' ') + "abcdefgh ij\r\n"},
      {"a word begun after a no-break space", "x\xC2\xA0" + block + " y\xC2\xA0\xC2\xA0" + block.substr(5)},
  };
  // The steps are 1, 4, 10, 1800 and 5000. They range from a chunk for each code point, through
  // heavy overlap where 90 of 100 code points repeat, to chunks with no overlap at all.
  const std::vector<std::pair<int, int>> sizes = {{1, 0}, {7, 3}, {100, 90}, {2000, 200}, {5000, 0}};
  for (const auto& [size, overlap] : sizes) {
    DocumentProcessor processor(size, overlap);
    for (const auto& c : texts) {
      // Streamed, kept (a bound of the file's size) and streamed past a bound.
      for (const std::size_t keep : {std::size_t{0}, c.text.size(), c.text.size() / 2}) {
        // The text is kept only when the bound covers the whole file; half its size is too little
        // and the file is streamed. For the empty text all three bounds are 0, which means none,
        // so it always counts as streamed.
        const bool kept = keep > 0 && keep == c.text.size();
        SCOPED_TRACE(fmt::format("{} at size {} overlap {}, {}", c.name, size, overlap, kept ? "kept" : "streamed"));
        std::string path = Write("t.txt", c.text);
        auto extracted = processor.ExtractDocument(Context::Background(), "c", path, keep);
        ASSERT_TRUE(extracted.has_value()) << extracted.error().message();
        EXPECT_EQ(extracted->streamed, !kept);
        EXPECT_EQ(extracted->text.empty(), !kept);
        const std::string& hash = extracted->document.file_hash;
        EXPECT_EQ(hash, calculateFileHash(path).value());
        // The reference is cut from the text in memory. The chunk count found by ExtractDocument
        // must agree with it before any cursor has run, as must the word count.
        auto whole = processor.chunkContent(c.text, hash);
        EXPECT_EQ(extracted->chunk_count, static_cast<int64_t>(whole.size()));
        EXPECT_EQ(extracted->document.metadata["word_count"], unicode::CountWords(c.text));

        ChunkCursor cursor(processor, *extracted);
        std::size_t n = 0;
        for (DocumentChunk chunk; cursor.Next(chunk); ++n) {
          // Stops a cursor that gives too many chunks before the reference is indexed past its
          // end.
          ASSERT_LT(n, whole.size());
          EXPECT_EQ(chunk.id, whole[n].id);
          EXPECT_EQ(chunk.content, whole[n].content) << "chunk " << n;
          EXPECT_EQ(chunk.position, whole[n].position);
          EXPECT_EQ(chunk.metadata, whole[n].metadata);
        }
        EXPECT_EQ(n, whole.size());
        EXPECT_TRUE(cursor.status().has_value()) << cursor.status().error().message();

        // A resumed run skips what was stored and goes on from there.
        const auto skip = static_cast<int64_t>(whole.size() / 2);
        ChunkCursor resumed(processor, *extracted);
        resumed.Skip(skip);
        DocumentChunk chunk;
        // Half of a non-empty list is always a valid index, so the other branch is reached only by
        // the empty text, where Skip(0) is followed at once by the end.
        if (skip < static_cast<int64_t>(whole.size())) {
          ASSERT_TRUE(resumed.Next(chunk));
          EXPECT_EQ(chunk.content, whole[skip].content);
          EXPECT_EQ(chunk.metadata, whole[skip].metadata);
        } else {
          EXPECT_FALSE(resumed.Next(chunk));
        }
        // A chunk handed in with metadata of another shape gets the chunk's own.
        if (!whole.empty()) {
          // The three shapes are an object that lacks end_pos, one with all three keys in another
          // order, and a value that is no object. Next must give the right metadata whichever of
          // them it finds in the chunk.
          for (Json held : {Json{{"chunk_index", 9}, {"start_pos", 1}},
                            Json{{"start_pos", 1}, {"chunk_index", 9}, {"end_pos", 2}}, Json("text")}) {
            DocumentChunk reused;
            reused.metadata = held;
            ChunkCursor first(processor, *extracted);
            ASSERT_TRUE(first.Next(reused));
            EXPECT_EQ(reused.metadata, whole[0].metadata) << held.dump();
          }
        }
      }
    }
  }

  // The block leaves 16381 bytes, so the line break, "#" and the space fill the places up to 16384
  // and the title itself begins just past the edge. In the second file the marker ends the text
  // with nothing after it: the title is then present but empty, not absent.
  auto md = DocumentProcessor().ProcessDocument(Context::Background(), "c",
                                                Write("edge.md", block.substr(3) + "\n# Across\xC3\xA9 edge\nrest"));
  ASSERT_TRUE(md.has_value()) << md.error().message();
  EXPECT_EQ(md->metadata["title"], "Across\xC3\xA9 edge");
  EXPECT_EQ(md->metadata.begin().key(), "title");
  auto bare = DocumentProcessor().ProcessDocument(Context::Background(), "c", Write("bare.md", "x\n# "));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->metadata["title"], "");
}

// Three changes between extraction and cutting: other content of the same size, a much shorter
// file, and no file. The first keeps the size so that a comparison of sizes alone could not notice
// it.
TEST_F(DocumentTest, AFileChangedBetweenThePassesFailsClearly) {
  DocumentProcessor processor(100, 10);
  std::string original(200000, 'a');
  std::string path = Write("moving.txt", original);
  std::string changed = original;
  changed[150000] = 'b';  // same size, other digest

  auto extracted = processor.ExtractDocument(Context::Background(), "c", path);
  ASSERT_TRUE(extracted.has_value());
  ASSERT_TRUE(WriteFileAtomic(path, changed).has_value());
  ChunkCursor cursor(processor, *extracted);
  // The cursor may give chunks before it finds the change, so a false from Next does not mean that
  // the text is complete. A caller has to read status() afterwards to tell the end from a failure.
  int64_t given = 0;
  for (DocumentChunk chunk; cursor.Next(chunk);) ++given;
  EXPECT_LT(given, extracted->chunk_count) << "what the changed file gives past the last window is held back";
  ASSERT_FALSE(cursor.status().has_value());
  EXPECT_NE(cursor.status().error().message().find("file changed while it was indexed"), std::string::npos)
      << cursor.status().error().message();

  // Extraction runs again here, on the file as it now stands, so this part does not depend on the
  // failure above. With the file cut short, not even the first chunk may come out.
  auto resized = processor.ExtractDocument(Context::Background(), "c", path);
  ASSERT_TRUE(resized.has_value());
  ASSERT_TRUE(WriteFileAtomic(path, "short now").has_value());
  ChunkCursor early(processor, *resized);
  DocumentChunk chunk;
  EXPECT_FALSE(early.Next(chunk));
  EXPECT_FALSE(early.status().has_value());

  auto gone = processor.ExtractDocument(Context::Background(), "c", path);
  ASSERT_TRUE(gone.has_value());
  fs::remove(path);
  // The constructor has no result to return, so a file that is gone shows up as a false from Next
  // and an error in status().
  ChunkCursor missing(processor, *gone);
  EXPECT_FALSE(missing.Next(chunk));
  EXPECT_FALSE(missing.status().has_value());
}

// The text of a large file is never held whole: only a window of a few
// chunks and one read block.
TEST_F(DocumentTest, ALargeTextFileIsChunkedThroughABoundedWindow) {
  // At least 8 MiB, against a limit of 256 KiB for what is held. The growing line numbers and the
  // multi-byte characters keep shifting where sequences fall relative to the reads.
  std::string body;
  body.reserve(8u << 20);
  for (int i = 0; body.size() < (8u << 20); ++i) body += fmt::format("line {} caf\xC3\xA9 \xE2\x82\xAC\n", i);
  std::string path = Write("large.txt", body);
  DocumentProcessor processor;
  auto extracted = processor.ExtractDocument(Context::Background(), "c", path);
  ASSERT_TRUE(extracted.has_value()) << extracted.error().message();
  ChunkCursor cursor(processor, *extracted);
  int64_t n = 0;
  for (DocumentChunk chunk; cursor.Next(chunk);) ++n;
  ASSERT_TRUE(cursor.status().has_value());
  EXPECT_EQ(n, extracted->chunk_count);
  // The extracted text is added to the cursor's peak so that keeping the whole file in `text`
  // would fail the test as well.
  EXPECT_LT(extracted->text.size() + cursor.peak_buffer_bytes(), std::size_t{256} << 10)
      << "held " << extracted->text.size() << " + " << cursor.peak_buffer_bytes() << " bytes of an "
      << body.size() << "-byte file";
}

// Only "#" and a space at the very start of a line mark a title, and the first such line wins:
// "#not a title", "## Sub" and " #x" do not count, and "# Later" comes too late. Lines end at "\n"
// alone, so the "\r" of a Windows line ending stays in the title.
TEST_F(DocumentTest, MarkdownTitleAndHTMLKeptAsWritten) {
  auto md = Process(Write("plan.Markdown", "intro\n#not a title\n# Plan\r\nbody\n# Later\n"));
  ASSERT_TRUE(md.has_value()) << md.error().message();
  EXPECT_EQ(md->file_type, "md");
  EXPECT_EQ(md->metadata["title"], "Plan\r");
  EXPECT_EQ(md->metadata.begin().key(), "title");

  auto untitled = Process(Write("u.md", "## Sub\n #x\n"));
  ASSERT_TRUE(untitled.has_value());
  EXPECT_FALSE(untitled->metadata.contains("title"));
  EXPECT_TRUE(Process(Write("last.md", "x\n# End")).value().metadata["title"] == "End");

  // Tags, entities and script text all reach the chunk unchanged.
  std::string html = "<html><body><p>Hi &amp; bye</p><script>x()</script></body></html>";
  auto page = Process(Write("page.htm", html));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->file_type, "html");
  EXPECT_EQ(page->chunks.at(0).content, html);
  EXPECT_FALSE(page->metadata.contains("title"));
}

TEST_F(DocumentTest, RefusalsNameTheirCause) {
  // Only receives what extractContent may store; the tests here look at the errors alone.
  Json meta;
  std::string none = (dir_ / "none.txt").string();
  auto missing = Process(none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "failed to stat file: stat " + none + ": No such file or directory");

  auto big = Process(Sparse("big.txt", 104857601));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "file size 104857601 exceeds maximum allowed size of 104857600 bytes");
  // Exactly the limit passes the size check and meets the type check.
  EXPECT_EQ(Process(Sparse("limit.csv", 104857600)).error().message(), "unsupported file type: .csv");

  // The message quotes the extension with its dot, so a name without one leaves nothing after the
  // colon and space.
  EXPECT_EQ(Process(Write("data.csv", "a,b")).error().message(), "unsupported file type: .csv");
  EXPECT_EQ(Process(Write("Makefile", "all:")).error().message(), "unsupported file type: ");

  // The folder has a supported extension, so the refusal must come from its being no regular file
  // and not from its type.
  fs::create_directories(dir_ / "folder.txt");
  auto folder = Process((dir_ / "folder.txt").string());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message(), "failed to stat file: " + (dir_ / "folder.txt").string() + " is not a regular file");
  // A FIFO would hold the run, a device be read without end; a link is never
  // read through, whatever it leads to.
  const std::string fifo = (dir_ / "fifo.txt").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Process(fifo).error().message(), "failed to stat file: " + fifo + " is not a regular file");
  const std::string outside = Write("outside.txt", "words from elsewhere");
  // The targets are a device, an ordinary readable file and a FIFO. All give the same message
  // about the link, which shows that the link itself is refused whatever it points to. The three
  // entry points differ only in the prefix: "failed to stat file: " from ProcessDocument, none
  // from the hash, "failed to read file: " from extractContent.
  for (const auto& [name, target] : {std::pair{"zero.txt", std::string("/dev/zero")}, std::pair{"link.txt", outside},
                                     std::pair{"to-fifo.txt", fifo}}) {
    fs::create_symlink(target, dir_ / name);
    const std::string link = (dir_ / name).string();
    EXPECT_EQ(Process(link).error().message(), "failed to stat file: " + link + " is a symbolic link");
    EXPECT_EQ(calculateFileHash(link).error().message(), link + " is a symbolic link");
    EXPECT_EQ(extractContent(Context::Background(), link, "txt", meta).error().message(),
              "failed to read file: " + link + " is a symbolic link");
  }

  // This message repeats the type passed in, without a dot, whereas ProcessDocument reports the
  // file's extension.
  EXPECT_EQ(extractContent(Context::Background(), Write("a.doc", "x"), "doc", meta).error().message(),
            "unsupported document type: doc");
}

// Form feeds become line breaks before blank lines are collapsed: "x\f\f\f\fy" turns into four
// breaks and then two, which is one blank line. A line holding only white space counts as blank, a
// tab inside a line becomes a space, and both ends of the text are trimmed.
TEST(PDFTextTest, CleaningTheOutput) {
  struct Case {
    const char* raw;
    const char* clean;
  } cases[] = {
      {"", ""},
      {"\n\n  \nFirst para\n\n\n\nSecond\n", "First para\n\nSecond"},
      {"  a\tb  \n\t\n  c", "a b\n\nc"},
      {"a\fb", "a\nb"},
      {"x\f\f\f\fy", "x\n\ny"},         // form feeds inside a line collapse too
      {"p\n\f\n\nq", "p\n\nq"},
      {"\xC2\xA0lead\xE3\x80\x80\n", "lead"},  // Unicode white space is trimmed
      {"end\n\n\n", "end"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPDFText(c.raw), c.clean) << c.raw;
}

// A one-page PDF with two lines of text, written with correct offsets.
std::string MinimalPDF() {
  // The second Td moves 30 units down before the next string is shown, which puts the two strings
  // on separate lines.
  std::string stream = "BT /F1 12 Tf 20 70 Td (Hello corpus) Tj 0 -30 Td (Second line) Tj ET";
  // References such as "4 0 R" count these entries from 1, so adding or moving one means
  // renumbering the others. The stream's length is computed because it has to match the bytes
  // between the stream keywords.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  return testing::PDFOfObjects(objects);
}

TEST_F(DocumentTest, PDFThroughTheRealTool) {
  // A missing tool fails this test rather than skipping it.
  ASSERT_TRUE(CheckPDFSupport()) << "pdftotext (poppler-utils) is needed";
  std::string path = Write("tiny.PDF", MinimalPDF());
  auto doc = Process(path);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(doc->file_type, "pdf");
  ASSERT_EQ(doc->chunks.size(), 1u);
  const std::string& text = doc->chunks[0].content;
  // Only the beginning and end are compared, since the white space between the two lines is up to
  // the tool's layout.
  EXPECT_TRUE(text.starts_with("Hello corpus")) << text;
  EXPECT_TRUE(text.ends_with("Second line")) << text;
  EXPECT_EQ(text.find('\t'), std::string::npos);
  EXPECT_EQ(text.find('\f'), std::string::npos);
  EXPECT_EQ(doc->metadata["word_count"], 4);

  // A file name that looks like an option is still the file.
  fs::copy_file(path, dir_ / "-v.pdf");
  // The name must be relative for the argument to begin with a dash; an absolute path would begin
  // with "/". That is why the working directory is changed for this one call.
  fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  auto dashed = PDFExtractor().ExtractText(Context::Background(), "-v.pdf");
  // Goes back before the assertion, which may leave the test early: the process would otherwise
  // stay in a directory that TearDown removes.
  fs::current_path(cwd);
  ASSERT_TRUE(dashed.has_value()) << dashed.error().message();
  EXPECT_TRUE(dashed->starts_with("Hello corpus"));

  auto broken = Process(Write("broken.pdf", "%PDF-1.4\nnot really\n"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("failed to extract content: pdftotext failed: exit status "))
      << broken.error().message();
  EXPECT_NE(broken.error().message().find("(stderr: "), std::string::npos);
}

TEST_F(DocumentTest, PDFToolMissingOrRefusing) {
  std::string pdf = Write("doc.pdf", MinimalPDF());
  {
    // This directory is never created, so the search for the tool finds nothing.
    ScopedPath path((dir_ / "empty-bin").string());
    EXPECT_FALSE(CheckPDFSupport());
    auto doc = Process(pdf);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message(), std::string("failed to extract content: ") + kPDFToolMissing);
  }
  // PATH is restored by now, so the missing-tool error comes from the constructor's argument and
  // not from a search.
  EXPECT_EQ(PDFExtractor(false).ExtractText(Context::Background(), pdf).error().message(), kPDFToolMissing);

  // A stand-in tool shows the arguments it got and refuses like a protected file.
  fs::create_directories(dir_ / "bin");
  std::string args_file = (dir_ / "args").string();
  // The tool's error text decides the message: the first two cases are reported as protected
  // although they exit with 3 like the last. "PASSWORD" in capitals is not recognised, so that
  // case gets the general message with the status and the stderr text, including the line break
  // added by echo.
  struct Case {
    const char* stderr_text;
    const char* message;
  } cases[] = {
      {"Command Line Error: Incorrect password", kPDFProtected},
      {"Error: document is encrypted", kPDFProtected},
      {"Error: PASSWORD", "pdftotext failed: exit status 3 (stderr: Error: PASSWORD\n)"},
  };
  for (const auto& c : cases) {
    // printf repeats its format for each argument, so every argument is followed by "|" and the
    // boundaries between them stay visible. The error text stands in single quotes in the script
    // and so must not contain one itself.
    Write("bin/pdftotext", fmt::format("#!/bin/sh\nprintf '%s|' \"$@\" > {}\necho '{}' >&2\nexit 3\n", args_file,
                                       c.stderr_text));
    fs::permissions(dir_ / "bin/pdftotext", fs::perms::owner_all);
    ScopedPath path((dir_ / "bin").string() + ":/usr/bin:/bin");
    auto r = PDFExtractor().ExtractText(Context::Background(), pdf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(ReadFile(args_file).value_or(""), "-layout|-nopgbrk|" + pdf + "|-|");
  }
}

}  // namespace
}  // namespace tolvar::corpus
