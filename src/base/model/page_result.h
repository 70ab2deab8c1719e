#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <vector>

namespace model {

/// One page of a list: the number of matching records and the rows of the page.
/// An absent List (JSON null) means the rows could not be read.
template <class T>
struct PageResult {
  std::int64_t Total = 0;
  std::optional<std::vector<T>> List;

  BOOST_DESCRIBE_CLASS(PageResult, (), (Total, List), (), ())
};

}  // namespace model
