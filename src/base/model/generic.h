#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/model/model.h"
#include "base/model/page_param.h"
#include "base/model/page_result.h"
#include "base/orm/mapper.h"
#include "base/orm/pool.h"
#include "base/utils/error.h"

/// The generic data access every repository is made of. All of them work on the
/// pool global::Db, bind every value as a statement parameter and
/// log nothing: failures come back as values carrying the database's text.
///
///   entity::Account a;  a.Username = name;
///   utils::Err err = model::GetBy(a, "Id", "Username", "Password");
///   model::PageResult<vo::MachineVO> page =
///       model::GetPage<vo::MachineVO>(pageParam, condition, {"name asc", "id desc"});
///   err = model::Insert(m);  err = model::UpdateById(m);  err = model::DeleteById(m, id);
namespace model {

/// The text of the failure when a read matches no row (Kind NotFound).
inline constexpr std::string_view kRecordNotFound = "record not found";

/// One ORDER BY term ("id desc", "name asc"). Only compile-time text makes one, so no
/// outside input can reach the statement through it.
class OrderTerm {
 public:
  consteval OrderTerm(const char* text) : text_(text) {}
  std::string_view Text() const { return text_; }

 private:
  const char* text_;
};

/// A column name; only compile-time text makes one, as for OrderTerm.
class ColumnName {
 public:
  consteval ColumnName(const char* text) : text_(text) {}
  std::string_view Text() const { return text_; }

 private:
  const char* text_;
};

/// Keeps only the rows whose Column holds one of Ids (no row when Ids is empty); a
/// null Ids keeps every row.
struct InIds {
  ColumnName Column = "id";
  const std::vector<std::uint64_t>* Ids = nullptr;
};

/// Field names known only at run time, as repository interfaces pass them on.
using Columns = std::initializer_list<std::string_view>;

namespace detail {

using Mask = std::uint64_t;  // bit k: field k takes part

/// Runs a read on the default pool.
utils::Err Read(const std::function<utils::Err(orm::Conn&)>& unit);
/// Runs one write statement in a transaction of its own on the default pool.
utils::Err Write(const std::function<utils::Err(orm::Conn&)>& stmt);

/// "`a`,`b`" of the columns in mask; each qualified by table when it is not empty.
template <std::size_t N>
std::string ColumnList(const std::array<std::string, N>& cols, Mask mask, std::string_view table) {
  std::string out;
  for (std::size_t k = 0; k < N; ++k) {
    if (!(mask >> k & 1)) continue;
    if (!out.empty()) out += ',';
    if (!table.empty()) out += orm::Quote(table) + '.';
    out += orm::Quote(cols[k]);
  }
  return out;
}

template <class T>
constexpr Mask AllFields() {
  return orm::kFieldCount<T> == 64 ? ~Mask{0} : (Mask{1} << orm::kFieldCount<T>)-1;
}

/// The fields named by cols (all when cols is empty); an unknown name fails.
template <class T>
utils::Result<Mask> SelectionOf(Columns cols) {
  if (cols.size() == 0) return AllFields<T>();
  Mask mask = 0;
  for (std::string_view name : cols) {
    const int k = orm::Meta<T>::IndexOf(name);
    if (k < 0) {
      return utils::Error{"unknown field " + std::string(name) + " of " +
                          std::string(orm::TypeName<T>())};
    }
    mask |= Mask{1} << k;
  }
  return mask;
}

/// The same, for names given at compile time.
template <class T, class... C>
utils::Result<Mask> Selection(const C&... cols) {
  return SelectionOf<T>({std::string_view(cols)...});
}

/// " WHERE `t`.`a` = ? AND ..." of the non-zero fields of cond; the values go to params.
template <class T>
std::string Where(const T& cond, std::vector<orm::Value>& params) {
  std::string sql;
  const auto& cols = orm::Meta<T>::Columns();
  const std::string& table = orm::Meta<T>::Table();
  orm::ForEachField(cond, [&](std::size_t k, const auto& field) {
    using C = orm::CodecOf<decltype(field)>;
    if (C::IsZero(field)) return;
    sql += sql.empty() ? " WHERE " : " AND ";
    sql += orm::Quote(table) + '.' + orm::Quote(cols[k]) + " = ?";
    params.push_back(C::ToValue(field));
  });
  return sql;
}

/// Cells for the fields in mask, typed after them.
template <class T>
std::vector<orm::Cell> CellsFor(Mask mask) {
  std::vector<orm::Cell> cells;
  T probe{};
  orm::ForEachField(probe, [&](std::size_t k, const auto& field) {
    if (!(mask >> k & 1)) return;
    orm::Cell c;
    c.kind = orm::CodecOf<decltype(field)>::kKind;
    cells.push_back(std::move(c));
  });
  return cells;
}

/// Copies a fetched row into the fields in mask.
template <class T>
void Fill(T& record, Mask mask, const std::vector<orm::Cell>& cells) {
  std::size_t next = 0;
  orm::ForEachField(record, [&](std::size_t k, auto& field) {
    if (!(mask >> k & 1)) return;
    orm::CodecOf<decltype(field)>::FromCell(cells[next++], field);
  });
}

template <class T>
utils::Err ReadFirst(T& record, Mask mask, const std::string& sql,
                     const std::vector<orm::Value>& params) {
  std::vector<orm::Cell> cells = CellsFor<T>(mask);
  bool found = false;
  utils::Err err = Read([&](orm::Conn& conn) {
    return conn.Query(sql, params, cells, [&] {
      if (!found) Fill(record, mask, cells);
      found = true;
    });
  });
  if (err) return err;
  if (!found) return utils::NotFound(std::string(kRecordNotFound));
  return {};
}

}  // namespace detail

/// Reads the row with that id into model (only the named fields when cols are given);
/// "record not found" (Kind NotFound) when there is none.
template <class T, class... C>
utils::Err GetById(T& model, std::uint64_t id, const C&... cols) {
  static_assert(orm::CheckEntity<T>());
  using M = orm::Meta<T>;
  auto mask = detail::Selection<T>(cols...);
  if (!mask) return mask.Failure();
  auto build = [&] {
    return "SELECT " + detail::ColumnList(M::Columns(), *mask, {}) + " FROM " +
           orm::Quote(M::Table()) + " WHERE " + orm::Quote(M::Table()) + ".`id` = ? ORDER BY " +
           orm::Quote(M::Table()) + ".`id` LIMIT 1";
  };
  std::vector<orm::Value> params{orm::Codec<std::uint64_t>::ToValue(id)};
  if constexpr (sizeof...(cols) == 0) {
    static const std::string sql = build();
    return detail::ReadFirst(model, *mask, sql, params);
  } else {
    return detail::ReadFirst(model, *mask, build(), params);
  }
}

/// Reads the first row, in id order, whose columns equal the non-zero fields of model
/// (base fields included), into model; "record not found" (Kind NotFound) when none
/// matches.
template <class T, class... C>
utils::Err GetBy(T& model, const C&... cols) {
  static_assert(orm::CheckEntity<T>());
  using M = orm::Meta<T>;
  auto mask = detail::Selection<T>(cols...);
  if (!mask) return mask.Failure();
  std::vector<orm::Value> params;
  const std::string where = detail::Where(model, params);
  const std::string sql = "SELECT " + detail::ColumnList(M::Columns(), *mask, {}) + " FROM " +
                          orm::Quote(M::Table()) + where + " ORDER BY " + orm::Quote(M::Table()) +
                          ".`id` LIMIT 1";
  return detail::ReadFirst(model, *mask, sql, params);
}

namespace detail {

/// "SELECT cols FROM t" + where + " ORDER BY t.id"; the caller adds a LIMIT if any.
template <class T>
std::string SelectInIdOrder(Mask mask, const std::string& where) {
  using M = orm::Meta<T>;
  const std::string table = orm::Quote(M::Table());
  return "SELECT " + ColumnList(M::Columns(), mask, {}) + " FROM " + table + where + " ORDER BY " +
         table + ".`id`";
}

}  // namespace detail

/// GetById with the columns named at run time.
template <class T>
utils::Err GetById(T& model, std::uint64_t id, Columns cols) {
  static_assert(orm::CheckEntity<T>());
  auto mask = detail::SelectionOf<T>(cols);
  if (!mask) return mask.Failure();
  const std::string where = " WHERE " + orm::Quote(orm::Meta<T>::Table()) + ".`id` = ?";
  std::vector<orm::Value> params{orm::Codec<std::uint64_t>::ToValue(id)};
  return detail::ReadFirst(model, *mask, detail::SelectInIdOrder<T>(*mask, where) + " LIMIT 1",
                           params);
}

/// GetBy with the columns named at run time.
template <class T>
utils::Err GetBy(T& model, Columns cols) {
  static_assert(orm::CheckEntity<T>());
  auto mask = detail::SelectionOf<T>(cols);
  if (!mask) return mask.Failure();
  std::vector<orm::Value> params;
  const std::string where = detail::Where(model, params);
  return detail::ReadFirst(model, *mask, detail::SelectInIdOrder<T>(*mask, where) + " LIMIT 1",
                           params);
}

/// One page of the rows matching the non-zero fields of condition, as View rows (the
/// columns of View's fields, read from condition's table). Ordered by the terms given,
/// else "id desc". Never fails: an unreadable count gives an empty page, unreadable
/// rows an absent list beside the count. Only rows within only are counted and listed.
template <class View, class T>
PageResult<View> GetPage(const PageParam& page, const T& condition,
                         std::initializer_list<OrderTerm> orderBy = {}, InIds only = {}) {
  static_assert(orm::CheckEntity<T>());
  static_assert(orm::CheckRecord<View>());
  // The fixed parts of both statements, made once per pair of types.
  static const std::string countHead = "SELECT count(*) FROM " + orm::Quote(orm::Meta<T>::Table());
  static const std::string selectHead =
      "SELECT " +
      detail::ColumnList(orm::Meta<View>::Columns(), detail::AllFields<View>(),
                         orm::Meta<T>::Table()) +
      " FROM " + orm::Quote(orm::Meta<T>::Table());
  std::vector<orm::Value> params;
  std::string where = detail::Where(condition, params);
  PageResult<View> out;
  if (only.Ids != nullptr) {
    if (only.Ids->empty()) {
      out.List.emplace();
      return out;
    }
    where += where.empty() ? " WHERE " : " AND ";
    where += orm::Quote(orm::Meta<T>::Table()) + '.' + orm::Quote(only.Column.Text()) + " IN (";
    for (std::size_t k = 0; k < only.Ids->size(); ++k) {
      where += k == 0 ? "?" : ",?";
      params.push_back(orm::Codec<std::uint64_t>::ToValue((*only.Ids)[k]));
    }
    where += ')';
  }

  std::vector<orm::Cell> count(1);
  count[0].kind = orm::Cell::Kind::Int;
  std::int64_t total = 0;
  const std::string countSql = where.empty() ? countHead : countHead + where;
  utils::Err err = detail::Read([&](orm::Conn& conn) {
    return conn.Query(countSql, params, count, [&] { total = count[0].i; });
  });
  if (err || total == 0) {
    out.List.emplace();
    return out;
  }
  out.Total = total;

  std::string sql;
  sql.reserve(selectHead.size() + where.size() + 64);
  sql += selectHead;
  sql += where;
  sql += " ORDER BY ";
  if (orderBy.size() == 0) {
    sql += "id desc";
  } else {
    bool first = true;
    for (const OrderTerm& term : orderBy) {
      if (!first) sql += ',';
      sql += term.Text();
      first = false;
    }
  }
  const std::int64_t offset = page.PageSize * (page.PageNum - 1);
  if (page.PageSize > 0) {
    sql += " LIMIT ?";
    params.push_back(orm::Codec<std::int64_t>::ToValue(page.PageSize));
  }
  if (offset > 0) {
    sql += " OFFSET ?";
    params.push_back(orm::Codec<std::int64_t>::ToValue(offset));
  }
  std::vector<View> rows;
  std::vector<orm::Cell> cells = detail::CellsFor<View>(detail::AllFields<View>());
  err = detail::Read([&](orm::Conn& conn) {
    rows.clear();
    return conn.Query(sql, params, cells, [&] {
      rows.emplace_back();
      detail::Fill(rows.back(), detail::AllFields<View>(), cells);
    });
  });
  if (!err) out.List = std::move(rows);
  return out;
}

/// Inserts model with every column (id only when it is already set; zero values
/// included, absent date-times NULL) and writes the new id back into it.
template <class T>
utils::Err Insert(T& model) {
  static_assert(orm::CheckEntity<T>());
  using M = orm::Meta<T>;
  const bool withId = model.Id != 0;
  detail::Mask mask = detail::AllFields<T>();
  if (!withId) mask &= ~(detail::Mask{1} << M::IndexOf("Id"));
  std::vector<orm::Value> params;
  std::string marks;
  orm::ForEachField(model, [&](std::size_t k, const auto& field) {
    if (!(mask >> k & 1)) return;
    params.push_back(orm::CodecOf<decltype(field)>::ToValue(field));
    marks += marks.empty() ? "?" : ",?";
  });
  const std::string sql = "INSERT INTO " + orm::Quote(M::Table()) + " (" +
                          detail::ColumnList(M::Columns(), mask, {}) + ") VALUES (" + marks + ")";
  std::uint64_t newId = 0;
  utils::Err err = detail::Write([&](orm::Conn& conn) -> utils::Err {
    auto r = conn.Exec(sql, params);
    if (!r) return r.Failure();
    newId = r->InsertId;
    return {};
  });
  if (!err && !withId) model.Id = newId;
  return err;
}

namespace detail {

/// UpdateById writing also the zero fields in always.
template <class T>
utils::Err UpdateMasked(const T& model, Mask always) {
  static_assert(orm::CheckEntity<T>());
  using M = orm::Meta<T>;
  if (model.Id == 0) return utils::Error{"update refused: WHERE conditions required (Id is 0)"};
  const int idIndex = M::IndexOf("Id");
  std::vector<orm::Value> params;
  std::string set;
  orm::ForEachField(model, [&](std::size_t k, const auto& field) {
    using C = orm::CodecOf<decltype(field)>;
    if (static_cast<int>(k) == idIndex || (C::IsZero(field) && !(always >> k & 1))) return;
    if (!set.empty()) set += ',';
    set += orm::Quote(M::Columns()[k]) + " = ?";
    params.push_back(C::ToValue(field));
  });
  if (set.empty()) return {};
  params.push_back(orm::Codec<std::uint64_t>::ToValue(model.Id));
  const std::string sql = "UPDATE " + orm::Quote(M::Table()) + " SET " + set + " WHERE " +
                          orm::Quote(M::Table()) + ".`id` = ?";
  return detail::Write([&](orm::Conn& conn) -> utils::Err {
    auto r = conn.Exec(sql, params);
    return r ? utils::Err{} : utils::Err{r.Failure()};
  });
}

}  // namespace detail

/// Writes the non-zero fields of model (id aside) into the row with model's Id; a
/// field holding zero keeps the stored value. Refused when Id is 0.
template <class T>
utils::Err UpdateById(const T& model) {
  return detail::UpdateMasked(model, 0);
}

/// The same, but the fields named in written are written even when they hold zero, so
/// a stored value can be cleared; an unknown name fails and nothing is written.
template <class T>
utils::Err UpdateById(const T& model, Columns written) {
  auto always = detail::SelectionOf<T>(written);
  if (!always) return always.Failure();
  if (written.size() == 0) return detail::UpdateMasked(model, 0);
  return detail::UpdateMasked(model, *always);
}

/// Deletes the row with that id from model's table; no row is no failure.
template <class T>
utils::Err DeleteById(const T& model, std::uint64_t id) {
  static_assert(orm::CheckEntity<T>());
  (void)model;
  using M = orm::Meta<T>;
  static const std::string sql =
      "DELETE FROM " + orm::Quote(M::Table()) + " WHERE " + orm::Quote(M::Table()) + ".`id` = ?";
  std::vector<orm::Value> params{orm::Codec<std::uint64_t>::ToValue(id)};
  return detail::Write([&](orm::Conn& conn) -> utils::Err {
    auto r = conn.Exec(sql, params);
    return r ? utils::Err{} : utils::Err{r.Failure()};
  });
}

}  // namespace model
