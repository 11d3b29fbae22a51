/*
 * Reads table rows into the records of a model described by ModelDesc. detail::Read turns a
 * Criteria into one SELECT, adds a LEFT OUTER JOIN for each joined association and runs it through
 * the session, while ModelSink fills a record per row. Which column goes to which member is worked
 * out from the column names when a result starts, so the rows need no name look-ups. Preloaded
 * associations follow in queries of their own, and PreloadSink finds the owners of each related
 * row by key. Those owners are raw pointers into the caller's Records, so the main result must be
 * complete and truncated before preloading begins.
 */
#include "lib/mysql/model.h"

#include <algorithm>
#include <unordered_map>

#include "lib/mysql/naming.h"
#include "lib/util/ascii.h"

namespace mysql {

namespace {

// Keys per preload query: well below the 65535 placeholders a statement
// may have.
constexpr size_t kPreloadChunk = 5000;

// Integer types have no case of their own, so a new type that is not an integer needs one, or
// error texts will call it an integer.
const char* TypeName(ValueType t) {
  switch (t) {
    case ValueType::kNull:
      return "NULL";
    case ValueType::kFloat:
    case ValueType::kDouble:
      return "floating-point";
    case ValueType::kText:
      return "text";
    case ValueType::kBytes:
      return "binary";
    default:
      return "integer";
  }
}

// How one model's members are filled from the columns of a result.
struct Plan {
  struct Slot {
    size_t column;
    const FieldDesc* field;
  };
  // Indexes into the result's columns paired with pointers into the model's fields; the ModelDesc
  // must outlive the plan.
  std::vector<Slot> slots;
  std::vector<const FieldDesc*> clears;  // members without a column

  // Maps the fields of `model` whose column is `columns[i]` minus `prefix`.
  // Columns starting with one of `skip` belong to joined associations.
  void Build(const ModelDesc& model, std::span<const Column> columns, std::string_view prefix,
             std::span<const std::string> skip = {}) {
    std::vector<bool> covered(model.fields().size(), false);
    for (size_t i = 0; i < columns.size(); ++i) {
      std::string_view name = columns[i].name;
      if (!prefix.empty()) {
        if (!name.starts_with(prefix)) continue;
        name.remove_prefix(prefix.size());
      } else if (std::ranges::any_of(skip, [name](const std::string& p) { return name.starts_with(p); })) {
        continue;
      }
      // The first column that maps to a member wins; later duplicates and columns without a member
      // are ignored. With prefix "Profile__", the column "Profile__user_id" is looked up as
      // "user_id".
      const size_t f = model.FindColumn(name);
      if (f == ModelDesc::npos || covered[f]) continue;
      covered[f] = true;
      slots.push_back(Slot{i, &model.fields()[f]});
    }
    for (size_t f = 0; f < covered.size(); ++f) {
      if (!covered[f]) clears.push_back(&model.fields()[f]);
    }
  }

  // Stops at the first member that cannot be read, leaving the record partly filled. `columns`
  // serves only the error text, but it must be the list the plan was built from, since the slots
  // index both it and `cells`.
  util::Status Fill(void* record, std::span<const Cell> cells, std::span<const Column> columns,
                    std::string_view model_name) const {
    for (const Slot& s : slots) {
      if (auto st = s.field->read(record, cells[s.column]); !st) {
        return util::Fail(st.error().Context(std::string("read column ") +
                                             std::string(columns[s.column].name) + " into " +
                                             std::string(model_name) + "." +
                                             std::string(s.field->field)));
      }
    }
    // A member the result has no column for, as with a custom select list, is cleared so that it
    // does not keep what the record held before.
    for (const FieldDesc* f : clears) f->clear(record);
    return {};
  }
};

// A joined has-one association: present when its key column is not NULL.
struct JoinPlan {
  const RelationDesc* relation;
  const ModelDesc* model;
  std::string prefix;  // "Profile__"
  Plan plan;
  size_t presence = 0;  // column that is NULL when there is no related row
};

// Borrows the joins from Read, which leaves their plans empty; Start completes them from the
// column names before the first Row.
class ModelSink final : public RowSink {
 public:
  ModelSink(const ModelDesc& model, detail::Records& out, std::vector<JoinPlan>& joins)
      : model_(model), out_(out), joins_(joins) {}

  util::Status Start(std::span<const Column> columns) override {
    // Only a view is kept: the caller's column list has to stay alive until the last row.
    // Connection::Query holds it in a local that does.
    columns_ = columns;
    std::vector<std::string> prefixes;
    for (const JoinPlan& j : joins_) prefixes.push_back(j.prefix);
    // The main table's plan skips every joined prefix, so an association's columns cannot land in
    // the record's own members.
    plan_.Build(model_, columns, "", prefixes);
    for (JoinPlan& j : joins_) {
      j.plan.Build(*j.model, columns, j.prefix);
      // Relation has already checked that this member exists, so the index is valid.
      const size_t fk = j.model->FindField(j.relation->foreign_key);
      bool found = false;
      for (const Plan::Slot& s : j.plan.slots) {
        // Any column of the association will do at first, but the foreign key replaces it once
        // seen. The ON clause equates that key with the owner's, so it is not NULL in a matched
        // row, whereas another column may be. With id in column 5 and the key user_id in column 6,
        // presence goes from 5 to 6.
        if (!found || s.field == &j.model->fields()[fk]) {
          j.presence = s.column;
          found = true;
        }
      }
      if (!found) return util::Fail("no column of joined " + std::string(j.relation->name));
    }
    for (const RelationDesc& r : model_.relations()) {
      // Addresses can be compared because FindRelation returns pointers to the model's own
      // elements.
      const bool joined = std::ranges::any_of(joins_, [&r](const JoinPlan& j) { return j.relation == &r; });
      if (!joined) unjoined_.push_back(&r);
    }
    return {};
  }

  util::Result<bool> Row(std::span<const Cell> cells) override {
    void* record = out_.At(count_++);
    if (auto st = plan_.Fill(record, cells, columns_, model_.name()); !st) return util::Fail(st.error());
    // Resetting here comes before any preload, so a record for which the preload finds no row ends
    // up without stale related data.
    for (const RelationDesc* r : unjoined_) r->reset(record);
    for (const JoinPlan& j : joins_) {
      // A NULL key means the outer join found no partner. Filling from such a row would produce a
      // related record made of NULLs.
      if (cells[j.presence].null) {
        j.relation->reset(record);
        continue;
      }
      void* related = j.relation->emplace(record);
      if (auto st = j.plan.Fill(related, cells, columns_, j.model->name()); !st) {
        return util::Fail(st.error());
      }
    }
    return true;
  }

  size_t count() const { return count_; }

 private:
  const ModelDesc& model_;
  detail::Records& out_;
  std::vector<JoinPlan>& joins_;
  std::span<const Column> columns_;
  Plan plan_;
  std::vector<const RelationDesc*> unjoined_;
  size_t count_ = 0;
};

// The key of a record or cell as int64 (the keys of our tables are integers).
util::Result<int64_t> IntegerKey(const util::Value& v) {
  if (!util::IsInteger(v)) return util::Fail("association keys must be integers");
  return util::IntegerAsInt64(v);
}

// Hands each related row to all owners with its key. Owners sit in a multimap because several
// records may share a local key, for example two posts by one author; each gets its own filled
// copy.
class PreloadSink final : public RowSink {
 public:
  PreloadSink(const RelationDesc& relation, const ModelDesc& related,
              const std::unordered_multimap<int64_t, void*>& owners)
      : relation_(relation), related_(related), owners_(owners) {}

  util::Status Start(std::span<const Column> columns) override {
    columns_ = columns;
    plan_.Build(related_, columns, "");
    const std::string& fk = related_.column(related_.FindField(relation_.foreign_key));
    // The key's position is kept apart from the plan, because Row needs the key to find the owners
    // before there is a related record to fill.
    for (size_t i = 0; i < columns.size(); ++i) {
      if (util::EqualsIgnoreCase(columns[i].name, fk)) key_column_ = i;
    }
    if (key_column_ == ModelDesc::npos) return util::Fail("preload result lacks column " + fk);
    return {};
  }

  util::Result<bool> Row(std::span<const Cell> cells) override {
    auto key = IntegerKey(ToValue(cells[key_column_]));
    if (!key) return util::Fail(key.error());
    auto [first, last] = owners_.equal_range(*key);
    for (auto it = first; it != last; ++it) {
      void* related = relation_.emplace(it->second);
      if (auto st = plan_.Fill(related, cells, columns_, related_.name()); !st) {
        return util::Fail(st.error());
      }
    }
    return true;
  }

 private:
  const RelationDesc& relation_;
  const ModelDesc& related_;
  const std::unordered_multimap<int64_t, void*>& owners_;
  std::span<const Column> columns_;
  Plan plan_;
  size_t key_column_ = ModelDesc::npos;
};

// Lists the columns in field order. An alias prefix makes joined names distinct from those of the
// main table: table_ref Profile and prefix "Profile__" give Profile.user_id AS Profile__user_id,
// with the identifiers quoted. ModelSink strips the same prefix again.
std::string QualifiedColumns(const ModelDesc& model, std::string_view table_ref,
                             std::string_view alias_prefix) {
  std::string out;
  for (size_t i = 0; i < model.fields().size(); ++i) {
    if (i > 0) out += ", ";
    out.append(table_ref).append(".").append(QuoteIdent(model.column(i)));
    if (!alias_prefix.empty()) {
      out.append(" AS ").append(QuoteIdent(std::string(alias_prefix) + model.column(i)));
    }
  }
  return out;
}

// Also verifies both key members, so code that got its relation from here may index with the
// FindField results without testing for npos.
util::Result<const RelationDesc*> Relation(const ModelDesc& model, std::string_view name) {
  const RelationDesc* r = model.FindRelation(name);
  if (r == nullptr) {
    return util::Fail("model " + std::string(model.name()) + " has no association " +
                      std::string(name));
  }
  const ModelDesc& related = r->related();
  if (model.FindField(r->local_key) == ModelDesc::npos ||
      related.FindField(r->foreign_key) == ModelDesc::npos) {
    return util::Fail("association " + std::string(name) + " names an unknown key member");
  }
  return r;
}

// Collects the local keys of the first `count` records, then selects the related rows by foreign
// key. The relation must have passed Relation, and `out` must not change meanwhile, as `owners`
// points into it.
util::Status Preload(const Session& session, std::string_view prefix, const ModelDesc& model,
                     const RelationDesc& relation, detail::Records& out, size_t count) {
  const ModelDesc& related = relation.related();
  const FieldDesc& local = model.fields()[model.FindField(relation.local_key)];
  std::unordered_multimap<int64_t, void*> owners;
  owners.reserve(count);
  std::vector<util::Value> keys;
  keys.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    void* record = out.At(i);
    util::Value v = local.get(record);
    auto key = IntegerKey(v);
    if (!key) return util::Fail(key.error());
    // The test has to precede the emplace below, or no key would ever be listed. Local keys 7, 9,
    // 7 give the query keys 7 and 9 but three owners, so a related row with key 7 reaches two
    // records.
    if (!owners.contains(*key)) keys.push_back(std::move(v));
    owners.emplace(*key, record);
  }
  const std::string table = QuoteIdent(TableName(prefix, related.name()));
  const std::string sql = "SELECT " + QualifiedColumns(related, table, "") + " FROM " + table +
                          " WHERE " + table + "." +
                          QuoteIdent(related.column(related.FindField(relation.foreign_key))) +
                          " IN ?";
  PreloadSink sink(relation, related, owners);
  // 12000 distinct keys run as three queries of 5000, 5000 and 2000; without keys no query runs.
  // Each chunk moves its values out of `keys`, which is not read again, and fills the single
  // placeholder after IN as one list.
  for (size_t from = 0; from < keys.size(); from += kPreloadChunk) {
    const size_t to = std::min(keys.size(), from + kPreloadChunk);
    std::vector<util::Value> chunk(std::make_move_iterator(keys.begin() + from),
                                   std::make_move_iterator(keys.begin() + to));
    const Param list = Param::List(std::move(chunk));
    if (auto st = session.Query(sql, Params(&list, 1), sink); !st) {
      return util::Fail(st.error().Context("preload " + std::string(relation.name)));
    }
  }
  return {};
}

}  // namespace

ModelDesc::ModelDesc(std::string_view name, std::vector<FieldDesc> fields,
                     std::vector<RelationDesc> relations)
    : name_(name), fields_(std::move(fields)), relations_(std::move(relations)) {
  columns_.reserve(fields_.size());
  // columns_ stays parallel to fields_, so an index found in one is valid in the other. If several
  // members are marked as primary key, the first counts.
  for (size_t i = 0; i < fields_.size(); ++i) {
    columns_.push_back(SnakeCase(fields_[i].field));
    if (fields_[i].primary_key && primary_key_ == npos) primary_key_ = i;
  }
}

size_t ModelDesc::FindField(std::string_view field) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].field == field) return i;
  }
  return npos;
}

// Ignores case, as MySQL does for column names; FindField compares member names exactly.
size_t ModelDesc::FindColumn(std::string_view column) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (util::EqualsIgnoreCase(columns_[i], column)) return i;
  }
  return npos;
}

const RelationDesc* ModelDesc::FindRelation(std::string_view name) const {
  for (const RelationDesc& r : relations_) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

void ModelDesc::Clear(void* record) const {
  for (const FieldDesc& f : fields_) f.clear(record);
  for (const RelationDesc& r : relations_) r.reset(record);
}

// Once there is an earlier condition, both sides are put in parentheses, so an OR inside either
// keeps its meaning: "a = ?" and then "b = ? OR c = ?" become "(a = ?) AND (b = ? OR c = ?)".
// Arguments are appended in call order, which matches the order of the placeholders.
Criteria& Criteria::Where(std::string condition, std::vector<Param> args) {
  if (where_.empty()) {
    where_ = std::move(condition);
  } else {
    where_ = "(" + where_ + ") AND (" + condition + ")";
  }
  for (Param& p : args) args_.push_back(std::move(p));
  return *this;
}

namespace detail {

util::Error ReadError(const Cell& cell, std::string_view want) {
  return util::Error(std::string("a ") + TypeName(cell.type) + " column cannot be read as " +
                     std::string(want));
}

// Returns the number of records read. A `limit` of 0 means no limit. `after` resumes past a given
// primary key and needs `ordered`, because only then is the key column resolved.
util::Result<size_t> Read(const Session& session, const ModelDesc& model, const Criteria& q,
                          Records& out, uint64_t limit, bool ordered, const util::Value* after) {
  const std::string table =
      QuoteIdent(q.table().empty() ? TableName(q.prefix(), model.name()) : q.table());
  std::string sql = "SELECT ";
  sql += q.select().empty() ? QualifiedColumns(model, table, "") : q.select();

  std::vector<JoinPlan> joins;
  std::string join_sql;
  for (const std::string& name : q.joins()) {
    auto r = Relation(model, name);
    if (!r) return util::Fail(r.error());
    const ModelDesc& related = (*r)->related();
    // Alias and prefix come from the association's name, not its table, so two associations to the
    // same table stay apart.
    const std::string alias = QuoteIdent((*r)->name);
    JoinPlan& j = joins.emplace_back(JoinPlan{*r, &related, std::string((*r)->name) + "__", {}, 0});
    sql += ", " + QualifiedColumns(related, alias, j.prefix);
    join_sql += " LEFT OUTER JOIN " + QuoteIdent(TableName(q.prefix(), related.name())) +
                " AS " + alias + " ON " + alias + "." +
                QuoteIdent(related.column(related.FindField((*r)->foreign_key))) + " = " + table +
                "." + QuoteIdent(model.column(model.FindField((*r)->local_key)));
  }
  sql += " FROM " + table + join_sql;
  // Names are checked before the query runs, so a misspelt preload fails without reading a row.
  for (const std::string& name : q.preloads()) {
    if (auto r = Relation(model, name); !r) return util::Fail(r.error());
  }

  std::vector<Param> args = q.args();
  std::string pk;
  if (ordered) {
    if (model.primary_key() == ModelDesc::npos) {
      return util::Fail("model " + std::string(model.name()) + " has no primary key");
    }
    pk = table + "." + QuoteIdent(model.column(model.primary_key()));
  }
  if (!q.where().empty() || after != nullptr) {
    sql += " WHERE ";
    // The parentheses keep an OR in the caller's condition from combining with the AND added
    // below: without them, "a OR b AND id > ?" would let rows matching a through again.
    if (!q.where().empty()) sql += "(" + q.where() + ")";
    if (after != nullptr) {
      if (!q.where().empty()) sql += " AND ";
      sql += pk + " > ?";
      // Arguments follow their placeholders in the text: the caller's conditions, then this key,
      // then the limit.
      args.emplace_back(*after);
    }
  }
  if (ordered) sql += " ORDER BY " + pk;
  if (limit > 0) {
    sql += " LIMIT ?";
    args.emplace_back(limit);
  }

  ModelSink sink(model, out, joins);
  if (auto st = session.Query(sql, args, sink); !st) {
    return util::Fail(st.error().Context("read " + std::string(model.name())));
  }
  const size_t count = sink.count();
  // Drops whatever `out` holds beyond the rows just read, before Preload takes pointers into it.
  out.Truncate(count);
  for (const std::string& name : q.preloads()) {
    if (count == 0) break;
    auto r = Relation(model, name);
    if (!r) return util::Fail(r.error());
    if (auto st = Preload(session, q.prefix(), model, **r, out, count); !st) {
      return util::Fail(st.error().Context("read " + std::string(model.name())));
    }
  }
  return count;
}

}  // namespace detail

}  // namespace mysql
