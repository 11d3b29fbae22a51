/*
 * Compresses a buffer with a compressor taken from the idle pool, or newly allocated when none
 * waits, and puts it back even when compression fails.
 */
#include "lib/site/gzip.h"

#include <libdeflate.h>

namespace site {

// The fastest level: bodies are small and latency matters more than bytes.
constexpr int kGzipLevel = 1;

void Gzipper::FreeCompressor::operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }

// With the maximum age, idle compressors do not expire; only max_idle limits them.
Gzipper::Gzipper(size_t max_idle) : pool_(max_idle, IdlePool<CompressorPtr>::Clock::duration::max()) {}

util::Result<std::string> Gzipper::Compress(std::string_view data) {
  CompressorPtr c;
  if (auto idle = pool_.Take()) {
    c = std::move(*idle);
  } else {
    c.reset(libdeflate_alloc_compressor(kGzipLevel));
    if (!c) return util::Fail("gzip: cannot allocate a compressor");
  }
  std::string out;
  const size_t bound = libdeflate_gzip_compress_bound(c.get(), data.size());
  size_t n = 0;
  // The string is sized for the worst case, then cut to the n bytes written; n is 0 when the
  // output did not fit.
  out.resize_and_overwrite(bound, [&](char* p, size_t cap) {
    n = libdeflate_gzip_compress(c.get(), data.data(), data.size(), p, cap);
    return n;
  });
  pool_.Put(std::move(c));
  if (n == 0) return util::Fail("gzip: compressed data does not fit its buffer");
  return out;
}

}  // namespace site
