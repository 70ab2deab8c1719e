#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/web/context.h"
#include "base/web/metrics.h"

namespace web {

class Router;

/// A route group: a path prefix; routes registered on it get the layers installed on
/// the router before them.
class Group {
 public:
  Group(Router* router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  Group Sub(std::string_view relative) const;
  void Handle(std::string_view method, std::string_view relative, Handler handler) const;
  void GET(std::string_view relative, Handler h) const { Handle("GET", relative, std::move(h)); }
  void POST(std::string_view relative, Handler h) const { Handle("POST", relative, std::move(h)); }
  void PUT(std::string_view relative, Handler h) const { Handle("PUT", relative, std::move(h)); }
  void DELETE(std::string_view relative, Handler h) const {
    Handle("DELETE", relative, std::move(h));
  }
  const std::string& Prefix() const { return prefix_; }

 private:
  Router* router_;
  std::string prefix_;
};

struct RouteInfo {
  std::string Method;
  std::string Path;
};

/// The one router of the process: built before serving, read-only afterwards.
class Router {
 public:
  Router();
  ~Router();

  /// "debug" (or empty): the route table and warnings go to standard output.
  void SetDebug(bool debug) { debug_ = debug; }
  bool Debug() const { return debug_; }
  void SetMultipartMemory(std::int64_t bytes) { multipartMemory_ = bytes; }
  std::int64_t MultipartMemory() const { return multipartMemory_; }

  /// Installs a layer for the routes registered after it and for unmatched requests.
  void Use(Layer layer);
  /// Serves the directory root below relativePath (GET and HEAD). Returns false when
  /// relativePath holds ':' or '*'.
  bool Static(std::string_view relativePath, std::string root);
  /// Serves one file at relativePath (GET and HEAD). Same rule for relativePath.
  bool StaticFile(std::string_view relativePath, std::string filepath);
  Group Root() { return Group(this, ""); }
  Group Sub(std::string_view prefix) { return Group(this, std::string(prefix)); }

  void Add(std::string_view method, std::string path, Handler handler);
  /// Dispatches one request: route, redirect, or not found.
  void Serve(Context& c) const;
  /// The handler registered for method and a decoded path, as given to Add (without
  /// the layers); nullptr when no route matches.
  const Handler* Find(std::string_view method, std::string_view path) const;
  std::vector<RouteInfo> Routes() const;
  /// The request counts and latency histograms of every route pattern (and of requests
  /// that matched none, as route "unmatched"), for the metrics page.
  void AppendMetrics(PromText& out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool debug_ = true;
  std::int64_t multipartMemory_ = 8 << 20;
};

/// A rooted URL path with empty, "." and ".." elements resolved; a trailing slash kept.
std::string CleanPath(std::string_view path);
/// base and relative joined and cleaned, keeping relative's trailing slash.
std::string JoinPaths(std::string_view base, std::string_view relative);

}  // namespace web
