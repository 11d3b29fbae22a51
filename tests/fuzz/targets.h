// Fuzz entry points over untrusted input: the binlog row-event decoder, the
// reader of layout-changing statements, the encrypted configuration chain
// and the site service's reply decoder. The
// libFuzzer binaries and the corpus replay test call the same functions.
#pragma once

#include <cstdint>
#include <span>

namespace fuzz {

// Input: one options byte (bit 0: 4-byte table ids, as pre-5.1.4 servers
// write them), one byte whose bit i%8 marks column i unsigned, a 2-byte
// little-endian length L, L bytes of TABLE_MAP body, one row event type byte,
// then the row event body. Parses the map, builds the column codecs and
// decodes the rows as the binlog stream does. Always returns 0.
int RowEvents(std::span<const uint8_t> data);

// Input: one options byte (bit 0: the statement ran with sql_mode
// NO_BACKSLASH_ESCAPES), then the text of a binlog query event. Reads it
// as a statement that may change table layouts and applies it to two known
// layouts, as the binlog stream does. Always returns 0.
int DdlStatements(std::span<const uint8_t> data);

// Input: the first byte chooses the mode; the rest is either the text of an
// encrypted configuration file (mode even: Base64Decode -> XxteaDecrypt ->
// ParseConfig under a fixed key) or a TOML plaintext (mode odd: encrypted,
// encoded, then read back through the same chain, which must give the
// plaintext back). Always returns 0.
int ConfigChain(std::span<const uint8_t> data);

// Input: a reply body of the site service. Decodes it and, when it carries a
// task id, turns that into its log value. Always returns 0.
int ApiResp(std::span<const uint8_t> data);

}  // namespace fuzz
