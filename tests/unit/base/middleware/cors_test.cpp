/*
 * Calls the CORS handler directly on a context for each method and checks the headers, the return
 * value and whether an answer was written.
 */
#include "base/middleware/cors.h"

#include <gtest/gtest.h>

namespace middleware {
namespace {

const std::vector<std::pair<std::string, std::string>> kHeaders = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE, UPDATE"},
    {"Access-Control-Allow-Headers", "*"},
    {"Access-Control-Expose-Headers",
     "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, "
     "Cache-Control, Content-Language, Content-Type"},
    {"Access-Control-Allow-Credentials", "true"},
};

TEST(Cors, SetsHeadersInOrderAndEndsOnlyOptions) {
  struct Case {
    std::string method;
    bool goesOn;
  };
  // The handler returns false, with an empty 204 already written, to end the chain. The method is
  // compared with case, so "options" goes on like GET, yet the headers are set for it too.
  const Case cases[] = {{"GET", true}, {"POST", true}, {"OPTIONS", false}, {"options", true}};
  for (const auto& tc : cases) {
    web::Context c(nullptr, tc.method, "/api/accounts/login");
    EXPECT_EQ(Cors()(c), tc.goesOn) << tc.method;
    EXPECT_EQ(c.ResponseHeaders(), kHeaders) << tc.method;
    EXPECT_EQ(c.Written(), !tc.goesOn) << tc.method;
    if (!tc.goesOn) {
      EXPECT_EQ(c.StatusCode(), 204);
      EXPECT_EQ(c.ResponseBody(), "");
    }
  }
}

}  // namespace
}  // namespace middleware
