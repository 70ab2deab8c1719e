/*
 * Builds a stateless layer whose result steers the request: false once it has answered by itself,
 * true to let it go on.
 */
#include "base/middleware/cors.h"

namespace middleware {

web::Layer Cors() {
  return [](web::Context& c) {
    c.SetHeader("Access-Control-Allow-Origin", "*");
    c.SetHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE, UPDATE");
    c.SetHeader("Access-Control-Allow-Headers", "*");
    c.SetHeader("Access-Control-Expose-Headers",
                "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, "
                "Cache-Control, Content-Language, Content-Type");
    c.SetHeader("Access-Control-Allow-Credentials", "true");
    // Tested only after the headers are set, since a browser rejects a preflight answer that lacks
    // them.
    if (c.Method() == "OPTIONS") {
      c.Write(204, "", "");
      return false;
    }
    return true;
  };
}

}  // namespace middleware
