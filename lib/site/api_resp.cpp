#include "lib/site/api_resp.h"

#include <limits>

namespace site {
namespace {

std::string WrongType(std::string_view key, std::string_view want, const nlohmann::json& got) {
  std::string m = "decode reply: \"";
  m.append(key).append("\" must be ").append(want).append(", got ").append(got.type_name());
  if (got.is_number()) m.append(" ").append(got.dump());
  return m;
}

}  // namespace

util::Result<apiResp> DecodeApiResp(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return util::Fail(std::string("decode reply: ") + e.what());
  }
  apiResp r;
  if (doc.is_null()) return r;
  if (!doc.is_object()) return util::Fail(std::string("decode reply: want a JSON object, got ") + doc.type_name());
  for (auto& [key, v] : doc.items()) {
    if (v.is_null()) continue;
    if (key == "code") {
      if (!v.is_number_unsigned() || v.get<uint64_t>() > std::numeric_limits<uint8_t>::max()) {
        return util::Fail(WrongType(key, "an integer in 0..255", v));
      }
      r.Code = static_cast<uint8_t>(v.get<uint64_t>());
    } else if (key == "text") {
      if (!v.is_string()) return util::Fail(WrongType(key, "a string", v));
      r.Text = v.get_ref<const std::string&>();
    } else if (key == "time") {
      if (!v.is_number_unsigned()) return util::Fail(WrongType(key, "an unsigned integer", v));
      r.Time = v.get<uint64_t>();
    } else if (key == "data") {
      if (!v.is_object()) return util::Fail(WrongType(key, "an object or null", v));
      r.Data = std::move(v);
    }
  }
  return r;
}

util::Value TaskIdValue(const TaskId& id) {
  switch (id.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return util::Absent{};
    case nlohmann::json::value_t::string:
      return id.get<std::string>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return id.get<double>();
    default:
      return id.dump();
  }
}

}  // namespace site
