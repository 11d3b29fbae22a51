// The site service's reply to a notification.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/util/error.h"
#include "lib/util/value.h"

namespace site {

// A task id as the service returns it: any JSON value, numbers as doubles.
using TaskId = nlohmann::json;

// The decoded reply. Members missing from the reply keep these zero values.
struct apiResp {
  uint8_t Code = 0;          // "code": 0 = accepted
  std::string Text;          // "text": the error text when Code != 0
  uint64_t Time = 0;         // "time": decoded, not used
  nlohmann::json Data;       // "data": an object, or null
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
