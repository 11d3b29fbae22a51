/*
 * Recomputes digests and signatures from request data and tests whether bodies, times and random
 * strings have the expected form. One MD5 helper serves both the body digest and the signature,
 * which takes that digest as one of its fields. A compressed body passes through Gunzip before its
 * text can go to ParseRecords. Malformed input comes back as an error text or false, and no
 * function keeps state between calls.
 */
#include "cmd/sitestub/checks.h"

#include <libdeflate.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <memory>

namespace sitestub {
namespace {

// Lets unique_ptr release the decompressor on every return path of Gunzip.
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The 16-character digits table sets the letter case. Byte 0xAF picks entries 10 and 15, giving
// "af" or "AF".
std::string Hex(const unsigned char* p, size_t n, const char* digits) {
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 0x0f];
  }
  return out;
}

std::string Md5(std::string_view data, const char* digits) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest yields an empty string in place of 32 digits.
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1) return {};
  return Hex(md, len, digits);
}

}  // namespace

std::string Md5Hex(std::string_view data) { return Md5(data, "0123456789abcdef"); }

std::string ExpectedSign(std::string_view hostname, std::string_view token, std::string_view rand,
                         std::string_view body_md5, std::string_view time) {
  std::string text;
  // The extra 4 is for the separators between the five fields.
  text.reserve(hostname.size() + token.size() + rand.size() + body_md5.size() + time.size() + 4);
  text.append(hostname).append("|").append(token).append("|").append(rand).append("|");
  text.append(body_md5).append("|").append(time);
  return Md5(text, "0123456789ABCDEF");
}

util::Result<std::string> Gunzip(std::string_view gz, size_t max_out) {
  // 10-byte header + 8-byte trailer is the least a gzip member can be.
  if (gz.size() < 18) return util::Fail("gzip stream too short (" + std::to_string(gz.size()) + " bytes)");
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  if (!d) return util::Fail("out of memory for the gzip decompressor");
  // ISIZE in the trailer is the payload length mod 2^32: a good first guess.
  const auto* tail = reinterpret_cast<const unsigned char*>(gz.data() + gz.size() - 4);
  // The trailer stores the length low byte first: bytes 00 10 00 00 give 4096.
  size_t guess = static_cast<size_t>(tail[0]) | static_cast<size_t>(tail[1]) << 8 |
                 static_cast<size_t>(tail[2]) << 16 | static_cast<size_t>(tail[3]) << 24;
  // Deflate cannot expand beyond 1032:1, so a larger ISIZE or need means a
  // corrupt stream; the bound also keeps a bogus ISIZE from costing memory.
  const size_t limit = std::min(max_out, gz.size() * 1032);
  // The floor of 64 keeps a zero guess from staying zero when doubled; the limit still has the
  // last word.
  size_t cap = std::min(std::max<size_t>(guess, 64), limit);
  std::string out;
  // Retries with a doubled buffer while space is short. An 18-byte stream has a limit of at most
  // 18576, so a guess of 0 tries 64, 128 and so on, the last step clipped to the limit.
  for (;;) {
    out.resize(cap);
    size_t in_used = 0;
    size_t out_len = 0;
    libdeflate_result r = libdeflate_gzip_decompress_ex(d.get(), gz.data(), gz.size(), out.data(),
                                                        out.size(), &in_used, &out_len);
    if (r == LIBDEFLATE_SUCCESS) {
      // libdeflate stops after the first member, so unused input means a second member or stray
      // bytes.
      if (in_used != gz.size()) {
        return util::Fail("gzip stream has " + std::to_string(gz.size() - in_used) +
                          " bytes after its trailer");
      }
      out.resize(out_len);
      return out;
    }
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE) return util::Fail("not a valid complete gzip stream");
    if (cap >= limit) {
      // Tells the caller's size cap apart from the expansion bound; running into the latter means
      // corruption.
      if (limit == max_out) return util::Fail("gzip payload larger than " + std::to_string(max_out) + " bytes");
      return util::Fail("not a valid complete gzip stream");
    }
    cap = std::min(cap * 2, limit);
  }
}

util::Result<nlohmann::ordered_json> ParseRecords(std::string_view body) {
  // With exceptions off, a syntax error gives a discarded value, tested next.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return util::Fail("body is not valid JSON");
  if (!doc.is_array()) return util::Fail(std::string("body is a JSON ") + doc.type_name() + ", not an array");
  // The first faulty record ends the check; an empty array passes.
  for (size_t i = 0; i < doc.size(); ++i) {
    const nlohmann::ordered_json& rec = doc[i];
    std::string where = "record " + std::to_string(i);
    if (!rec.is_object()) return util::Fail(where + " is a JSON " + rec.type_name() + ", not an object");
    // Only presence counts: an "id" of any type, even null, is accepted.
    if (!rec.contains("id")) return util::Fail(where + " has no \"id\"");
    auto action = rec.find("action");
    if (action == rec.end()) return util::Fail(where + " has no \"action\"");
    if (!action->is_string()) return util::Fail(where + ": \"action\" is not a string");
  }
  return doc;
}

util::Result<int64_t> ParseTime(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first non-digit, so "12x" parses as 12 but leaves end short of the
  // text and is refused. A value outside int64_t sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || text[0] == '+') {
    return util::Fail("time \"" + std::string(text) + "\" is not a decimal Unix time");
  }
  return v;
}

bool WellFormedRand(std::string_view rand) {
  if (rand.size() != 6) return false;
  for (char c : rand) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

double UnitHash(uint64_t seed, uint64_t n) {
  // splitmix64 finaliser over seed and n.
  uint64_t z = seed + n * 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  // Keeps the top 53 bits, as many as a double holds exactly. The largest result is (2^53 - 1) /
  // 2^53, still below 1; seed 0 with n 0 gives exactly 0.
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

}  // namespace sitestub
