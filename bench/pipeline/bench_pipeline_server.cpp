// Serves one token-checked API route through the request pipeline, for comparison with
// the router's own 404 answer by run.
#include <cstdio>
#include <cstdlib>

#include "base/ctx/init.h"
#include "base/ctx/req_ctx.h"
#include "base/ctx/token.h"
#include "base/web/server.h"

namespace {

struct Info {
  std::uint64_t Id = 0;
  std::string Name;
  bool Active = false;
};
BOOST_DESCRIBE_STRUCT(Info, (), (Id, Name, Active))

struct BenchApi {
  void Get(ctx::ReqCtx& rc) { rc.ResData = Info{42, "bench", true}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  if (auto err = ctx::InitTokens("bench-signing-key-0123456789abcdef")) {
    std::fprintf(stderr, "%s\n", err->Text.c_str());
    return 2;
  }
  ctx::RegisterInterceptors();
  // The run script reads the token from the first line.
  std::printf("%s\n", ctx::CreateToken(1, "bench").c_str());
  std::fflush(stdout);

  static BenchApi api;
  web::Router router;
  router.SetDebug(false);
  // With its operation-log line, as the service's routes have.
  router.Sub("/api").GET("/bench", ctx::Route(&BenchApi::Get, api).Log("bench"));
  web::ServerOptions options;
  options.Port = std::atoll(argv[1]);
  std::string err = web::Serve(router, options);
  std::fprintf(stderr, "%s\n", err.c_str());
  return 2;
}
