// Record models of the Corvalle site's PHPWind-style tables, read by the bulk
// export. Member types follow the column types of the PHPWind schema.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/mysql/model.h"

namespace corvalle_model {

// A member; table prefix + "members".
struct Members {
  uint32_t Uid = 0;      // uid mediumint(8) unsigned, primary key
  std::string Username;  // username varchar(15)
  int8_t Gender = 0;     // gender tinyint(1)
  uint32_t Regdate = 0;  // regdate int(10) unsigned: registration time, Unix seconds
};

// A thread's text; table prefix + "tmsgs".
struct Tmsgs {
  uint32_t Tid = 0;     // tid mediumint(8) unsigned, primary key: the thread
  std::string Content;  // content mediumtext
};

// A thread; table prefix + "threads".
struct Threads {
  uint32_t Tid = 0;       // tid mediumint(8) unsigned, primary key
  uint16_t Fid = 0;       // fid smallint(6) unsigned: board id
  uint32_t Authorid = 0;  // authorid mediumint(8) unsigned
  std::string Subject;    // subject varchar(100)
  uint32_t Hits = 0;      // hits int(10) unsigned: view counter
  uint32_t Replies = 0;   // replies int(10) unsigned
  uint32_t Postdate = 0;  // postdate int(10) unsigned: post time, Unix seconds
  // The thread's text (has-one "Tmsgs", tmsgs.Tid = threads.Tid); absent
  // when the thread has no tmsgs row.
  std::optional<corvalle_model::Tmsgs> Tmsgs;
};

}  // namespace corvalle_model

template <>
struct mysql::ModelTraits<corvalle_model::Members> {
  static const ModelDesc& Describe();
};
template <>
struct mysql::ModelTraits<corvalle_model::Tmsgs> {
  static const ModelDesc& Describe();
};
template <>
struct mysql::ModelTraits<corvalle_model::Threads> {
  static const ModelDesc& Describe();
};
