#include "lib/util/error.h"

#include <cstring>

namespace util {

std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOther:
      return "other";
    case ErrorKind::kLinkLost:
      return "link lost";
    case ErrorKind::kRefused:
      return "refused";
    case ErrorKind::kBadData:
      return "bad data";
    case ErrorKind::kNotFound:
      return "not found";
    case ErrorKind::kCancelled:
      return "cancelled";
  }
  return "other";
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return std::string(s);
}

}  // namespace util
