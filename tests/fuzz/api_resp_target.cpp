#include <string_view>

#include "lib/site/api_resp.h"
#include "lib/util/value.h"
#include "tests/fuzz/targets.h"

namespace fuzz {

int ApiResp(std::span<const uint8_t> data) {
  const std::string_view body(reinterpret_cast<const char*>(data.data()), data.size());
  auto reply = site::DecodeApiResp(body);
  if (!reply || !reply->DataTaskId) return 0;
  // What a sender does with an accepted reply: log its task id.
  (void)util::ToText(site::TaskIdValue(*reply->DataTaskId));
  return 0;
}

}  // namespace fuzz
