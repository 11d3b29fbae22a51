// A small record-mapping layer: C++ structs described once per type, read
// from their tables by condition, in batches, with has-one associations.
//
// A model is a plain struct plus a ModelTraits specialisation that lists its
// name and members:
//
//   struct Member { uint32_t Uid = 0; std::string Username;
//                   std::optional<Profile> Profile; };
//   template <> struct mysql::ModelTraits<Member> {
//     static const mysql::ModelDesc& Describe() {
//       static const mysql::ModelDesc d("Member",
//           {mysql::Field<&Member::Uid>("Uid", mysql::kPrimaryKey),
//            mysql::Field<&Member::Username>("Username")},
//           {mysql::HasOne<&Member::Profile>("Profile", "Uid", "Uid")});
//       return d;
//     }
//   };
//
// The table is the criteria's table prefix + SnakeCase(name), each column
// SnakeCase(member name). Rows are mapped by column position once per query,
// never by name per row.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/mysql/session.h"
#include "lib/mysql/statement.h"
#include "lib/util/error.h"
#include "lib/util/value.h"

namespace mysql {

class ModelDesc;

// How one struct member is read from a column. The functions take a pointer
// to the record (the model's struct).
struct FieldDesc {
  std::string_view field;  // member name as declared ("RecommendAdd")
  bool primary_key = false;
  // Sets the member from a cell; NULL gives the zero value. Fails when the
  // column's kind does not fit the member or the value is out of its range.
  util::Status (*read)(void* record, const Cell& cell) = nullptr;
  // Sets the member to its zero value (text keeps its capacity).
  void (*clear)(void* record) = nullptr;
  // The member as a dynamic value (for keys).
  util::Value (*get)(const void* record) = nullptr;
};

// A has-one association: a std::optional<Related> member filled from the
// related model's table, where related.foreign_key = owner.local_key.
struct RelationDesc {
  std::string_view name;         // member name ("Profile"), also the join alias
  std::string_view local_key;    // owner member holding the key ("Uid")
  std::string_view foreign_key;  // related member matching it ("Uid")
  const ModelDesc& (*related)() = nullptr;
  void* (*emplace)(void* owner) = nullptr;  // makes the member present; returns it
  void (*reset)(void* owner) = nullptr;     // makes the member absent
};

inline constexpr bool kPrimaryKey = true;

// The description of one model: its record name, members and associations.
class ModelDesc {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  ModelDesc(std::string_view name, std::vector<FieldDesc> fields,
            std::vector<RelationDesc> relations = {});

  std::string_view name() const { return name_; }
  std::span<const FieldDesc> fields() const { return fields_; }
  std::span<const RelationDesc> relations() const { return relations_; }
  // The column of field `i`: SnakeCase of its member name.
  const std::string& column(size_t i) const { return columns_[i]; }
  // Index of the primary key field, or npos.
  size_t primary_key() const { return primary_key_; }
  // Index of the field with member name `field`, or npos.
  size_t FindField(std::string_view field) const;
  // Index of the field whose column is `column` (ASCII case-insensitive, as
  // MySQL compares column names), or npos.
  size_t FindColumn(std::string_view column) const;
  // The association named `name`, or nullptr.
  const RelationDesc* FindRelation(std::string_view name) const;
  // Sets every field of `record` to zero and every association absent.
  void Clear(void* record) const;

 private:
  std::string_view name_;
  std::vector<FieldDesc> fields_;
  std::vector<RelationDesc> relations_;
  std::vector<std::string> columns_;
  size_t primary_key_ = npos;
};

// Specialise for each model type T with
//   static const ModelDesc& Describe();
template <class T>
struct ModelTraits;

template <class T>
concept Model = requires {
  { ModelTraits<T>::Describe() } -> std::same_as<const ModelDesc&>;
};

// What to read (the criteria of a query): conditions, table, columns and
// associations. Every text is SQL written by our code or the operator's
// configuration; values go in `args` and are bound.
class Criteria {
 public:
  // Puts `prefix` in front of the model's table name and those of its
  // associations (the forum's table prefix); none by default.
  Criteria& Prefix(std::string prefix) {
    prefix_ = std::move(prefix);
    return *this;
  }
  // Reads from `table` instead of the model's own table.
  Criteria& Table(std::string table) {
    table_ = std::move(table);
    return *this;
  }
  // Restricts the columns, as written ("tid, message"); result columns are
  // matched to members by name, members without a column read as zero.
  Criteria& Select(std::string columns) {
    select_ = std::move(columns);
    return *this;
  }
  // Adds a condition with "?" placeholders for `args`; several conditions
  // are joined with AND.
  Criteria& Where(std::string condition, std::vector<Param> args = {});
  // Fills association `relation` by a second query on its foreign key.
  Criteria& Preload(std::string relation) {
    preload_.push_back(std::move(relation));
    return *this;
  }
  // Fills association `relation` through a LEFT OUTER JOIN in the same query.
  Criteria& Join(std::string relation) {
    join_.push_back(std::move(relation));
    return *this;
  }

  const std::string& prefix() const { return prefix_; }
  const std::string& table() const { return table_; }
  const std::string& select() const { return select_; }
  const std::string& where() const { return where_; }
  const std::vector<Param>& args() const { return args_; }
  const std::vector<std::string>& preloads() const { return preload_; }
  const std::vector<std::string>& joins() const { return join_; }

 private:
  std::string prefix_;
  std::string table_;
  std::string select_;
  std::string where_;
  std::vector<Param> args_;
  std::vector<std::string> preload_;
  std::vector<std::string> join_;
};

namespace detail {

// The destination of a read: record i, created or reused.
class Records {
 public:
  virtual ~Records() = default;
  // Record `i`; i is at most the number of records handed out so far.
  virtual void* At(size_t i) = 0;
  // Keeps the first `n` records.
  virtual void Truncate(size_t n) = 0;
};

// Reads the rows of `model` chosen by `q` into out.At(0), out.At(1), ...,
// then truncates `out` to the rows read and fills preloaded associations.
// `limit` 0 means no limit. With `after`, only rows whose primary key is
// greater, ordered by primary key. Returns the number of rows.
util::Result<size_t> Read(const Session& session, const ModelDesc& model, const Criteria& q,
                          Records& out, uint64_t limit, bool ordered, const util::Value* after);

template <class T>
class VectorRecords final : public Records {
 public:
  explicit VectorRecords(std::vector<T>& v) : v_(v) {}
  void* At(size_t i) override {
    if (i < v_.size()) return &v_[i];  // reuse: keeps text capacity
    return &v_.emplace_back();
  }
  void Truncate(size_t n) override {
    if (n < v_.size()) v_.erase(v_.begin() + static_cast<ptrdiff_t>(n), v_.end());
  }

 private:
  std::vector<T>& v_;
};

class SingleRecord final : public Records {
 public:
  SingleRecord(const ModelDesc& model, void* record) : model_(model), record_(record) {}
  void* At(size_t) override { return record_; }
  void Truncate(size_t n) override {
    if (n == 0) model_.Clear(record_);
  }

 private:
  const ModelDesc& model_;
  void* record_;
};

util::Error ReadError(const Cell& cell, std::string_view want);

template <class T>
util::Status ReadCell(T& out, const Cell& c) {
  if constexpr (std::is_integral_v<T>) {
    if (c.null) {
      out = 0;
      return {};
    }
    if (!IsIntegerType(c.type)) return util::Fail(ReadError(c, "an integer"));
    if (c.is_unsigned ? !std::in_range<T>(c.u) : !std::in_range<T>(c.i)) {
      return util::Fail(ReadError(c, "an integer in the member's range"));
    }
    out = c.is_unsigned ? static_cast<T>(c.u) : static_cast<T>(c.i);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (c.null) {
      out = 0;
    } else if (c.type == ValueType::kFloat || c.type == ValueType::kDouble) {
      out = static_cast<T>(c.d);
    } else if (IsIntegerType(c.type)) {
      out = c.is_unsigned ? static_cast<T>(c.u) : static_cast<T>(c.i);
    } else {
      return util::Fail(ReadError(c, "a number"));
    }
    return {};
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, util::Bytes>) {
    std::string& s = [&out]() -> std::string& {
      if constexpr (std::is_same_v<T, std::string>) {
        return out;
      } else {
        return out.data;
      }
    }();
    if (c.null) {
      s.clear();
    } else if (c.type == ValueType::kText || c.type == ValueType::kBytes) {
      s.assign(c.text);
    } else {
      return util::Fail(ReadError(c, "text"));
    }
    return {};
  } else {
    static_assert(sizeof(T) == 0, "unsupported model member type");
  }
}

template <class T>
void ClearMember(T& m) {
  if constexpr (std::is_same_v<T, std::string>) {
    m.clear();
  } else if constexpr (std::is_same_v<T, util::Bytes>) {
    m.data.clear();
  } else {
    m = T{};
  }
}

template <class>
struct MemberPointer;
template <class C, class M>
struct MemberPointer<M C::*> {
  using Class = C;
  using Member = M;
};

}  // namespace detail

// The description of member `Member` (a pointer to a data member) under its
// declared name `field`.
template <auto Member>
FieldDesc Field(std::string_view field, bool primary_key = false) {
  using C = typename detail::MemberPointer<decltype(Member)>::Class;
  return FieldDesc{
      field,
      primary_key,
      [](void* r, const Cell& c) { return detail::ReadCell(static_cast<C*>(r)->*Member, c); },
      [](void* r) { detail::ClearMember(static_cast<C*>(r)->*Member); },
      [](const void* r) -> util::Value { return static_cast<const C*>(r)->*Member; },
  };
}

// The has-one association held in member `Member` (a std::optional of a
// model): related.foreign_key = owner.local_key, both member names.
template <auto Member>
RelationDesc HasOne(std::string_view name, std::string_view local_key,
                    std::string_view foreign_key) {
  using C = typename detail::MemberPointer<decltype(Member)>::Class;
  using R = typename detail::MemberPointer<decltype(Member)>::Member::value_type;
  static_assert(Model<R>, "the related type needs a ModelTraits specialisation");
  return RelationDesc{
      name,
      local_key,
      foreign_key,
      &ModelTraits<R>::Describe,
      [](void* owner) -> void* {
        auto& m = static_cast<C*>(owner)->*Member;
        if (!m) m.emplace();  // a present one is overwritten in place
        return &*m;
      },
      [](void* owner) { (static_cast<C*>(owner)->*Member).reset(); },
  };
}

// Reads the first row chosen by `q` (LIMIT 1) into `out`. No row is no
// error: `out` is then zero-valued with its associations absent.
template <Model T>
util::Status First(const Session& session, const Criteria& q, T& out) {
  const ModelDesc& model = ModelTraits<T>::Describe();
  detail::SingleRecord records(model, &out);
  auto n = detail::Read(session, model, q, records, 1, false, nullptr);
  if (!n) return util::Fail(n.error());
  return {};
}

// Reads every row chosen by `q` into `out`, replacing its contents (its
// elements are reused).
template <Model T>
util::Status Find(const Session& session, const Criteria& q, std::vector<T>& out) {
  detail::VectorRecords<T> records(out);
  auto n = detail::Read(session, ModelTraits<T>::Describe(), q, records, 0, false, nullptr);
  if (!n) return util::Fail(n.error());
  return {};
}

// Reads the rows chosen by `q` in batches of `batch_size`, ordered by primary
// key ascending; each batch after the first asks for keys greater than the
// last key of the previous one. `dest` is refilled for each batch (elements
// reused) and `callback(dest, number)` runs for each non-empty batch, with
// number counting from 1; it returns util::Status and may change `dest`.
// Stops after a batch shorter than batch_size, on a read error or when the
// callback fails; returns that error.
template <Model T, class F>
util::Status FindInBatches(const Session& session, const Criteria& q, std::vector<T>& dest,
                           size_t batch_size, F&& callback) {
  const ModelDesc& model = ModelTraits<T>::Describe();
  if (batch_size == 0) return util::Fail("batch size must be at least 1");
  if (model.primary_key() == ModelDesc::npos) {
    return util::Fail(std::string("model ") + std::string(model.name()) + " has no primary key");
  }
  detail::VectorRecords<T> records(dest);
  util::Value last;
  for (int number = 1;; ++number) {
    auto n = detail::Read(session, model, q, records, batch_size, true, number > 1 ? &last : nullptr);
    if (!n) return util::Fail(n.error());
    if (*n == 0) return {};
    // Taken before the callback, which may move the records' contents away.
    util::Value key = model.fields()[model.primary_key()].get(&dest[*n - 1]);
    if (number > 1 && key == last) {
      // Only when the primary key column was not selected: stop instead of
      // reading the same batch forever.
      return util::Fail("batches of " + std::string(model.name()) +
                        " do not advance: select its primary key column");
    }
    last = std::move(key);
    if (auto st = callback(dest, number); !st) return st;
    if (*n < batch_size) return {};
  }
}

}  // namespace mysql
