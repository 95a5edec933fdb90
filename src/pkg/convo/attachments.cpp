/*
 * Builds the user message of a chat turn out of its text and the files attached to it.
 * BuildUserMessageWithFiles reads each file whole and lets SniffMediaType pick a type from the
 * leading bytes, so a file's extension plays no part. Images and PDFs then pass through
 * EncodeBase64 into content blocks, while other types are left out and reported to the caller.
 */
#include "pkg/convo/attachments.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <filesystem>

#include "pkg/convo/conversation.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/fs.h"

namespace tolvar::convo {

namespace {

// A non-empty mask must be as long as bytes. Matches masks the data but not the pattern, so a byte
// under a zero mask must itself be zero.
struct Pattern {
  std::string_view bytes;
  std::string_view mask;  // empty: every byte must match
  std::string_view type;
};

using namespace std::string_view_literals;

// The first match wins. Patterns with zero bytes need the sv suffix: built from a plain literal,
// the view would end at the first zero.
constexpr std::array kPatterns{
    Pattern{"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    Pattern{"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    Pattern{"BM", {}, "image/bmp"},
    Pattern{"GIF87a", {}, "image/gif"},
    Pattern{"GIF89a", {}, "image/gif"},
    Pattern{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    Pattern{"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    Pattern{"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    Pattern{"%PDF-", {}, "application/pdf"},
    Pattern{"%!PS-Adobe-", {}, "application/postscript"},
    Pattern{"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"},
    Pattern{"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"},
    Pattern{"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"},
};

bool Matches(std::string_view data, const Pattern& p) {
  if (data.size() < p.bytes.size()) return false;
  for (size_t i = 0; i < p.bytes.size(); ++i) {
    // The casts to unsigned char matter where char is signed: 0x89 would otherwise be negative and
    // never equal the masked value.
    const auto mask = p.mask.empty() ? 0xFF : static_cast<unsigned char>(p.mask[i]);
    if ((static_cast<unsigned char>(data[i]) & mask) != static_cast<unsigned char>(p.bytes[i])) return false;
  }
  return true;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are the control bytes below 0x20
// that still count as text.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

// Empty input matches no pattern and has no binary byte, so it comes out as UTF-8 text.
std::string SniffMediaType(std::string_view bytes) {
  const std::string_view head = bytes.substr(0, 512);
  for (const Pattern& p : kPatterns) {
    if (Matches(head, p)) return std::string(p.type);
  }
  for (char c : head) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string EncodeBase64(std::string_view bytes) {
  // Each started group of 3 bytes takes 4 characters: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (out.empty()) return out;
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A file that cannot be read fails the whole message, whereas an unsupported type only drops that
// file.
Result<Message> BuildUserMessageWithFiles(const std::string& message, const std::vector<std::string>& paths,
                                          std::vector<std::string>* skipped) {
  Message m{.role = "user"};
  m.content.AddMessage(message);
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    auto bytes = ReadFile(path);
    if (!bytes) return Fail(Wrap(std::move(bytes.error()), fmt::format("error reading file {}", path)));
    const std::string type = SniffMediaType(*bytes);
    if (type.starts_with("image/")) {
      m.content.AddImageBase64(type, EncodeBase64(*bytes));
      TLOG("Added image attachment: {} ({})", path, type);
    } else if (type.starts_with("application/pdf")) {
      // The title is set through content.back(), so nothing may be added between this call and
      // that line.
      m.content.AddDocumentBase64(type, EncodeBase64(*bytes));
      // The page names the document by its file.
      std::get<aiclient::DocumentContent>(m.content.content.back()).title = std::filesystem::path(path).filename().string();
      TLOG("Added PDF attachment: {}", path);
    } else {
      TLOG("Unsupported file type for {}: {}, skipping", path, type);
      if (skipped != nullptr) {
        skipped->push_back(fmt::format("Not sent: {} ({}); only images and PDF files can be attached.", path, type));
      }
    }
  }
  return m;
}

}  // namespace tolvar::convo
