/*
 * Writes and reads records in a binary form that describes itself: magic, version, type
 * description, value, CRC-32. Decoding checks the frame and the checksum first, then compares the
 * stored type description byte for byte with the expected one, and only then reads the value. The
 * type builders, the write functions and the read functions must therefore agree on the order of
 * fields. The checksum folds long inputs with CPU instructions where they exist and leaves the
 * rest to zlib.
 */
#include "norvek/record.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include <immintrin.h>
#include <zlib.h>

namespace tolvar::norvek {
namespace {

// The CRC of whole 16-byte blocks, at least four of them, from the state
// `crc` (the inverted CRC so far), by folding with carry-less products: the
// constants are x^(4*128+32), x^(4*128-32), x^(128+32), x^(128-32), x^64
// mod P and the Barrett pair (P and x^64 / P), all bit-reflected, for zlib's
// polynomial P.
__attribute__((target("pclmul,sse4.1"), always_inline)) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  // Low half times low constant, high half times high constant: the XOR of both products stands
  // for x moved ahead by the distance k was made for, where `next` is the data to merge with.
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// The first four loads read 64 bytes without asking, and a rest of under 16 bytes would be left
// out of the result, so `n` must be a multiple of 16 and at least 64. The caller must also have
// asked HasCarrylessProducts, since a CPU without these instructions faults on them.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t FoldCrc(std::uint32_t crc, const unsigned char* p,
                                                                std::size_t n) {
  // _mm_set_epi64x takes the high half first, so k1 is the second argument. This pair moves a lane
  // 64 bytes ahead, the next one 16 bytes.
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  auto load = [](const unsigned char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  // XORing the state into the first four bytes carries on from the data before them.
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64;
  n -= 64;
  // The four lanes do not depend on each other, so the CPU can overlap their multiplications. With
  // 160 bytes, 64 are loaded above, 64 go through here and 32 through the 16-byte loop.
  for (; n >= 64; p += 64, n -= 64) {
    x1 = Fold(x1, k1k2, load(p));
    x2 = Fold(x2, k1k2, load(p + 16));
    x3 = Fold(x3, k1k2, load(p + 32));
    x4 = Fold(x4, k1k2, load(p + 48));
  }
  // The lanes lie 16 bytes apart, so the short distance joins them, in the order of the data.
  x1 = Fold(x1, k3k4, x2);
  x1 = Fold(x1, k3k4, x3);
  x1 = Fold(x1, k3k4, x4);
  for (; n >= 16; p += 16, n -= 16) x1 = Fold(x1, k3k4, load(p));
  // 128 bits to 64, then to 32, then Barrett's reduction.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  // Selector 0x10 multiplies the low half of x1 by the high half of the constant, here k4.
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), _mm_srli_si128(x1, 4));
  // The first product, with the high half of `poly`, gives the quotient; the second, with P in the
  // low half, gives the multiple to cancel. The remainder is left in 32-bit lane 1.
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

bool HasCarrylessProducts() {
  // A function-local static: the CPU is asked once, and the first call may come from several
  // threads.
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}

constexpr std::string_view kMagic = "NVKR";
constexpr std::uint8_t kVersion = 1;
// Bounds the recursion of ReadType, whose nesting is decided by the input.
constexpr int kMaxTypeDepth = 16;

// These values stand in stored files: giving a tag another number makes existing records
// unreadable.
enum Tag : std::uint8_t { kString = 1, kFloats = 2, kMap = 3, kRecord = 4 };

// ---- writing

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void Byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
  // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
  // Values below 128 take one byte.
  void Varint(std::uint64_t v) {
    while (v >= 0x80) {
      Byte(static_cast<std::uint8_t>(v) | 0x80);
      v >>= 7;
    }
    Byte(static_cast<std::uint8_t>(v));
  }
  void Raw(std::string_view s) { out_.append(s); }
  void String(std::string_view s) {
    Varint(s.size());
    Raw(s);
  }
  void U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) Byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void Floats(const Embedding& v) {
    Varint(v.size());
    // On a little-endian machine the floats in memory already have the stored byte order, so one
    // copy gives the same bytes as the loop.
    if constexpr (std::endian::native == std::endian::little) {
      out_.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
    } else {
      for (float f : v) U32(std::bit_cast<std::uint32_t>(f));
    }
  }
  void StringMap(const Metadata& m) {
    Varint(m.size());
    // std::map iterates in key order, so equal metadata gives equal bytes.
    for (const auto& [k, v] : m) {
      String(k);
      String(v);
    }
  }

 private:
  std::string& out_;
};

// ---- type descriptions, built with the writer's own encoding

std::string StringType() { return std::string(1, static_cast<char>(kString)); }
std::string FloatsType() { return std::string(1, static_cast<char>(kFloats)); }
// The tag followed by both inner descriptions, without lengths: a map from string to string is 03
// 01 01.
std::string MapType(const std::string& key, const std::string& value) {
  return std::string(1, static_cast<char>(kMap)) + key + value;
}
// The field count and names are part of the description, so renaming, adding or reordering a field
// makes a different type, and Decode refuses records written before the change.
std::string RecordType(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out;
  Writer w(out);
  w.Byte(kRecord);
  w.String(name);
  w.Varint(fields.size());
  for (const auto& [field, type] : fields) {
    w.String(field);
    w.Raw(type);
  }
  return out;
}

const std::string& DocumentType() {
  // Built at first use and never freed, so it stays valid while other statics are destroyed. The
  // fields must stand in the order in which WriteDocument and ReadDocument handle them.
  static const std::string* t = new std::string(RecordType(
      "Document", {{"ID", StringType()},
                   {"Metadata", MapType(StringType(), StringType())},
                   {"Embedding", FloatsType()},
                   {"Content", StringType()}}));
  return *t;
}

const std::string& CollectionType() {
  static const std::string* t = new std::string(RecordType(
      "CollectionMetadata", {{"Name", StringType()}, {"Metadata", MapType(StringType(), StringType())}}));
  return *t;
}

const std::string& PersistenceCollectionType() {
  // Contains the whole description of a document, so a change there changes this type and the
  // database's too.
  static const std::string* t = new std::string(RecordType(
      "Collection", {{"Name", StringType()},
                     {"Metadata", MapType(StringType(), StringType())},
                     {"Documents", MapType(StringType(), DocumentType())}}));
  return *t;
}

const std::string& DatabaseType() {
  static const std::string* t =
      new std::string(RecordType("Database", {{"Collections", MapType(StringType(), PersistenceCollectionType())}}));
  return *t;
}

void WriteDocument(Writer& w, const Document& d) {
  w.String(d.id);
  w.StringMap(d.metadata);
  w.Floats(d.embedding);
  w.String(d.content);
}

void WritePersistenceCollection(Writer& w, const PersistenceCollection& c) {
  w.String(c.name);
  w.StringMap(c.metadata);
  w.Varint(c.documents.size());
  for (const auto& [id, doc] : c.documents) {
    w.String(id);
    WriteDocument(w, doc);
  }
}

// Appends the record to `out`; gives the checksum it ends with.
template <typename WriteValue>
std::uint32_t EncodeInto(std::string& out, const std::string& type, WriteValue&& write_value) {
  // `out` may already hold other data, as when SegmentWriter appends; the checksum must start at
  // this record.
  const std::size_t start = out.size();
  Writer w(out);
  w.Raw(kMagic);
  w.Byte(kVersion);
  w.Raw(type);
  write_value(w);
  // Taken before U32 appends it, so it covers magic, version, type and value.
  const std::uint32_t crc = Crc32(0, std::string_view(out).substr(start));
  w.U32(crc);
  return crc;
}

template <typename WriteValue>
std::string Encode(const std::string& type, WriteValue&& write_value) {
  std::string out;
  EncodeInto(out, type, std::forward<WriteValue>(write_value));
  return out;
}

// ---- reading

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  // pos_ never passes the end, as each read checks first; the subtraction cannot wrap.
  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t pos() const { return pos_; }

  tolvar::Result<std::uint8_t> Byte() {
    if (remaining() < 1) return Truncated();
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  tolvar::Result<std::uint64_t> Varint() {
    std::uint64_t v = 0;
    // Ten bytes at most, with shifts 0 to 63; if the tenth still announces another, the length is
    // refused.
    for (int shift = 0; shift < 64; shift += 7) {
      auto b = Byte();
      if (!b) return std::unexpected(b.error());
      v |= static_cast<std::uint64_t>(*b & 0x7f) << shift;
      if ((*b & 0x80) == 0) return v;
    }
    return Fail("corrupt record: length too long");
  }
  // A count of items each at least `min_bytes` long, checked against what is left.
  tolvar::Result<std::size_t> Count(std::size_t min_bytes) {
    auto n = Varint();
    if (!n) return std::unexpected(n.error());
    // Dividing avoids the overflow that n * min_bytes could have. With 40 bytes left and 4 per
    // item, a count above 10 is refused, so a corrupt count cannot cause a huge allocation.
    if (*n > remaining() / min_bytes) return Truncated();
    return static_cast<std::size_t>(*n);
  }
  tolvar::Result<std::string_view> Raw(std::size_t n) {
    if (remaining() < n) return Truncated();
    std::string_view s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  tolvar::Status String(std::string& out) {
    auto n = Count(1);
    if (!n) return std::unexpected(n.error());
    // Count(1) has made sure that all n bytes are there.
    out.assign(data_.substr(pos_, *n));
    pos_ += *n;
    return Ok();
  }
  tolvar::Status Floats(Embedding& out) {
    auto n = Count(4);
    if (!n) return std::unexpected(n.error());
    out.resize(*n);
    for (std::size_t i = 0; i < *n; ++i) {
      std::uint32_t bits = 0;
      for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(data_[pos_ + b])) << (8 * b);
      pos_ += 4;
      out[i] = std::bit_cast<float>(bits);
    }
    return Ok();
  }
  tolvar::Status StringMap(Metadata& out) {
    // Even an entry of two empty strings takes 2 bytes, one for each length.
    auto n = Count(2);
    if (!n) return std::unexpected(n.error());
    out.clear();
    for (std::size_t i = 0; i < *n; ++i) {
      std::string k, v;
      if (auto s = String(k); !s) return s;
      if (auto s = String(v); !s) return s;
      // If a key occurs twice, the later value stays.
      out.insert_or_assign(std::move(k), std::move(v));
    }
    return Ok();
  }

  static std::unexpected<Error> Truncated() { return Fail("corrupt record: unexpected end of data"); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Reads one type description, giving its readable form ("map[string]string").
tolvar::Result<std::string> ReadType(Reader& r, int depth) {
  // The outermost type has depth 0, so 17 levels pass and the 18th fails.
  if (depth > kMaxTypeDepth) return Fail("corrupt record: type nested too deeply");
  auto tag = r.Byte();
  if (!tag) return std::unexpected(tag.error());
  switch (*tag) {
    case kString:
      return std::string("string");
    case kFloats:
      return std::string("[]float32");
    case kMap: {
      auto k = ReadType(r, depth + 1);
      if (!k) return k;
      auto v = ReadType(r, depth + 1);
      if (!v) return v;
      return "map[" + *k + "]" + *v;
    }
    case kRecord: {
      std::string name;
      if (auto s = r.String(name); !s) return std::unexpected(s.error());
      // A field needs at least a length byte for its name and one type tag.
      auto n = r.Count(2);
      if (!n) return std::unexpected(n.error());
      std::string out = name + "{";
      for (std::size_t i = 0; i < *n; ++i) {
        std::string field;
        if (auto s = r.String(field); !s) return std::unexpected(s.error());
        auto t = ReadType(r, depth + 1);
        if (!t) return t;
        out += (i ? ", " : "") + field + " " + *t;
      }
      return out + "}";
    }
    default:
      return Failf("corrupt record: unknown type tag {}", *tag);
  }
}

tolvar::Status ReadDocument(Reader& r, Document& d) {
  if (auto s = r.String(d.id); !s) return s;
  if (auto s = r.StringMap(d.metadata); !s) return s;
  if (auto s = r.Floats(d.embedding); !s) return s;
  return r.String(d.content);
}

tolvar::Status ReadPersistenceCollection(Reader& r, PersistenceCollection& c) {
  if (auto s = r.String(c.name); !s) return s;
  if (auto s = r.StringMap(c.metadata); !s) return s;
  // At least 5 bytes per entry: one for the key's length and one each for the document's id,
  // metadata, embedding and content.
  auto n = r.Count(5);
  if (!n) return std::unexpected(n.error());
  c.documents.clear();
  for (std::size_t i = 0; i < *n; ++i) {
    std::string id;
    if (auto s = r.String(id); !s) return s;
    Document d;
    if (auto s = ReadDocument(r, d); !s) return s;
    c.documents.insert_or_assign(std::move(id), std::move(d));
  }
  return Ok();
}

template <typename ReadValue>
tolvar::Status Decode(std::string_view data, const std::string& type, ReadValue&& read_value) {
  // 4 bytes of magic, 1 of version and 4 of checksum: anything under 9 is no record. This also
  // means that reading the version below cannot fail, which is why it goes unchecked.
  if (data.size() < kMagic.size() + 1 + 4 || data.substr(0, kMagic.size()) != kMagic) {
    return Fail("not a record file");
  }
  std::uint32_t stored = 0;
  for (int b = 0; b < 4; ++b) {
    stored |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[data.size() - 4 + b])) << (8 * b);
  }
  std::string_view body = data.substr(0, data.size() - 4);
  if (Crc32(0, body) != stored) return Fail("corrupt record: checksum mismatch");

  Reader r(body.substr(kMagic.size()));
  auto version = r.Byte();
  if (*version != kVersion) return Failf("unsupported record version {}", *version);
  std::size_t type_start = r.pos();
  auto got = ReadType(r, 0);
  if (!got) return std::unexpected(got.error());
  // Reading the type serves to find where it ends; the decision is made on the raw bytes.
  // Positions count from behind the magic, hence the added size. The readable forms are only for
  // the message.
  if (body.substr(kMagic.size() + type_start, r.pos() - type_start) != type) {
    Reader want(type);
    auto expected = ReadType(want, 0);
    return Failf("record holds {}, expected {}", *got, expected ? *expected : "?");
  }
  if (auto s = read_value(r); !s) return s;
  // A value that ends early is as wrong as one that is cut, even if the checksum matches.
  if (r.remaining() != 0) return Failf("corrupt record: {} bytes after the value", r.remaining());
  return Ok();
}

}  // namespace

// Carries on from an earlier result, 0 being the start: Crc32(Crc32(0, a), b) equals the checksum
// of a followed by b.
std::uint32_t Crc32(std::uint32_t crc, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  if (n >= 64 && HasCarrylessProducts()) {
    // Rounds down to whole 16-byte blocks: of 100 bytes, 96 are folded and 4 go to zlib.
    const std::size_t whole = n & ~std::size_t{15};
    // FoldCrc works on the inverted state, while zlib takes and returns the plain one, so it is
    // inverted on the way in and out.
    crc = ~FoldCrc(~crc, p, whole);
    p += whole;
    n -= whole;
  }
  // With nothing left zlib is not called: for a null pointer, which an empty view may hold, it
  // returns its starting value and the checksum so far would be lost.
  return n == 0 ? crc : static_cast<std::uint32_t>(crc32_z(crc, p, n));
}

std::string EncodeRecord(const Document& record) {
  return Encode(DocumentType(), [&](Writer& w) { WriteDocument(w, record); });
}

// The returned checksum covers all of the record but its last four bytes, which lets SegmentWriter
// combine it without reading the record again.
std::uint32_t AppendRecord(std::string& out, const Document& record) {
  return EncodeInto(out, DocumentType(), [&](Writer& w) { WriteDocument(w, record); });
}

std::string EncodeRecord(const CollectionRecord& record) {
  return Encode(CollectionType(), [&](Writer& w) {
    w.String(record.name);
    w.StringMap(record.metadata);
  });
}

std::string EncodeRecord(const DatabaseRecord& record) {
  return Encode(DatabaseType(), [&](Writer& w) {
    w.Varint(record.collections.size());
    for (const auto& [name, c] : record.collections) {
      w.String(name);
      WritePersistenceCollection(w, c);
    }
  });
}

tolvar::Status DecodeRecord(std::string_view data, Document& record) {
  // Read into a local and moved over only on success, so a failed decode leaves the caller's
  // record untouched. The two overloads below do the same.
  Document d;
  if (auto s = Decode(data, DocumentType(), [&](Reader& r) { return ReadDocument(r, d); }); !s) return s;
  record = std::move(d);
  return Ok();
}

tolvar::Status DecodeRecord(std::string_view data, CollectionRecord& record) {
  CollectionRecord c;
  auto s = Decode(data, CollectionType(), [&](Reader& r) -> tolvar::Status {
    if (auto s = r.String(c.name); !s) return s;
    return r.StringMap(c.metadata);
  });
  if (!s) return s;
  record = std::move(c);
  return Ok();
}

tolvar::Status DecodeRecord(std::string_view data, DatabaseRecord& record) {
  DatabaseRecord db;
  auto s = Decode(data, DatabaseType(), [&](Reader& r) -> tolvar::Status {
    // At least 4 bytes per entry: the key's length, the collection's name length, its metadata
    // count and its document count.
    auto n = r.Count(4);
    if (!n) return std::unexpected(n.error());
    for (std::size_t i = 0; i < *n; ++i) {
      std::string name;
      if (auto s = r.String(name); !s) return s;
      PersistenceCollection c;
      if (auto s = ReadPersistenceCollection(r, c); !s) return s;
      db.collections.insert_or_assign(std::move(name), std::move(c));
    }
    return Ok();
  });
  if (!s) return s;
  record = std::move(db);
  return Ok();
}

}  // namespace tolvar::norvek
