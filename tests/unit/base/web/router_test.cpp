/*
 * Runs requests through a Router without any socket: each Context is built over a null connection,
 * handed to Serve or to a found handler, and then read back for status, body and headers.
 * RouterTest rebuilds one shared route table for each of its tests, and its handlers answer their
 * own name plus the parameters they saw, so a body shows both which route matched and what was
 * captured. The other tests build private routers, because layers, refused or duplicate routes and
 * debug output depend on what was registered and in which order.
 */
#include "base/web/router.h"

#include <gtest/gtest.h>

#include "base/middleware/cors.h"

namespace web {
namespace {

// Plain copy of an outcome that outlives its Context. A header that was not set becomes an empty
// string, so absent and empty look the same here.
struct Answer {
  int status = 0;
  std::string body;
  std::string location;
  std::string contentType;
};

// Serves one request and copies the results out before the local Context goes away.
Answer Do(const Router& r, const std::string& method, const std::string& target) {
  Context c(nullptr, method, target);
  r.Serve(c);
  Answer a;
  a.status = c.StatusCode();
  a.body = c.ResponseBody();
  a.location = c.ResponseHeader("Location").value_or("");
  a.contentType = c.ResponseHeader("Content-Type").value_or("");
  return a;
}

// Each handler answers its name and the parameters it saw.
Handler Named(std::string name, std::vector<std::string> params = {}) {
  // Captures by copy: the router keeps the handler long after the arguments of Named are gone.
  return [name, params](Context& c) {
    std::string out = name;
    // For Named("read", {"machineId", "fileId"}) and /api/machines/3/files/9/read this builds
    // "read machineId=3 fileId=9".
    for (const auto& p : params) out += " " + p + "=" + c.Param(p);
    c.Write(200, "text/plain", out);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the routes, since registering in debug mode prints to stdout.
    r.SetDebug(false);
    Group api = r.Sub("/api");
    api.GET("/machines", Named("list"));
    api.GET("/machines/:machineId", Named("one", {"machineId"}));
    // Registered after the :machineId route on purpose of the table: "new" still has to win, so
    // precedence cannot depend on registration order.
    api.GET("/machines/new", Named("new"));
    api.GET("/machines/:machineId/files/:fileId/read", Named("read", {"machineId", "fileId"}));
    api.DELETE("/machines/:machineId", Named("del", {"machineId"}));
    api.POST("/accounts/login", Named("login"));
    // Ends in a slash, which lets the redirect test check the direction that adds one: /api/dir
    // goes to /api/dir/.
    api.GET("/dir/", Named("dir"));
    r.Root().GET("/assets/*filepath", Named("assets", {"filepath"}));
  }
  Router r;
};

// Parameters arrive percent-decoded and without the query, and a catch-all value keeps its leading
// slash. A path that is only the beginning of a longer route is not a match, and a known path with
// the wrong method gives 404 rather than 405.
TEST_F(RouterTest, Matches) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/machines", 200, "list"},
      {"GET", "/api/machines/3", 200, "one machineId=3"},
      {"GET", "/api/machines/new", 200, "new"},  // static before param
      {"GET", "/api/machines/3/files/9/read?x=1", 200, "read machineId=3 fileId=9"},
      {"GET", "/api/machines/a%20b", 200, "one machineId=a b"},
      {"DELETE", "/api/machines/3", 200, "del machineId=3"},
      {"GET", "/assets/a/b.css", 200, "assets filepath=/a/b.css"},
      {"GET", "/assets/", 200, "assets filepath=/"},
      {"GET", "/api/dir/", 200, "dir"},
      {"GET", "/api/machines/3/files/9", 404, "404 page not found"},
      {"GET", "/nothing", 404, "404 page not found"},
      {"GET", "/", 404, "404 page not found"},
      {"DELETE", "/api/accounts/login", 404, "404 page not found"},  // method mismatch
      {"PUT", "/api/machines", 404, "404 page not found"},
      {"OPTIONS", "/api/accounts/login", 404, "404 page not found"},
  };
  for (const auto& tc : cases) {
    Answer a = Do(r, tc.method, tc.target);
    EXPECT_EQ(a.status, tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(a.body, tc.body) << tc.method << " " << tc.target;
    if (tc.status == 404) {
      EXPECT_EQ(a.contentType, "text/plain");
    }
  }
}

// Find names the handler Serve would run, by the decoded path, and nothing for a path
// Serve would redirect or not find.
TEST_F(RouterTest, FindsTheHandlerServeWouldRun) {
  struct Case {
    std::string method, path;
    std::string body;  // what the found handler answers; empty: none found
  };
  // Paths are given decoded here: "/api/machines/a b" stands where the Serve test sends "a%20b".
  const Case cases[] = {
      {"GET", "/api/machines", "list"},
      {"GET", "/api/machines/new", "new"},
      {"GET", "/api/machines/a b", "one"},
      {"GET", "/api/machines/3/files/9/read", "read"},
      {"POST", "/api/accounts/login", "login"},
      {"GET", "/assets/x/y.js", "assets"},
      {"GET", "/api/machines/", ""},  // redirected by Serve, not routed
      {"GET", "/api/machines/3/files/9", ""},
      {"PUT", "/api/machines", ""},
      {"DELETE", "/api/accounts/login", ""},
  };
  for (const auto& tc : cases) {
    const Handler* h = r.Find(tc.method, tc.path);
    if (tc.body.empty()) {
      EXPECT_EQ(h, nullptr) << tc.method << " " << tc.path;
      continue;
    }
    // Has to be an ASSERT, because the pointer is dereferenced below.
    ASSERT_NE(h, nullptr) << tc.method << " " << tc.path;
    Context c(nullptr, tc.method, tc.path);
    (*h)(c);
    // The handler runs on a Context that no routing has filled, so only the leading name is
    // compared, such as "one" at the start of "one machineId=...".
    EXPECT_EQ(c.ResponseBody().substr(0, tc.body.size()), tc.body) << tc.method << " " << tc.path;
  }
}

// A slash is removed or added, whichever leads to a registered route. GET gets 301, while POST and
// DELETE get 307, which obliges the client to repeat the same method and body. The query is
// carried over still encoded, so "x=a%20b" stays as it was.
TEST_F(RouterTest, RedirectsTrailingSlash) {
  struct Case {
    std::string method, target;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {"GET", "/api/machines/", 301, "/api/machines"},
      {"GET", "/api/machines/?pageNum=2&x=a%20b", 301, "/api/machines?pageNum=2&x=a%20b"},
      {"GET", "/api/machines/3/", 301, "/api/machines/3"},
      {"POST", "/api/accounts/login/", 307, "/api/accounts/login"},
      {"DELETE", "/api/machines/3/", 307, "/api/machines/3"},
      {"GET", "/api/dir", 301, "/api/dir/"},
      {"GET", "/assets", 301, "/assets/"},
  };
  for (const auto& tc : cases) {
    Answer a = Do(r, tc.method, tc.target);
    EXPECT_EQ(a.status, tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(a.location, tc.location) << tc.method << " " << tc.target;
  }
}

// A layer applies to routes registered after Use and to the not-found answer, but not to routes
// registered earlier.
TEST(Router, LayersCoverLaterRoutesAndNotFound) {
  Router r;
  r.SetDebug(false);
  r.Root().GET("/before", Named("before"));
  std::vector<std::string> seen;
  // Placed before Cors, so it also records the OPTIONS requests that end with 204. Returning true
  // lets the request go on.
  r.Use([&](Context& c) {
    seen.push_back(c.Path());
    return true;
  });
  r.Use(middleware::Cors());
  r.Root().GET("/after", Named("after"));

  struct Case {
    std::string method, target;
    int status;
    bool cors;
  };
  // "/before" appears twice with different results: GET finds the early route and skips the
  // layers, while OPTIONS has no route and so passes through them.
  const Case cases[] = {
      {"GET", "/before", 200, false},
      {"GET", "/after", 200, true},
      {"GET", "/missing", 404, true},
      {"OPTIONS", "/after", 204, true},  // no OPTIONS route: reaches not-found
      {"OPTIONS", "/before", 204, true},
  };
  for (const auto& tc : cases) {
    Context c(nullptr, tc.method, tc.target);
    r.Serve(c);
    EXPECT_EQ(c.StatusCode(), tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(c.ResponseHeader("Access-Control-Allow-Origin").has_value(), tc.cors)
        << tc.method << " " << tc.target;
    if (tc.status == 204) {
      EXPECT_EQ(c.ResponseBody(), "");
    }
  }
  // Five requests leave four entries, as GET /before never reaches the layer. The last two are the
  // OPTIONS requests.
  EXPECT_EQ(seen, (std::vector<std::string>{"/after", "/missing", "/after", "/before"}));
}

TEST(Router, LayerThatEndsStopsTheHandler) {
  Router r;
  r.SetDebug(false);
  bool ran = false;
  r.Use([](Context& c) {
    c.Write(401, "text/plain", "no");
    // False ends the request here, so the layer must have written the answer itself.
    return false;
  });
  r.Root().GET("/x", [&](Context&) { ran = true; });
  Answer a = Do(r, "GET", "/x");
  EXPECT_FALSE(ran);
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, "no");
}

TEST(Router, StaticRefusesWildcardsInPath) {
  Router r;
  r.SetDebug(false);
  EXPECT_FALSE(r.Static("/a/:x", "/tmp"));
  EXPECT_FALSE(r.Static("/a/*x", "/tmp"));
  EXPECT_FALSE(r.StaticFile("/f:x", "/tmp/x"));
  EXPECT_FALSE(r.StaticFile("/f*", "/tmp/x"));
  // A refused call must leave nothing behind, not even one of the two methods it would register.
  EXPECT_TRUE(r.Routes().empty());
  EXPECT_TRUE(r.Static("/static/", "/tmp"));
  EXPECT_TRUE(r.StaticFile("/favicon.ico", "/tmp/favicon.ico"));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& ri : r.Routes()) got.emplace_back(ri.Method, ri.Path);
  // Each accepted call adds GET and then HEAD. "/static/" joins with the wildcard without doubling
  // the slash. The vectors compare in order, so the order of Routes() is checked as well.
  std::vector<std::pair<std::string, std::string>> want = {{"GET", "/static/*filepath"},
                                                           {"HEAD", "/static/*filepath"},
                                                           {"GET", "/favicon.ico"},
                                                           {"HEAD", "/favicon.ico"}};
  EXPECT_EQ(got, want);
}

TEST(Router, DuplicateRouteIsAProgrammingError) {
  Router r;
  r.SetDebug(false);
  r.Root().GET("/x/:id", Named("a"));
  EXPECT_THROW(r.Root().GET("/x/:id", Named("b")), std::logic_error);
  // Another parameter name at the same position conflicts too, even though this path is longer and
  // would match different requests.
  EXPECT_THROW(r.Root().GET("/x/:other/y", Named("c")), std::logic_error);
}

TEST(Router, DebugModePrintsRouteTable) {
  Router r;
  r.SetDebug(true);
  // Capturing has to start before the route is added, because the line is printed during
  // registration.
  testing::internal::CaptureStdout();
  r.Root().GET("/api/machines", Named("a"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[DEVOPS-debug] GET"), std::string::npos) << out;
  EXPECT_NE(out.find("/api/machines"), std::string::npos) << out;
}

// A trailing slash of the relative part survives, an empty one leaves the base as it is, and two
// empty parts give "/". Dots and doubled slashes are resolved after joining: "/a" with "../b"
// becomes "/b".
TEST(Paths, CleanAndJoin) {
  struct Case {
    std::string base, relative, joined;
  };
  const Case cases[] = {
      {"", "", "/"},
      {"/api", "", "/api"},
      {"/api", "/", "/api/"},
      {"/api", "machines", "/api/machines"},
      {"/api/", "/machines/", "/api/machines/"},
      {"", "/static", "/static"},
      {"/static", "/*filepath", "/static/*filepath"},
      {"/", "/*filepath", "/*filepath"},
      {"/a", "../b", "/b"},
      {"/a", "./b//c", "/a/b/c"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(JoinPaths(tc.base, tc.relative), tc.joined) << tc.base << " + " << tc.relative;
}

}  // namespace
}  // namespace web
