// The site service's base address, a deployment setting kept outside the
// configuration file.
#pragma once

#include <string>
#include <string_view>

#include "lib/util/error.h"

namespace site {

// The environment variable that holds the base address.
inline constexpr char kSiteUrlVariable[] = "FORUMSYNC_SITE_URL";

struct SiteUrl {
  // "http://host[:port]" or "https://host[:port]", scheme lower-cased, no
  // trailing slash: request paths are appended to it.
  std::string base;
};

// Parses a base address: scheme http or https (any case), "://", a host
// name, IPv4 address or bracketed IPv6 address, an optional ":port"
// (1-65535), and nothing else but an optional trailing "/".
util::Result<SiteUrl> ParseSiteUrl(std::string_view text);

// The base address from FORUMSYNC_SITE_URL; the error names the variable when
// it is missing, empty or does not parse.
util::Result<SiteUrl> SiteUrlFromEnvironment();

}  // namespace site
