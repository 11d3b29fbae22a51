// gzip bodies for notifications (libdeflate, level 1).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/site/idle_pool.h"
#include "lib/util/error.h"

struct libdeflate_compressor;

namespace site {

// Compresses whole buffers into complete gzip streams. Thread-safe: keeps a
// few compressors for reuse, since allocating one costs more than
// compressing a small body.
class Gzipper {
 public:
  // Keeps at most `max_idle` compressors between calls.
  explicit Gzipper(size_t max_idle);

  // One gzip member (header, deflate data at level 1, CRC-32 and size
  // trailer) holding `data`.
  util::Result<std::string> Compress(std::string_view data);

 private:
  struct FreeCompressor {
    void operator()(libdeflate_compressor* c) const;
  };
  using CompressorPtr = std::unique_ptr<libdeflate_compressor, FreeCompressor>;

  IdlePool<CompressorPtr> pool_;
};

}  // namespace site
