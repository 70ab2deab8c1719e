#pragma once

#include <boost/describe.hpp>
#include <cstdint>

namespace model {

/// The page a list request asks for; no bounds are applied here.
struct PageParam {
  std::int64_t PageNum = 1;
  std::int64_t PageSize = 10;
};
BOOST_DESCRIBE_STRUCT(PageParam, (), (PageNum, PageSize))

}  // namespace model
