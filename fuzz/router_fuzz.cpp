// The router's matching of a request target: path parameters, catch-alls, the
// trailing-slash redirect and path cleaning.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "base/web/router.h"
#include "check.h"

namespace {

// Builds a handler that holds its own copy of the names, since it outlives this call, and checks
// each one against the matched path. Answering 200 is what makes a match visible to the status
// check.
web::Handler Echo(std::vector<std::string> params) {
  return [params](web::Context& c) {
    for (const auto& p : params) {
      const std::string v = c.Param(p);
      fuzz::Check(!v.empty(), "a path parameter is never empty");
      if (p == "filepath") {
        fuzz::Check(v.front() == '/', "a catch-all starts with a slash");
      } else {
        fuzz::Check(v.find('/') == std::string::npos, "a parameter holds one path element");
      }
    }
    c.Write(200, "text/plain", "ok");
  };
}

// Built on the first call and shared by all later inputs; the pointer is never deleted, so no
// destructor runs at exit.
const web::Router& TheRouter() {
  static const web::Router* router = [] {
    auto* r = new web::Router();
    r->SetDebug(false);
    web::Group api = r->Sub("/api");
    api.GET("/machines", Echo({}));
    api.GET("/machines/:machineId", Echo({"machineId"}));
    api.GET("/machines/new", Echo({}));
    api.POST("/machines/:machineId/files/:fileId/upload", Echo({"machineId", "fileId"}));
    api.DELETE("/machines/:machineId", Echo({"machineId"}));
    // The pattern ends in a slash, so "/api/dbs/7" misses it by that slash alone, a case for the
    // redirect.
    api.PUT("/dbs/:dbId/", Echo({"dbId"}));
    r->Root().GET("/assets/*filepath", Echo({"filepath"}));
    return r;
  }();
  return *router;
}

// One trailing slash is allowed and cut off before the walk: "/a/" leaves "a" and passes, while
// "/a//" leaves "a/", whose second element is empty, and fails. The root has no element and passes
// early.
bool IsClean(const std::string& p) {
  if (p.empty() || p.front() != '/') return false;
  std::string_view rest(p);
  rest.remove_prefix(1);
  if (rest.empty()) return true;
  if (rest.back() == '/') rest.remove_suffix(1);
  for (;;) {
    auto slash = rest.find('/');
    auto seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* const methods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH"};
  const std::string method = methods[in.ConsumeIntegralInRange<int>(0, 5)];
  const std::string target = in.ConsumeRemainingBytesAsString();

  const std::string clean = web::CleanPath(target);
  fuzz::Check(IsClean(clean), "a cleaned path is rooted without empty, . or .. elements");
  fuzz::Check(web::CleanPath(clean) == clean, "cleaning is idempotent");

  web::Context c(nullptr, method, target);
  TheRouter().Serve(c);
  const int status = c.StatusCode();
  // A known path asked for with a method it lacks must also end in one of these, so 405 is not
  // accepted.
  fuzz::Check(status == 200 || status == 301 || status == 307 || status == 404,
              "an answer is a match, a redirect or not found");
  if (status == 301 || status == 307) {
    auto location = c.ResponseHeader("Location");
    fuzz::Check(location && !location->empty(), "a redirect names where to");
  }
  return 0;
}
