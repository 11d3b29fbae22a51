/*
 * Checks a site address piece by piece and rebuilds it as a base that request paths can be
 * appended to. ParseSiteUrl splits the text at "://", takes off one trailing slash, separates the
 * port from the host and hands each to its checker; the first failure ends the parse with its
 * message. SiteUrlFromEnvironment feeds it the variable's value and adds the variable's name to
 * the error.
 */
#include "lib/site/site_url.h"

#include <algorithm>
#include <cstdlib>

#include "lib/util/ascii.h"

namespace site {
namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

util::Status CheckHost(std::string_view host) {
  if (host.empty()) return util::Fail("missing host");
  if (host.front() == '[') {
    const std::string_view inner = host.substr(1, host.size() - 2);
    if (host.size() < 4 || host.back() != ']' ||
        !std::all_of(inner.begin(), inner.end(), [](char c) { return IsHex(c) || c == ':' || c == '.'; })) {
      return util::Fail("bad IPv6 host \"" + std::string(host) + "\"");
    }
    return {};
  }
  const bool ok = std::all_of(host.begin(), host.end(),
                              [](char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_'; });
  if (!ok || host.front() == '.' || host.front() == '-') {
    return util::Fail("bad host \"" + std::string(host) + "\"");
  }
  return {};
}

util::Status CheckPort(std::string_view port) {
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return util::Fail("bad port \"" + std::string(port) + "\"");
  }
  // At most five digits reach strtol, so it cannot overflow. The range test still matters: "65536"
  // and "0" both get this far and fail there.
  const long n = std::strtol(std::string(port).c_str(), nullptr, 10);
  if (n < 1 || n > 65535) return util::Fail("port " + std::string(port) + " out of range 1-65535");
  return {};
}

}  // namespace

util::Result<SiteUrl> ParseSiteUrl(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return util::Fail("want scheme://host[:port]");
  const std::string scheme = util::AsciiLower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") return util::Fail("scheme must be http or https");
  std::string_view rest = text.substr(sep + 3);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  // One slash was taken off above, so "host/" passes, while "host//" and "host/path" still hold
  // one and fail here.
  if (rest.find_first_of("/?#@ \t\r\n") != std::string_view::npos) {
    return util::Fail("only scheme, host and port are allowed");
  }
  // The port follows the last ':' outside IPv6 brackets.
  std::string_view host = rest;
  const size_t colon = rest.rfind(':');
  const size_t bracket = rest.rfind(']');
  // In "[::1]:8080" the last colon comes after the bracket and starts the port; in "[::1]" it lies
  // inside, so the whole text is the host. A bare "::1" is split into host ":" and port "1", and
  // CheckHost then refuses it.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = rest.substr(0, colon);
    if (auto st = CheckPort(rest.substr(colon + 1)); !st) return util::Fail(st.error());
  }
  if (auto st = CheckHost(host); !st) return util::Fail(st.error());
  return SiteUrl{scheme + "://" + std::string(rest)};
}

util::Result<SiteUrl> SiteUrlFromEnvironment() {
  const char* v = std::getenv(kSiteUrlVariable);
  if (v == nullptr || *v == '\0') return util::Fail(std::string(kSiteUrlVariable) + " is not set");
  auto url = ParseSiteUrl(v);
  if (!url) return util::Fail(url.error().Context(std::string(kSiteUrlVariable) + " \"" + v + "\""));
  return url;
}

}  // namespace site
