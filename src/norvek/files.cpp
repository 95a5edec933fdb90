/*
 * Turns encoded records into the bytes of record files and segment files, and back. Sealing
 * compresses first and encrypts second; opening goes the other way and finds out from the bytes
 * themselves whether to inflate. The file and stream functions put I/O and key checks around that
 * pair. Segments are built in one go from ready records or document by document with a running
 * checksum, and both ways give a layout that the decoder checks whole before it hands out views.
 */
#include "norvek/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <zlib.h>

#include "pkg/utils/fs.h"
#include "pkg/utils/sys_error.h"

namespace tolvar::norvek {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// No record this module writes comes near this; a stream that inflates past
// it is refused instead of filling the memory.
constexpr std::size_t kMaxInflated = std::size_t{1} << 30;


// An empty key means "not encrypted" and passes. Any other length but 32 has to stop here, because
// OpenSSL gets only a pointer to the key and reads 32 bytes from it.
tolvar::Status CheckKey(std::string_view key) {
  if (!key.empty() && key.size() != kKeySize) return Fail("encryption key must be 32 bytes long");
  return Ok();
}

tolvar::Result<std::string> Gzip(std::string_view in) {
  z_stream zs{};
  // 15 is the largest window (32 KiB); adding 16 makes zlib write a gzip header and trailer in
  // place of its own, which is what openRecord looks for.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("couldn't create gzip writer");
  }
  // Sized for the worst case, so that a single deflate call with Z_FINISH can end the stream; any
  // result but Z_STREAM_END is therefore an error and needs no loop.
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Failf("couldn't close gzip writer: deflate failed ({})", rc);
  return out;
}

tolvar::Result<std::string> Gunzip(std::string_view in) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Fail("couldn't create gzip reader");
  // Set up only once inflateInit2 has succeeded; it releases zlib's state on each of the returns
  // below.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    int rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = sizeof(buf) - zs.avail_out;
    // Tested before the append, so `out` never grows past the limit; exactly 1 GiB still passes.
    if (out.size() + produced > kMaxInflated) {
      return Failf("couldn't decode object: gzip: data inflates past {} bytes", kMaxInflated);
    }
    out.append(buf, produced);
    if (rc == Z_STREAM_END) break;
    // A cut stream gives Z_OK for the part it could decode, then Z_BUF_ERROR with no input left.
    // Without this line the loop would go on forever, since the next test lets Z_BUF_ERROR
    // through.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) return Fail("couldn't decode object: gzip: unexpected end of data");
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      // A bad header shows before any output exists, and is reported as a failure to open the
      // stream rather than to decode it.
      if (zs.total_out == 0 && rc == Z_DATA_ERROR && zs.msg && std::strstr(zs.msg, "header")) {
        return Failf("couldn't create gzip reader: gzip: {}", zs.msg);
      }
      return Failf("couldn't decode object: gzip: {}", zs.msg ? zs.msg : "invalid data");
    }
  }
  return out;
}

// Frees the OpenSSL context on every return path. Must not be copied, or the same context would be
// freed twice.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// The result is nonce, ciphertext and tag in one buffer: 100 plain bytes give 12 + 100 + 16 = 128.
// The key must have passed CheckKey and not be empty.
tolvar::Result<std::string> Seal(std::string_view plain, std::string_view key) {
  CipherCtx c;
  // Set up in two steps: the cipher here, key and nonce below. GCM's default nonce length is 12,
  // equal to kNonceSize, so it needs no setting.
  if (c.ctx == nullptr ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return Fail("couldn't create new AES cipher: cipher unavailable");
  }
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // Drawn anew for each call, straight into the head of the output. GCM loses its protection if a
  // nonce repeats under the same key.
  if (RAND_bytes(nonce, kNonceSize) != 1) {
    return Fail("couldn't read random bytes for nonce: no secure random source");
  }
  if (EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1) {
    return Fail("couldn't create GCM wrapper: key setup failed");
  }
  int len = 0;
  auto* ct = nonce + kNonceSize;
  if (!plain.empty() && EVP_EncryptUpdate(c.ctx, ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                          static_cast<int>(plain.size())) != 1) {
    return Fail("couldn't write encrypted data: encryption failed");
  }
  int fin = 0;
  // The tag exists only after the final step. GCM does not pad, so the ciphertext is as long as
  // the plain text and the tag goes right behind it.
  if (EVP_EncryptFinal_ex(c.ctx, ct + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, ct + plain.size()) != 1) {
    return Fail("couldn't write encrypted data: encryption failed");
  }
  return out;
}

// Undoes Seal. The plain text is decrypted before the tag is compared, so it must not leave this
// function until the final step has succeeded.
tolvar::Result<std::string> Unseal(std::string_view data, std::string_view key) {
  if (data.size() < kNonceSize) return Fail("encrypted data too short");
  // From 12 to 27 bytes there is a nonce but no room for a whole tag, which is reported like a tag
  // that does not match.
  if (data.size() < kNonceSize + kTagSize) return Fail("couldn't decrypt data: message authentication failed");
  CipherCtx c;
  const auto* nonce = reinterpret_cast<const unsigned char*>(data.data());
  if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return Fail("couldn't create AES cipher: cipher unavailable");
  }
  if (EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1) {
    return Fail("couldn't create GCM wrapper: key setup failed");
  }
  std::size_t ct_size = data.size() - kNonceSize - kTagSize;
  std::string plain(ct_size, '\0');
  int len = 0;
  const auto* ct = nonce + kNonceSize;
  if (ct_size > 0 && EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, ct,
                                       static_cast<int>(ct_size)) != 1) {
    return Fail("couldn't decrypt data: message authentication failed");
  }
  // Copied because the control call takes a non-const pointer.
  std::string tag(data.substr(data.size() - kTagSize));
  int fin = 0;
  // The tag has to be set before the final step, which does the comparison. A wrong key and a
  // changed byte both end here and cannot be told apart.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1) {
    return Fail("couldn't decrypt data: message authentication failed");
  }
  return plain;
}

}  // namespace

// Four bytes leave 2^32 possible results, so two different inputs can share one.
std::string hash2hex(std::string_view s) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not count as negative and fall under the control
  // character test; UTF-8 text passes through unchanged.
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          out += fmt::format("\\x{:02x}", ch);
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out + "\"";
}

tolvar::Result<std::string> sealRecord(std::string encoded, bool compress, std::string_view key) {
  if (auto s = CheckKey(key); !s) return std::unexpected(s.error());
  std::string data = std::move(encoded);
  // Has to come before encryption, as ciphertext looks random and hardly shrinks.
  if (compress) {
    auto z = Gzip(data);
    if (!z) return z;
    data = std::move(*z);
  }
  if (key.empty()) return data;
  return Seal(data, key);
}

tolvar::Result<std::string> openRecord(std::string data, std::string_view key) {
  if (auto s = CheckKey(key); !s) return std::unexpected(s.error());
  if (!key.empty()) {
    auto plain = Unseal(data, key);
    if (!plain) return plain;
    data = std::move(*plain);
  }
  // Both magic bytes must be there to be compared. An uncompressed record starts with "NV" and so
  // is never taken for gzip.
  if (data.size() < 2) {
    return Fail("couldn't read magic number to determine whether the stream is compressed: unexpected end of data");
  }
  // Compressed exactly when the gzip magic leads, whatever the file is called.
  if (static_cast<unsigned char>(data[0]) == 0x1f && static_cast<unsigned char>(data[1]) == 0x8b) {
    return Gunzip(data);
  }
  return data;
}

tolvar::Status persistBytesToFile(const std::filesystem::path& path, std::string encoded, bool compress,
                                  std::string_view key) {
  if (path.empty()) return Fail("file path is empty");
  if (auto s = CheckKey(key); !s) return s;
  struct stat st;
  // Only a missing path leads on to making its parent directories, open to the owner alone (0700).
  // An existing file is left in place for now and replaced at the end.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(Wrap(ErrnoError(errno), "couldn't get info about the path"));
    if (path.has_parent_path()) {
      if (auto s = CreateDirectories(path.parent_path(), 0700); !s) {
        return Fail(Wrap(s.error(), "couldn't create parent directories to path"));
      }
    }
  } else if (S_ISDIR(st.st_mode)) {
    return Failf("path is a directory: {}", path.string());
  }
  // Encoded in full before the file is written, so a failure to compress or encrypt leaves an
  // existing file as it was.
  auto data = sealRecord(std::move(encoded), compress, key);
  if (!data) return Fail(Wrap(data.error(), "couldn't encode or write object"));
  if (auto s = WriteFileAtomic(path, *data, 0644); !s) return Fail(Wrap(s.error(), "couldn't create file"));
  return Ok();
}

tolvar::Status persistBytesToWriter(std::ostream& out, std::string encoded, bool compress, std::string_view key) {
  auto data = sealRecord(std::move(encoded), compress, key);
  if (!data) return Fail(Wrap(data.error(), "couldn't encode or write object"));
  out.write(data->data(), static_cast<std::streamsize>(data->size()));
  // Flushed before the stream is tested, since a buffered write may fail only when it is pushed
  // out.
  out.flush();
  if (!out) return Fail("couldn't encode or write object: write failed");
  return Ok();
}

tolvar::Result<std::string> readBytesFromFile(const std::filesystem::path& path, std::string_view key) {
  if (path.empty()) return Fail("file path is empty");
  // Checked ahead of the read, so a key of the wrong length is reported as such even if the file
  // is missing.
  if (auto s = CheckKey(key); !s) return std::unexpected(s.error());
  auto data = ReadFile(path);
  if (!data) return Fail(Wrap(data.error(), "couldn't open file"));
  return openRecord(std::move(*data), key);
}

// Takes everything up to the end of the stream as one record, so nothing else may follow it there.
tolvar::Result<std::string> readBytesFromReader(std::istream& in, std::string_view key) {
  if (auto s = CheckKey(key); !s) return std::unexpected(s.error());
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return Fail("couldn't read from reader: read failed");
  return openRecord(std::move(data), key);
}

namespace {

constexpr std::string_view kSegmentHead = "NVKSEG01";
constexpr std::string_view kSegmentTail = "NVKSEGND";
constexpr std::string_view kSegmentPrefix = "seg-";
constexpr std::string_view kSegmentSuffix = ".seg";

// Built with shifts, so the byte order does not depend on the machine: 0x01020304 becomes 04 03 02
// 01.
void PutU32(std::string& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

// Does no range check: the caller makes sure that four bytes follow `at`. The inner cast keeps
// bytes from 0x80 up from being sign-extended.
std::uint32_t GetU32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + k])) << (8 * k);
  return v;
}

std::uint32_t Crc32(std::string_view s) { return norvek::Crc32(0, s); }

}  // namespace

// Padded with zeros to 16 digits, so that for one ext the names sort in the order of their
// sequences: 26 gives "seg-000000000000001a" before ext and suffix.
std::string SegmentName(std::uint64_t sequence, std::string_view ext) {
  return fmt::format("{}{:016x}{}{}", kSegmentPrefix, sequence, ext, kSegmentSuffix);
}

// Accepts just the names SegmentName makes with this ext. Upper-case digits are refused, so a
// sequence has one name only.
std::optional<std::uint64_t> SegmentSequence(std::string_view name, std::string_view ext) {
  const std::size_t size = kSegmentPrefix.size() + 16 + ext.size() + kSegmentSuffix.size();
  // The length comes first: it keeps the substr calls within the name.
  if (name.size() != size || !name.starts_with(kSegmentPrefix) ||
      name.substr(kSegmentPrefix.size() + 16) != fmt::format("{}{}", ext, kSegmentSuffix)) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  for (char ch : name.substr(kSegmentPrefix.size(), 16)) {
    // Sixteen digits of 4 bits fill the 64 bits exactly, so nothing is shifted out.
    v <<= 4;
    if (ch >= '0' && ch <= '9') {
      v |= static_cast<std::uint64_t>(ch - '0');
    } else if (ch >= 'a' && ch <= 'f') {
      v |= static_cast<std::uint64_t>(ch - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

std::string EncodeSegment(std::span<const SegmentRecord> records) {
  // 8 bytes each for head and tail and 8 for count and checksum make 24; a record adds two 4-byte
  // lengths. One record with a 1-byte id and 10 bytes of data takes 24 + 8 + 11 = 43.
  std::size_t size = kSegmentHead.size() + kSegmentTail.size() + 8;
  for (const SegmentRecord& r : records) size += 8 + r.id.size() + r.bytes.size();
  std::string out;
  out.reserve(size);
  out.append(kSegmentHead);
  for (const SegmentRecord& r : records) {
    PutU32(out, static_cast<std::uint32_t>(r.id.size()));
    out.append(r.id);
    PutU32(out, static_cast<std::uint32_t>(r.bytes.size()));
    out.append(r.bytes);
  }
  out.append(kSegmentTail);
  PutU32(out, static_cast<std::uint32_t>(records.size()));
  // The checksum is worked out before PutU32 appends, so it covers everything up to and including
  // the count, but not itself.
  PutU32(out, Crc32(out));
  return out;
}

SegmentWriter::SegmentWriter(std::size_t reserve) {
  out_.reserve(std::max(reserve, kSegmentHead.size() + kSegmentTail.size() + 8));
  out_.append(kSegmentHead);
  // From here on crc_ covers all of out_ whenever a call returns; Add and Finish build on that.
  crc_ = Crc32(out_);
}

void SegmentWriter::Add(const Document& doc) {
  const std::size_t start = out_.size();
  PutU32(out_, static_cast<std::uint32_t>(doc.id.size()));
  out_.append(doc.id);
  const std::size_t size_at = out_.size();
  // Holds the place of the record's length, which is known only after encoding.
  PutU32(out_, 0);
  const std::size_t record_at = out_.size();
  const std::uint32_t record_crc = AppendRecord(out_, doc);
  const std::size_t record_size = out_.size() - record_at;
  // The real length must be in place before the checksum below runs over these four bytes.
  for (int k = 0; k < 4; ++k) out_[size_at + k] = static_cast<char>((record_size >> (8 * k)) & 0xff);
  // The record's checksum covers all of it but its last 4 bytes: combined
  // in, those bytes are not read twice.
  crc_ = norvek::Crc32(crc_, std::string_view(out_).substr(start, record_at - start));
  // The length passed is that of the part record_crc covers: for a record of 100 bytes it is 96,
  // and the next line adds the last 4.
  crc_ = static_cast<std::uint32_t>(crc32_combine(crc_, record_crc, static_cast<z_off_t>(record_size - 4)));
  crc_ = norvek::Crc32(crc_, std::string_view(out_).substr(out_.size() - 4));
  ++count_;
}

// Callable only on an rvalue, because it moves the buffer out; the writer is used up afterwards.
std::string SegmentWriter::Finish() && {
  const std::size_t start = out_.size();
  out_.append(kSegmentTail);
  PutU32(out_, count_);
  // Takes in the tail and the count, which crc_ has not seen yet, before the checksum itself is
  // appended.
  crc_ = norvek::Crc32(crc_, std::string_view(out_).substr(start));
  PutU32(out_, crc_);
  return std::move(out_);
}

// The views point into `data`, which must stay alive and unchanged as long as they are used.
tolvar::Result<std::vector<SegmentRecord>> DecodeSegment(std::string_view data) {
  const std::size_t fixed = kSegmentHead.size() + kSegmentTail.size() + 8;
  if (data.size() < fixed || !data.starts_with(kSegmentHead)) return Fail("torn segment: no segment header");
  const std::size_t tail = data.size() - kSegmentTail.size() - 8;
  if (data.substr(tail, kSegmentTail.size()) != kSegmentTail) return Fail("torn segment: no segment end");
  // Comes before the walk, so that a damaged file is refused before its lengths steer anything.
  if (GetU32(data, data.size() - 4) != Crc32(data.substr(0, data.size() - 4))) {
    return Fail("torn segment: checksum mismatch");
  }
  const std::uint32_t count = GetU32(data, data.size() - 8);
  std::vector<SegmentRecord> out;
  std::size_t at = kSegmentHead.size();
  // `at` never passes `tail`, so the subtractions below cannot wrap. The walk has to end exactly
  // where the tail marker begins.
  while (at < tail) {
    SegmentRecord r;
    for (std::string_view* field : {&r.id, &r.bytes}) {
      if (tail - at < 4) return Fail("torn segment: record cut");
      const std::uint32_t n = GetU32(data, at);
      at += 4;
      if (tail - at < n) return Fail("torn segment: record cut");
      *field = data.substr(at, n);
      at += n;
    }
    out.push_back(r);
  }
  if (out.size() != count) return Fail("torn segment: record count mismatch");
  return out;
}

tolvar::Status removeFile(const std::filesystem::path& path) {
  if (path.empty()) return Fail("file path is empty");
  // Unlinks without asking first whether the file exists, so one that vanishes in the meantime is
  // treated like one that was never there.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Wrap(ErrnoError(errno), fmt::format("couldn't remove file {}", Quote(path.string()))));
  }
  return Ok();
}

}  // namespace tolvar::norvek
