// The random part of a request signature.
#pragma once

#include <cstddef>
#include <string>

namespace site {

// `l` characters drawn uniformly and independently from
// "0123456789abcdefghijklmnopqrstuvwxyz". Thread-safe: each thread has its
// own generator, seeded from std::random_device and the nanosecond clock, so
// concurrent callers do not draw the same sequence.
std::string getRandom(size_t l);

}  // namespace site
