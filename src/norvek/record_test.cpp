/*
 * Checks the vector arithmetic, the record format, and the files and segments built on top of it.
 * The vector tests take the scalar dotProduct of one document as the reference and ask the batched
 * and block paths for the same float bits, not for close values. The record tests encode, damage
 * and decode, and the file tests send documents through compression, encryption and the segment
 * layout. Expected checksums come from zlib itself rather than from Crc32, so an error there
 * cannot hide on both sides. Random inputs use fixed seeds, so a failure shows up again on the
 * next run.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>

#include <zlib.h>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvek/files.h"
#include "norvek/record.h"
#include "norvek/test_support.h"
#include "norvek/vector.h"
#include "norvek/vector_blocks.h"
#include "pkg/utils/fs.h"

namespace tolvar::norvek {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// Whichever kernel the CPU runs, a query scores every document the same.
TEST(VectorTest, EveryKernelGivesTheSameBits) {
  const auto kernels = internal::DotProductKernels();
  ASSERT_FALSE(kernels.empty());
  std::mt19937 rng(11);
  std::normal_distribution<float> dist;
  // Sizes on and beside powers of two: 1027 is 1024 + 3 and 47 is 32 + 15, so a kernel that works
  // in groups must also get its leftover elements and documents right.
  for (std::size_t dim : {1u, 7u, 8u, 9u, 31u, 1024u, 1027u}) {
    for (std::size_t count : {3u, 16u, 32u, 47u}) {
      std::vector<float> q(dim);
      // Values of very different size make nearly every product and sum round. Float addition is
      // not associative, so a kernel that adds in another order than dotProduct tends to show it
      // in the last bits.
      for (auto& x : q) x = dist(rng) * 1e3f;
      std::vector<std::vector<float>> docs(count, std::vector<float>(dim));
      std::vector<const float*> ptrs;
      for (auto& d : docs) {
        for (auto& x : d) x = dist(rng) / 7.0f;
        ptrs.push_back(d.data());
      }
      for (std::string_view kernel : kernels) {
        // Starts at -1 rather than 0, so that a slot the kernel never wrote stands out in the
        // failure message.
        std::vector<float> out(count, -1.0f);
        ASSERT_TRUE(internal::DotProductsWith(kernel, q, ptrs, out.data()));
        for (std::size_t i = 0; i < count; ++i) {
          float want = *dotProduct(q, docs[i]);
          // Compares bytes, not values: == would let -0.0 pass for 0.0, and a tolerance would hide
          // a different order of summing.
          EXPECT_EQ(std::memcmp(&want, &out[i], sizeof(float)), 0)
              << kernel << ": dim " << dim << " doc " << i << ": " << out[i] << " vs " << want;
        }
      }
    }
  }
  EXPECT_FALSE(internal::DotProductsWith("no such kernel", {}, {}, nullptr));
}

// Vectors kept in interleaved blocks score the same bits as the scalar sum
// over each document on its own, with every kernel of this CPU.
TEST(VectorTest, BlocksOfInterleavedVectorsGiveTheScalarBits) {
  std::mt19937 rng(5);
  std::normal_distribution<float> dist;
  for (std::size_t dim : {1u, 3u, 8u, 9u, 1024u, 1027u}) {
    std::vector<float> q(dim);
    for (auto& x : q) x = dist(rng) * 1e3f;
    std::vector<std::vector<float>> docs(kBlockDocs, std::vector<float>(dim));
    std::vector<float> block(dim * kBlockDocs);
    for (std::size_t l = 0; l < kBlockDocs; ++l) {
      // Component i of document l lies at i * kBlockDocs + l, so the first components of all the
      // block's documents come first, then all the second ones. docs keeps the same values as
      // plain vectors for the scalar reference.
      for (std::size_t i = 0; i < dim; ++i) block[i * kBlockDocs + l] = docs[l][i] = dist(rng) / 7.0f;
    }
    // The names listed for the pointer form must also work for the block form: a kernel added to
    // the list without a block version fails the ASSERT below.
    std::vector<std::string_view> kernels = internal::DotProductKernels();
    for (std::string_view kernel : kernels) {
      std::vector<float> out(kBlockDocs, -1.0f);
      ASSERT_TRUE(internal::BlockDotProductsWith(kernel, q, block.data(), out.data()));
      for (std::size_t l = 0; l < kBlockDocs; ++l) {
        float want = *dotProduct(q, docs[l]);
        EXPECT_EQ(std::memcmp(&want, &out[l], sizeof(float)), 0) << kernel << ": dim " << dim << " doc " << l;
      }
    }
    // The entry point that takes no kernel name is checked too; its last document stands for the
    // block, since every lane was compared above for the named kernels.
    std::vector<float> out(kBlockDocs);
    blockDotProducts(q, block.data(), out.data());
    float want = *dotProduct(q, docs[kBlockDocs - 1]);
    EXPECT_EQ(std::memcmp(&want, &out[kBlockDocs - 1], sizeof(float)), 0) << "dim " << dim;
  }
  EXPECT_FALSE(internal::BlockDotProductsWith("no such kernel", {}, nullptr, nullptr));
}

// Blocks live in slabs that double up to 2 MiB: growing and shrinking across
// slab edges keeps every vector, and a block given up and taken again is
// empty.
TEST(VectorTest, BlocksKeepTheirVectorsAcrossSlabs) {
  std::mt19937 rng(9);
  std::normal_distribution<float> dist;
  for (std::size_t dim : {3u, 1024u, 1536u, 20000u}) {
    SCOPED_TRACE(dim);
    VectorBlocks blocks;
    blocks.Reset(dim);
    // Enough blocks for several slabs, the last one partly used.
    const std::size_t slots = std::max<std::size_t>(40 * kBlockDocs, (8u << 20) / (dim * 4)) + 5;
    // For dim 1024 the size rule gives 8388608 / 4096 = 2048, plus 5 is 2053 slots, or about 8 MiB
    // of floats. For dim 20000 it gives only 104, so the floor of 40 blocks decides. The added 5
    // leaves the last block partly filled.
    std::vector<std::vector<float>> want(slots, std::vector<float>(dim));
    blocks.Resize(slots);
    for (std::size_t k = 0; k < slots; ++k) {
      for (auto& x : want[k]) x = dist(rng);
      blocks.Set(k, want[k]);
    }
    // Every seventh slot is sampled to keep the large sizes quick; the last slot is checked on its
    // own because the stride may step over it.
    for (std::size_t k = 0; k < slots; k += 7) ASSERT_EQ(blocks.Get(k), want[k]) << "slot " << k;
    ASSERT_EQ(blocks.Get(slots - 1), want[slots - 1]);

    // Down to two slots, the last ones moved to the front first; as the
    // collection does, the slots of the kept block that go are cleared.
    blocks.Move(slots - 1, 0);
    // Move takes the source first and the target second. Both moves have to come before Resize(2),
    // which drops the slots they read from.
    blocks.Move(slots - 2, 1);
    for (std::size_t k = 2; k < kBlockDocs; ++k) blocks.Clear(k);
    blocks.Resize(2);
    EXPECT_EQ(blocks.blocks(), 1u);
    EXPECT_EQ(blocks.Get(0), want[slots - 1]);
    EXPECT_EQ(blocks.Get(1), want[slots - 2]);
    // Slot 1 shares its block with slot 0, which stays, so the block is not given up by the next
    // Resize. Without this Clear the old vector could still be there when the slots grow back, and
    // the zero check below starts at slot 1.
    blocks.Clear(1);
    blocks.Resize(1);

    // Grown again: every new slot reads as zeros, the kept one unchanged.
    blocks.Resize(slots);
    const std::vector<float> zeros(dim, 0.0f);
    for (std::size_t k = 1; k < slots; k += 5) ASSERT_EQ(blocks.Get(k), zeros) << "slot " << k;
    EXPECT_EQ(blocks.Get(0), want[slots - 1]);
    blocks.Set(slots - 1, want[3]);
    EXPECT_EQ(blocks.Get(slots - 1), want[3]);
  }
  // Without a Reset there is no dimension: slots are still counted in blocks, but each vector read
  // is empty. 100 slots filling 4 blocks holds for a block of 25 to 33 documents, so this line
  // depends on kBlockDocs.
  VectorBlocks none;
  none.Resize(100);
  EXPECT_EQ(none.blocks(), 4u);
  EXPECT_TRUE(none.Get(99).empty());
}

// Covers dotProducts, the batched call that takes no kernel name, including a batch of one
// document. Unequal lengths are refused by dotProduct with an error, not cut to the shorter
// vector.
TEST(VectorTest, BatchedDotProductsAreBitIdenticalToTheScalarSum) {
  std::mt19937 rng(7);
  std::normal_distribution<float> dist;
  for (std::size_t dim : {1u, 3u, 4u, 5u, 17u, 1024u}) {
    for (std::size_t count : {1u, 15u, 16u, 33u, 70u}) {
      std::vector<float> q(dim);
      for (auto& x : q) x = dist(rng);
      std::vector<std::vector<float>> docs(count, std::vector<float>(dim));
      std::vector<const float*> ptrs;
      for (auto& d : docs) {
        for (auto& x : d) x = dist(rng);
        ptrs.push_back(d.data());
      }
      std::vector<float> out(count);
      dotProducts(q, ptrs, out.data());
      for (std::size_t i = 0; i < count; ++i) {
        float want = *dotProduct(q, docs[i]);
        EXPECT_EQ(std::memcmp(&want, &out[i], sizeof(float)), 0) << "dim " << dim << " doc " << i;
      }
    }
  }
  EXPECT_EQ(dotProduct(std::vector<float>{1, 2}, std::vector<float>{1}).error().message(),
            "vectors must have the same length");
}

TEST(VectorTest, NormalisationAndItsTolerance) {
  EXPECT_TRUE(isNormalized(std::vector<float>{1.0000005f}));
  EXPECT_FALSE(isNormalized(std::vector<float>{1.000002f}));
  auto n = normalizeVector(std::vector<float>{3, 4});
  EXPECT_FLOAT_EQ(n[0], 0.6f);
  EXPECT_FLOAT_EQ(n[1], 0.8f);
  auto z = normalizeVector(std::vector<float>{0, 0});
  // The zero vector has length 0, and 0 / 0 is NaN in both components: normalizeVector reports no
  // error, so callers have to expect NaN.
  EXPECT_TRUE(std::isnan(z[0]) && std::isnan(z[1]));
  // A shorter second vector counts as zero where it ends: 3 - 1, 2 - 1, then 1 unchanged. Unlike
  // dotProduct, this accepts unequal lengths.
  EXPECT_EQ(subtractVector(std::vector<float>{3, 2, 1}, std::vector<float>{1, 1}), (std::vector<float>{2, 1, 1}));
}

// A document of awkward values: an empty key, an empty value, a NaN and bytes that are not text.
// The length 27 is given because the text holds a NUL, where a plain C string would end. Because
// of the NaN, two copies never compare equal with ==, so tests compare field by field or by
// encoded bytes.
Document SampleDoc() {
  return Document{"doc-1", {{"project", "p1"}, {"", "empty key"}, {"k", ""}}, {0.5f, -0.25f, NAN, 1e-30f},
                  std::string("text with \0 nul and \xff bytes", 27)};
}

// Records carry zlib's CRC-32: folded sixteen bytes at a time or not, and
// from any state, the checksum is the one zlib gives, for every length around
// the sizes the folding works in and for texts split anywhere.
TEST(RecordTest, ChecksumsAreZlibsForEveryLengthAndSplit) {
  std::mt19937 rng(5);
  std::string bytes(5000, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  auto zlib = [](std::uint32_t crc, std::string_view s) {
    return static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(s.data()), s.size()));
  };
  // Mismatches are counted and expected once at the end, so a broken checksum gives one failure
  // instead of thousands.
  int wrong = 0;
  for (std::size_t n = 0; n <= 300; ++n) {
    // The offsets shift the start of the text, so unaligned reads are covered as well.
    for (std::size_t offset : {0, 1, 7}) {
      const std::string_view s = std::string_view(bytes).substr(offset, n);
      for (std::uint32_t start : {0u, 0xffffffffu, 0x12345678u}) wrong += norvek::Crc32(start, s) != zlib(start, s);
    }
  }
  for (std::size_t n : {1023, 1024, 1025, 4096 + 13, 5000}) {
    const std::string_view s = std::string_view(bytes).substr(0, n);
    wrong += norvek::Crc32(0, s) != zlib(0, s);
    // The result of the first part is the starting state for the rest, and the two steps must
    // equal one pass. The shortest text has 1023 bytes, so even the cut at 700 leaves a second
    // part.
    for (std::size_t cut : {1, 15, 16, 64, 65, 700}) {
      wrong += norvek::Crc32(norvek::Crc32(0, s.substr(0, cut)), s.substr(cut)) != zlib(0, s);
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(RecordTest, RoundTripsEveryRecordKind) {
  Document d = SampleDoc();
  Document back;
  ASSERT_TRUE(DecodeRecord(EncodeRecord(d), back));
  EXPECT_EQ(back.id, d.id);
  EXPECT_EQ(back.metadata, d.metadata);
  EXPECT_EQ(back.content, d.content);
  ASSERT_EQ(back.embedding.size(), 4u);
  EXPECT_TRUE(std::isnan(back.embedding[2]));
  EXPECT_EQ(back.embedding[3], 1e-30f);

  CollectionRecord c{"default", {{"a", "b"}}}, c_back;
  ASSERT_TRUE(DecodeRecord(EncodeRecord(c), c_back));
  EXPECT_EQ(c_back, c);

  Document plain{"x", {}, {1, 0}, "hello"};
  // One collection with metadata and a document, and one with neither. The document has no NaN, so
  // the whole database can be compared with ==.
  DatabaseRecord db{{{"one", {"one", {{"m", "v"}}, {{"x", plain}}}}, {"empty", {"empty", {}, {}}}}}, db_back;
  ASSERT_TRUE(DecodeRecord(EncodeRecord(db), db_back));
  EXPECT_EQ(db_back, db);
}

TEST(RecordTest, DamagedDataIsRefusedWithAClearError) {
  const std::string good = EncodeRecord(SampleDoc());
  Document out;
  // Every cut, including the empty file, fails cleanly.
  for (std::size_t len = 0; len < good.size(); ++len) {
    EXPECT_FALSE(DecodeRecord(good.substr(0, len), out)) << "cut at " << len;
  }
  // Flips one bit in each byte in turn, the stored checksum included. CRC-32 detects any
  // single-bit change, so no position may slip through, whichever check reports it.
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x40);
    EXPECT_FALSE(DecodeRecord(bad, out)) << "flip at " << i;
  }
  // An extra byte moves the window of the last four bytes by one, so what is read as the checksum
  // no longer fits the bytes before it.
  EXPECT_THAT(DecodeRecord(good + "x", out).error().message(), HasSubstr("checksum"));
  EXPECT_EQ(DecodeRecord("hello world", out).error().message(), "not a record file");

  CollectionRecord meta;
  // The data is intact here; only the type asked for is wrong. The error spells out both types, so
  // renaming a field or type in the format changes this text.
  EXPECT_EQ(DecodeRecord(good, meta).error().message(),
            "record holds Document{ID string, Metadata map[string]string, Embedding []float32, Content string}, "
            "expected CollectionMetadata{Name string, Metadata map[string]string}");
}

// A record whose checksum is right but whose lengths lie: no length is
// believed beyond the bytes really there.
TEST(RecordTest, ForgedLengthsDoNotAllocate) {
  std::string rec = EncodeRecord(Document{"a", {}, {1}, "b"});
  // Takes off the four checksum bytes, as a new checksum has to follow the forged length.
  std::string body = rec.substr(0, rec.size() - 4);
  // The value starts right after the type; its first byte is the id length (1).
  std::size_t id_len_at = body.size() - 10;  // [01 'a'] [00] [01 f32] [01 'b']
  ASSERT_EQ(body[id_len_at], 1);
  // Eight bytes of 0xff and a final 0x7f are 9 groups of 7 set bits, which as LEB128 read 2^63 -
  // 1: a valid number, but far more than the few bytes that follow.
  std::string forged = body.substr(0, id_len_at) + std::string("\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 9) +
                       body.substr(id_len_at + 1);
  // The checksum is made right for the forged bytes; otherwise the record would be refused for its
  // checksum and the length would never be tested.
  uLong crc = crc32_z(0L, reinterpret_cast<const Bytef*>(forged.data()), forged.size());
  for (int b = 0; b < 4; ++b) forged.push_back(static_cast<char>((crc >> (8 * b)) & 0xff));
  Document out;
  EXPECT_EQ(DecodeRecord(forged, out).error().message(), "corrupt record: unexpected end of data");
}

TEST(FilesTest, Hash2HexNamesByTheDigestPrefix) {
  EXPECT_EQ(hash2hex("default"), "37a8eec1");
  EXPECT_EQ(hash2hex(""), "e3b0c442");
}

TEST(FilesTest, EveryLayerCombinationReadsBack) {
  TempDir dir;
  const std::string key(32, 'k');
  struct Case {
    bool compress;
    std::string key;
  };
  for (const Case& c : {Case{false, ""}, Case{true, ""}, Case{false, key}, Case{true, key}}) {
    // The folders in between do not exist on the first pass, so persistToFile has to create them.
    // Later passes replace the file of the case before.
    auto path = dir.path() / "sub" / "deeper" / "file.gob";
    ASSERT_TRUE(persistToFile(path, SampleDoc(), c.compress, c.key));
    auto raw = ReadFile(path);
    ASSERT_TRUE(raw);
    bool gz = raw->size() > 2 && static_cast<unsigned char>((*raw)[0]) == 0x1f &&
              static_cast<unsigned char>((*raw)[1]) == 0x8b;
    // Encryption is the outer layer: with a key the gzip data lies inside the sealed bytes, so its
    // magic is expected at the front only without one.
    EXPECT_EQ(gz, c.compress && c.key.empty());
    if (!c.key.empty()) {
      // nonce + sealed data: the plain record is not readable in the file
      EXPECT_EQ(raw->find("doc-1"), std::string::npos);
      Document wrong;
      // A wrong key must end in an error, not in garbage handed to the record decoder.
      EXPECT_EQ(readFromFile(path, wrong, std::string(32, 'x')).error().message(),
                "couldn't decrypt data: message authentication failed");
    }
    Document back;
    // The reader is told the key but not whether the data was compressed; it has to find that out
    // from the data.
    ASSERT_TRUE(readFromFile(path, back, c.key)) << c.compress << " " << c.key.size();
    EXPECT_EQ(back.content, SampleDoc().content);

    std::stringstream stream;
    ASSERT_TRUE(persistToWriter(stream, SampleDoc(), c.compress, c.key));
    Document from_stream;
    ASSERT_TRUE(readFromReader(stream, from_stream, c.key));
    EXPECT_EQ(from_stream.id, "doc-1");
  }
}

// Least significant byte first: 1 becomes 01 00 00 00.
std::string U32Bytes(std::uint32_t v) {
  std::string out;
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  return out;
}

std::string WithCrc(std::string bytes) {
  return bytes + U32Bytes(static_cast<std::uint32_t>(
                     crc32_z(0L, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size())));
}

// The bytes of a stored segment, spelled out: folders written before stay
// readable only while these never change.
TEST(FilesTest, ASegmentIsWrittenByteForByteAsLaidDown) {
  using namespace std::string_literals;
  // Types come first, values last: 04 opens a record, 08 is the length of its name, the next 04
  // its field count. In the values, 00 00 80 3f is 1.0f in little-endian order. The literals are
  // split because a letter such as D after \x08 would be read as another hex digit, and the s
  // suffix keeps the zero bytes.
  const std::string record = WithCrc(
      "NVKR\x01"s
      "\x04\x08" "Document" "\x04"
      "\x02" "ID" "\x01"
      "\x08" "Metadata" "\x03\x01\x01"
      "\x09" "Embedding" "\x02"
      "\x07" "Content" "\x01"s
      "\x01" "a" "\x01\x01" "k" "\x01" "v" "\x01\x00\x00\x80\x3f" "\x01" "c"s);
  const Document doc{"a", {{"k", "v"}}, {1.0f}, "c"};
  EXPECT_EQ(EncodeRecord(doc), record);

  const std::string empty = WithCrc("NVKSEG01NVKSEGND"s + U32Bytes(0));
  // A record is laid down as id length, id, record length, record; the end mark, the number of
  // records and a checksum over everything follow. The record keeps its own checksum inside.
  const std::string one =
      WithCrc("NVKSEG01"s + U32Bytes(1) + "a" + U32Bytes(static_cast<std::uint32_t>(record.size())) + record +
              "NVKSEGND" + U32Bytes(1));
  EXPECT_EQ(EncodeSegment({}), empty);
  EXPECT_EQ(SegmentWriter().Finish(), empty);
  const SegmentRecord r{"a", record};
  EXPECT_EQ(EncodeSegment(std::span(&r, 1)), one);
  SegmentWriter writer;
  writer.Add(doc);
  EXPECT_EQ(std::move(writer).Finish(), one);
}

// Records encoded straight into a segment give the bytes of records encoded
// one by one and then laid into it, whatever their sizes.
TEST(FilesTest, ASegmentWrittenRecordByRecordMatchesOneLaidOutAfter) {
  std::mt19937 rng(7);
  auto text = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& ch : s) ch = static_cast<char>(rng());
    return s;
  };
  Metadata many;
  // Values grow from 0 to 199 bytes, across the step from 127 to 128 where a LEB128 length takes a
  // second byte. The 200'000 byte content below needs three.
  for (int k = 0; k < 200; ++k) many[fmt::format("key-{}", k)] = text(static_cast<std::size_t>(k));
  const std::vector<std::vector<Document>> batches = {
      {SampleDoc()},
      {Document{"", {}, {}, ""}},
      {Document{std::string(300, 'i'), many, std::vector<float>(1024, 0.03125f), text(200'000)},
       Document{"b", {{"chunk_index", "1"}}, {-0.0f, 1.0f}, text(127)}, SampleDoc()},
  };
  for (const auto& batch : batches) {
    std::vector<std::string> encoded;
    for (const Document& d : batch) encoded.push_back(EncodeRecord(d));
    std::vector<SegmentRecord> records;
    for (std::size_t k = 0; k < batch.size(); ++k) records.push_back(SegmentRecord{batch[k].id, encoded[k]});
    // With no reserve the buffer has to grow while records are written; with 1 MiB even the
    // largest batch fits from the start. Neither may change the bytes.
    for (std::size_t reserve : {std::size_t{0}, std::size_t{1} << 20}) {
      SegmentWriter writer(reserve);
      for (const Document& d : batch) writer.Add(d);
      const std::string written = std::move(writer).Finish();
      EXPECT_EQ(written, EncodeSegment(records)) << batch.size() << " documents, reserve " << reserve;
      auto back = DecodeSegment(written);
      ASSERT_TRUE(back) << back.error().message();
      ASSERT_EQ(back->size(), batch.size());
      for (std::size_t k = 0; k < batch.size(); ++k) {
        Document d;
        ASSERT_TRUE(DecodeRecord((*back)[k].bytes, d));
        EXPECT_EQ((*back)[k].id, batch[k].id);
        EXPECT_EQ(EncodeRecord(d), encoded[k]);  // NaN is not equal to itself
      }
    }
  }
}

TEST(FilesTest, ErrorsOfWritingAndReading) {
  TempDir dir;
  Document d = SampleDoc();
  EXPECT_EQ(persistToFile("", d, false, "").error().message(), "file path is empty");
  EXPECT_EQ(persistToFile(dir.path() / "f", d, false, "short").error().message(),
            "encryption key must be 32 bytes long");
  EXPECT_EQ(persistToFile(dir.path(), d, false, "").error().message(), "path is a directory: " + dir.path().string());
  EXPECT_THAT(readFromFile(dir.path() / "missing.gob", d, "").error().message(), HasSubstr("couldn't open file: "));

  // Gzip is told by its magic, not by the name; a cut gzip stream fails.
  auto path = dir.path() / "named-plain.gob";
  ASSERT_TRUE(persistToFile(path, d, true, ""));
  Document back;
  ASSERT_TRUE(readFromFile(path, back, ""));
  std::string gz = *ReadFile(path);
  ASSERT_TRUE(WriteFileAtomic(path, gz.substr(0, gz.size() / 2)));
  EXPECT_THAT(readFromFile(path, back, "").error().message(), HasSubstr("gzip"));
  // A single byte cannot hold the two-byte gzip magic, so this fails before any record is looked
  // at.
  ASSERT_TRUE(WriteFileAtomic(path, "x"));
  EXPECT_THAT(readFromFile(path, back, "").error().message(),
              HasSubstr("couldn't read magic number to determine whether the stream is compressed"));
  // With a key the data must at least hold the nonce; five bytes do not, and this is reported
  // apart from a failed authentication.
  ASSERT_TRUE(WriteFileAtomic(path, std::string(5, 'e')));
  EXPECT_EQ(readFromFile(path, back, std::string(32, 'k')).error().message(), "encrypted data too short");

  EXPECT_TRUE(removeFile(path));
  EXPECT_TRUE(removeFile(path));  // already gone
  // A missing file counts as removed, but an empty path is still an error.
  EXPECT_EQ(removeFile("").error().message(), "file path is empty");
}

}  // namespace
}  // namespace tolvar::norvek
