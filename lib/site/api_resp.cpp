/*
 * Turns a reply body into an apiResp and its task id into a loggable value. DecodeApiResp parses
 * the text, checks the type of the members it knows and stops at the first mismatch, which
 * WrongType words. A task id found under "data" goes through TaskIdOf into one of the three
 * alternatives of TaskId, and TaskIdValue later tries them in turn. No state is kept between
 * calls.
 */
#include "lib/site/api_resp.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace site {
namespace {

// Compact JSON text. The parser admits only valid UTF-8, so the replacing
// handler never acts; it only rules out the throwing path.
std::string Compact(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// The task id as the service wrote it; numbers become doubles.
TaskId TaskIdOf(const nlohmann::json& v) {
  if (v.is_string()) return TaskId::Text(v.get<std::string>());
  if (v.is_number()) return TaskId::Number(v.get<double>());
  return TaskId::Json(Compact(v));
}

std::string WrongType(std::string_view key, std::string_view want, const nlohmann::json& got) {
  std::string m = "decode reply: \"";
  m.append(key).append("\" must be ").append(want).append(", got ").append(got.type_name());
  if (got.is_number()) m.append(" ").append(Compact(got));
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
    // A null member is skipped before its type check, so its field keeps the default. A null
    // "task_id" inside "data" is not skipped: it gives a present id equal to TaskId().
    if (v.is_null()) continue;
    if (key == "code") {
      // The parser marks 200 as unsigned, but -1 as signed and 1.0 as float, so only the first
      // passes; 256 fails the range test and is reported as "got number 256".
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
      r.Data = Compact(v);
      if (auto it = v.find("task_id"); it != v.end()) r.DataTaskId = TaskIdOf(*it);
    }
  }
  return r;
}

TaskId::TaskId() : v_(JsonText{}) {}

TaskId TaskId::Text(std::string text) {
  TaskId id;
  id.v_ = std::move(text);
  return id;
}

TaskId TaskId::Number(double number) {
  TaskId id;
  id.v_ = number;
  return id;
}

TaskId TaskId::Json(std::string compact) {
  TaskId id;
  // The wrapper type keeps the JSON value true from comparing equal to the text "true".
  id.v_ = JsonText{std::move(compact)};
  return id;
}

std::optional<double> TaskId::number() const {
  if (const double* n = std::get_if<double>(&v_)) return *n;
  return std::nullopt;
}

const std::string* TaskId::json() const {
  const JsonText* j = std::get_if<JsonText>(&v_);
  return j != nullptr ? &j->compact : nullptr;
}

util::Value TaskIdValue(const TaskId& id) {
  if (const std::string* t = id.text()) return *t;
  if (auto n = id.number()) return *n;
  // The variant's other two alternatives are ruled out above, so json() is not null here.
  const std::string& json = *id.json();
  if (json == "null") return util::Absent{};
  return json;
}

}  // namespace site
