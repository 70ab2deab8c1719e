#pragma once

#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <string_view>

#include "base/model/page_result.h"
#include "base/utils/struct_utils.h"

/// Views built from the rows a repository returns, field by field and by name:
///   vo::MachineVO v = model::ViewOf<vo::MachineVO>(row);
///   model::PageResult<vo::MachineVO> page = model::PageOf<vo::MachineVO>(rows);
/// Values go through utils::Copy: numbers are converted as casts, a plain value fills an
/// optional, a null optional gives a null one. Fields of the row that the view lacks are
/// left out.
namespace model {

namespace detail {

template <class T>
using PublicFields = boost::describe::describe_members<T, boost::describe::mod_public |
                                                              boost::describe::mod_inherited>;

/// True when every field of View (its bases' included) has a namesake in Row.
template <class View, class Row>
consteval bool NamesCovered() {
  bool all = true;
  boost::mp11::mp_for_each<PublicFields<View>>([&](auto v) {
    bool found = false;
    boost::mp11::mp_for_each<PublicFields<Row>>(
        [&](auto r) { found = found || std::string_view(v.name) == std::string_view(r.name); });
    all = all && found;
  });
  return all;
}

}  // namespace detail

/// The view of one row. Every field of View must have a field of the same name in Row,
/// so a renamed field fails the build instead of reading as null.
template <class View, class Row>
View ViewOf(const Row& row) {
  static_assert(detail::NamesCovered<View, Row>(),
                "every field of the view needs a field of the same name in the row");
  View view{};
  // A fresh record through a pointer is always addressable: the copy cannot fail.
  (void)utils::Copy(&view, row);
  return view;
}

/// The same page with each row turned into its view; an absent list stays absent.
template <class View, class Row>
PageResult<View> PageOf(const PageResult<Row>& rows) {
  PageResult<View> out;
  out.Total = rows.Total;
  if (!rows.List) return out;
  out.List.emplace();
  out.List->reserve(rows.List->size());
  for (const Row& row : *rows.List) out.List->push_back(ViewOf<View>(row));
  return out;
}

}  // namespace model
