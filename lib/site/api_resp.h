// The site service's reply to a notification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/util/error.h"
#include "lib/util/value.h"

namespace site {

// A task id as the service returns it: text, a number (the service's numbers
// are doubles), or any other JSON value kept as its compact JSON text.
class TaskId {
 public:
  // JSON null.
  TaskId();
  static TaskId Text(std::string text);
  static TaskId Number(double number);
  // Any other JSON value (null, true, an array, an object) as its compact
  // text, e.g. "true" or "{\"a\":1}". Json("null") equals TaskId().
  static TaskId Json(std::string compact);

  // The text when the id is text, else nullptr.
  const std::string* text() const { return std::get_if<std::string>(&v_); }
  // The number when the id is a number.
  std::optional<double> number() const;
  // The compact JSON text when the id is neither text nor number, else nullptr.
  const std::string* json() const;

  bool operator==(const TaskId&) const = default;

 private:
  struct JsonText {
    std::string compact = "null";
    bool operator==(const JsonText&) const = default;
  };
  std::variant<JsonText, std::string, double> v_;
};

// The decoded reply. Members missing from the reply keep these zero values.
struct apiResp {
  uint8_t Code = 0;                   // "code": 0 = accepted
  std::string Text;                   // "text": the error text when Code != 0
  uint64_t Time = 0;                  // "time": decoded, not used
  std::string Data = "null";          // "data" (an object, or null) as compact JSON text, keys sorted
  std::optional<TaskId> DataTaskId;   // "data"."task_id" when "data" has one
};

// Decodes `body` strictly: it must be a JSON object (or null); "code" an
// integer 0..255, "text" a string, "time" an unsigned integer, "data" an
// object (each may also be null, which leaves the zero value). Other members
// are ignored. Fails with "decode reply: ..." saying what is wrong.
util::Result<apiResp> DecodeApiResp(std::string_view body);

// The task id as a loggable value: text as text, numbers as double, null as
// absent, true/false and objects/arrays as their JSON text.
util::Value TaskIdValue(const TaskId& id);

}  // namespace site
