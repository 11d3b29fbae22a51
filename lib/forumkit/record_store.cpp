#include "lib/forumkit/record_store.h"

#include <array>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "lib/util/base64.h"

namespace forumkit {

namespace {

using Json = nlohmann::ordered_json;

// [kind, value]; the kind names are util::KindName's.
Json StoredValue(const util::Value& v) {
  Json out = Json::array({std::string(util::KindName(v))});
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, util::Absent>) {
        } else if constexpr (std::is_same_v<T, util::Bytes>) {
          // Bytes need not be UTF-8, and dump would replace invalid sequences, so they travel as
          // Base64.
          out.push_back(util::Base64Encode(x.data));
        } else if constexpr (std::is_integral_v<T>) {
          // int8/uint8 as numbers, not characters.
          out.push_back(static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(x));
        } else {
          out.push_back(x);
        }
      },
      v);
  return out;
}

// Reads at 64 bits and checks the range before narrowing, so 300 stored as uint8 throws instead of
// becoming 44. ParseValue catches the exception.
template <typename T>
util::Value Integer(const Json& j) {
  if constexpr (std::is_signed_v<T>) {
    const int64_t n = j.get<int64_t>();
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) throw std::out_of_range("integer");
    return util::Value(static_cast<T>(n));
  } else {
    const uint64_t n = j.get<uint64_t>();
    if (n > std::numeric_limits<T>::max()) throw std::out_of_range("integer");
    return util::Value(static_cast<T>(n));
  }
}

util::Result<util::Value> ParseValue(const Json& j, std::string_view field) {
  auto bad = [field](std::string_view what) {
    return util::Fail(util::ErrorKind::kBadData, "stored record, " + std::string(field) + ": " + std::string(what));
  };
  if (!j.is_array() || j.empty() || !j[0].is_string()) return bad("not a [kind, value] pair");
  const std::string kind = j[0].get<std::string>();
  // An absent value is stored as an array of its kind alone, so this test must come before the
  // size check.
  if (kind == "absent") return util::Value(util::Absent{});
  if (j.size() != 2) return bad("no value");
  const Json& v = j[1];
  // The library's type errors and the range errors of Integer both derive from std::exception and
  // end in one message naming the kind.
  try {
    if (kind == "int8") return Integer<int8_t>(v);
    if (kind == "int16") return Integer<int16_t>(v);
    if (kind == "int32") return Integer<int32_t>(v);
    if (kind == "int64") return Integer<int64_t>(v);
    if (kind == "uint8") return Integer<uint8_t>(v);
    if (kind == "uint16") return Integer<uint16_t>(v);
    if (kind == "uint32") return Integer<uint32_t>(v);
    if (kind == "uint64") return Integer<uint64_t>(v);
    if (kind == "float") return util::Value(v.get<float>());
    if (kind == "double") return util::Value(v.get<double>());
    if (kind == "text") return util::Value(v.get<std::string>());
    if (kind == "bytes") {
      auto raw = util::Base64Decode(v.get<std::string>());
      if (!raw) return bad(raw.error().message());
      return util::Value(util::Bytes{std::move(*raw)});
    }
  } catch (const std::exception&) {
    return bad("value does not fit kind " + kind);
  }
  return bad("unknown kind " + kind);
}

}  // namespace

std::string StoredRecord(const HandledResp& r) {
  Json j;
  j["replicate"] = r.Replicate;
  j["data_source"] = r.DataSource;
  j["action"] = r.Action;
  j["id"] = StoredValue(r.PrimaryId);
  j["version"] = r.Version;
  j["version_type"] = r.VersionType;
  j["note"] = r.Note;
  // Only where set: an earlier version reads files without it.
  if (r.Committed) j["committed"] = true;
  if (r.Data) {
    Json body = Json::array();
    for (const auto& [key, value] : *r.Data) {
      Json field = StoredValue(value);
      field.insert(field.begin(), key);
      body.push_back(std::move(field));
    }
    j["body"] = std::move(body);
  } else {
    j["body"] = nullptr;
  }
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

util::Result<HandledResp> ParseStoredRecord(std::string_view text) {
  HandledResp r;
  try {
    const Json j = Json::parse(text);
    r.Replicate = j.at("replicate").get<bool>();
    r.DataSource = j.at("data_source").get<std::string>();
    r.Action = j.at("action").get<std::string>();
    auto id = ParseValue(j.at("id"), "id");
    if (!id) return util::Fail(id.error());
    r.PrimaryId = std::move(*id);
    r.Version = j.at("version").get<int64_t>();
    r.VersionType = j.at("version_type").get<std::string>();
    r.Note = j.value("note", 0);
    r.Committed = j.value("committed", false);
    const Json& body = j.at("body");
    if (!body.is_null()) {
      Body& b = r.MutableData();
      for (const Json& field : body) {
        if (!field.is_array() || field.empty() || !field[0].is_string()) {
          return util::Fail(util::ErrorKind::kBadData, "stored record: a body field without a name");
        }
        const std::string key = field[0].get<std::string>();
        Json value(field.begin() + 1, field.end());
        auto v = ParseValue(value, key);
        if (!v) return util::Fail(v.error());
        b.Set(key, std::move(*v));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return util::Fail(util::ErrorKind::kBadData, std::string("stored record: ") + e.what());
  }
  return r;
}

}  // namespace forumkit
