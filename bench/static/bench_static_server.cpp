// Serves a directory with the service's router and server, for comparison with nginx.
#include <cstdio>
#include <cstdlib>

#include "base/web/server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ROOT PORT\n", argv[0]);
    return 2;
  }
  web::Router router;
  router.SetDebug(false);
  if (!router.Static("/", argv[1])) return 2;
  web::ServerOptions options;
  options.Port = std::atoll(argv[2]);
  const utils::Error err = web::Serve(router, options);
  std::fprintf(stderr, "%s\n", err.Text.c_str());
  return 2;
}
