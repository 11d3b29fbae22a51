// Pure checks the stand-in applies to request bytes: digests, signatures,
// gzip streams and the shape of a notification body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/util/error.h"

namespace sitestub {

// MD5 of `data` as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view data);

// The signature a client sends: upper-case MD5 hex of
// "hostname|token|rand|body_md5|time".
std::string ExpectedSign(std::string_view hostname, std::string_view token, std::string_view rand,
                         std::string_view body_md5, std::string_view time);

// The payload of `gz`, which must be exactly one complete gzip member with no
// bytes after its trailer. Fails with a text saying what is wrong; never
// inflates beyond `max_out` bytes.
util::Result<std::string> Gunzip(std::string_view gz, size_t max_out);

// Parses `body` as a notification body: a JSON array whose elements are
// objects with an "id" member and a string "action". Returns the array or a
// text naming the first fault. Members keep the order they were sent in.
util::Result<nlohmann::ordered_json> ParseRecords(std::string_view body);

// Parses a decimal Unix time (optional leading '-', digits only).
util::Result<int64_t> ParseTime(std::string_view text);

// True when `rand` is 6 characters of 0-9a-z, the form clients draw.
bool WellFormedRand(std::string_view rand);

// A number in [0, 1) fixed by `seed` and `n`, so fault injection by rate
// is reproducible for the nth request.
double UnitHash(uint64_t seed, uint64_t n);

}  // namespace sitestub
