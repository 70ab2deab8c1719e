/*
 * Requests are matched against one tree of path segments per method, and the winning chain of
 * layers and handler is run. Add splits a pattern and hangs a chain at its end node; Serve splits
 * the request path the same way, lets Match walk the tree, then runs the chain and records the
 * outcome in the pattern's statistics. Chains point into those statistics and serving takes no
 * lock on the trees, so registration has to be finished before the first Serve.
 */
#include "base/web/router.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "base/web/static.h"

namespace web {
namespace {

// A route's handler with the layers installed before it was registered.
struct Chain {
  std::vector<Layer> Layers;
  Handler Final;
  std::string Pattern;
  RouteStats* Stats = nullptr;  // shared by the methods of one pattern

  void Run(Context& c) const {
    c.SetRoutePattern(Pattern);
    // Layers run in installation order; the first to return false ends the request, so later
    // layers and the handler don't run and the answer is whatever that layer wrote.
    for (const auto& layer : Layers)
      if (!layer(c)) return;
    if (Final) Final(c);
  }
};

// One position in a path. ParamName and CatchAllName name the value taken by the next segment or
// segments, not this node's own. A null Route marks a position that is only a prefix of longer
// routes.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> Statics;
  std::unique_ptr<Node> ParamChild;
  std::string ParamName;
  std::unique_ptr<Chain> CatchAll;
  std::string CatchAllName;
  std::unique_ptr<Chain> Route;
};

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> Segments(std::string_view path) {
  // The pieces are views into path, so the string behind it must outlive the result unchanged.
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// Tries a static child first, then the parameter, then the catch-all, and backtracks: with /a/b/c
// and /a/:x/d registered, /a/b/d enters b, fails there and matches with x = "b". A null result
// leaves params as it was on entry.
const Chain* Match(const Node& node, const std::vector<std::string_view>& segs, std::size_t i,
                   Params& params) {
  if (i == segs.size()) return node.Route.get();
  std::string_view seg = segs[i];
  if (auto it = node.Statics.find(seg); it != node.Statics.end()) {
    if (const Chain* c = Match(*it->second, segs, i + 1, params)) return c;
  }
  // An empty segment stands for a trailing slash and never fills a parameter: /user/ does not
  // match /user/:id.
  if (node.ParamChild && !seg.empty()) {
    params.emplace_back(node.ParamName, std::string(seg));
    if (const Chain* c = Match(*node.ParamChild, segs, i + 1, params)) return c;
    params.pop_back();
  }
  if (node.CatchAll) {
    std::string rest;
    for (std::size_t k = i; k < segs.size(); ++k) {
      rest += '/';
      rest += segs[k];
    }
    params.emplace_back(node.CatchAllName, std::move(rest));
    return node.CatchAll.get();
  }
  return nullptr;
}

void WriteNotFound(Context& c) {
  if (!c.Written()) c.Write(404, "text/plain", "404 page not found");
}

// A WebSocket's time is a terminal's life, not an answer's: it is counted, not timed.
void Record(RouteStats& stats, const Context& c, std::chrono::steady_clock::time_point start) {
  if (c.Hijacked()) {
    stats.Count(101);
    return;
  }
  stats.Record(c.StatusCode(), std::chrono::steady_clock::now() - start);
}

// Requests that match no route, counted under a name no declared route can have.
constexpr std::string_view kUnmatched = "unmatched";

}  // namespace

// Works as a stack of segments: "/a/./b/../c/" pushes a and b, pops b, pushes c and yields
// "/a/c/". A ".." at the root is dropped.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  bool trailing = p.back() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view seg : Segments(p)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  // Returned before the slash is appended, so "/a/../" becomes "/" and not "//".
  if (out.empty()) return "/";
  if (trailing) out += '/';
  return out;
}

std::string JoinPaths(std::string_view base, std::string_view relative) {
  // An empty relative returns base as it stands, uncleaned.
  if (relative.empty()) return std::string(base.empty() ? "/" : base);
  return CleanPath(std::string(base) + "/" + std::string(relative));
}

struct Router::Impl {
  std::map<std::string, Node, std::less<>> trees;
  std::vector<Layer> layers;
  std::vector<RouteInfo> routes;
  // Chains hold raw pointers to these entries, so none may be erased while the trees exist.
  std::map<std::string, std::unique_ptr<RouteStats>, std::less<>> stats;  // by pattern
  RouteStats unmatched;
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

void Router::Use(Layer layer) {
  impl_->layers.push_back(std::move(layer));
}

void Router::Add(std::string_view method, std::string path, Handler handler) {
  // The leading slash also keeps a pattern from ever equalling kUnmatched.
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  Node* node = &impl_->trees[std::string(method)];
  auto segs = Segments(path);
  std::unique_ptr<RouteStats>& stats = impl_->stats[path];
  if (!stats) stats = std::make_unique<RouteStats>();
  // The layers are copied here: after Use(A), Add(x), Use(B), route x runs A alone, while an
  // unmatched request runs both.
  auto chain = std::make_unique<Chain>(Chain{impl_->layers, std::move(handler), path, stats.get()});
  auto conflict = [&](const char* why) {
    throw std::logic_error(std::string(why) + ": " + std::string(method) + " " + path);
  };
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (!seg.empty() && seg.front() == '*') {
      // Match hands all remaining segments to a catch-all, so nothing after it could be reached.
      if (i + 1 != segs.size()) conflict("catch-all must end the path");
      if (node->CatchAll) conflict("route registered twice");
      node->CatchAllName = std::string(seg.substr(1));
      node->CatchAll = std::move(chain);
      break;
    }
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      // A node has one parameter child and one name for it: /a/:id and /a/:name/x cannot coexist
      // under the same method.
      if (node->ParamChild && node->ParamName != name) conflict("conflicting path parameter");
      if (!node->ParamChild) {
        node->ParamChild = std::make_unique<Node>();
        node->ParamName = std::move(name);
      }
      node = node->ParamChild.get();
    } else {
      auto& child = node->Statics[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
    if (i + 1 == segs.size()) {
      if (node->Route) conflict("route registered twice");
      node->Route = std::move(chain);
    }
  }
  impl_->routes.push_back({std::string(method), path});
  if (debug_) {
    std::printf("[DEVOPS-debug] %-7s %-40s --> handler (%zu layers)\n", std::string(method).c_str(),
                path.c_str(), impl_->layers.size());
    std::fflush(stdout);
  }
}

void Router::Serve(Context& c) const {
  Params params;
  auto tree = impl_->trees.find(c.Method());
  if (tree != impl_->trees.end()) {
    if (const Chain* chain = Match(tree->second, Segments(c.Path()), 0, params)) {
      const auto start = std::chrono::steady_clock::now();
      c.SetParams(std::move(params));
      chain->Run(c);
      Record(*chain->Stats, c, start);
      return;
    }
    // A path that differs from a route only by a trailing slash is redirected there.
    const std::string& path = c.Path();
    if (!path.empty() && path != "/") {
      std::string fixed = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
      Params ignored;
      if (!fixed.empty() && Match(tree->second, Segments(fixed), 0, ignored)) {
        std::string_view target = c.Target();
        // Built from the target as sent, not from Path(), so percent escapes survive in Location.
        std::string rawPath(target.substr(0, target.find('?')));
        if (!rawPath.empty() && rawPath.back() == '/')
          rawPath.pop_back();
        else
          rawPath += '/';
        if (!c.RawQuery().empty()) rawPath += "?" + c.RawQuery();
        c.SetHeader("Location", std::move(rawPath));
        // 307 makes the client repeat the same method and body, which 301 does not guarantee. No
        // layer runs for a redirect.
        c.Write(c.Method() == "GET" ? 301 : 307, "", "");
        impl_->unmatched.Record(c.StatusCode(), std::chrono::nanoseconds(0));
        return;
      }
    }
  }
  const auto start = std::chrono::steady_clock::now();
  // This chain has no pattern and no Stats of its own, hence the explicit counter below.
  Chain notFound{impl_->layers, WriteNotFound, {}};
  notFound.Run(c);
  Record(impl_->unmatched, c, start);
}

void Router::AppendMetrics(PromText& out) const {
  std::vector<std::pair<std::string_view, const RouteStats*>> all;
  for (const auto& [pattern, stats] : impl_->stats) all.emplace_back(pattern, stats.get());
  all.emplace_back(kUnmatched, &impl_->unmatched);
  out.Family("devops_http_requests_total", "counter", "HTTP answers by route pattern and status.");
  for (const auto& [route, stats] : all) {
    for (int code = RouteStats::kMinStatus; code <= RouteStats::kMaxStatus; ++code) {
      const std::uint64_t n = stats->Answers(code);
      // Statuses never answered are left out, which keeps the page to the series in use.
      if (n == 0) continue;
      const std::string text = std::to_string(code);
      out.Sample("devops_http_requests_total", {{"route", route}, {"code", text}}, n);
    }
  }
  out.Family("devops_http_request_duration_seconds", "histogram",
             "Time from routing to the end of the handler, by route pattern.");
  for (const auto& [route, stats] : all) {
    // A pattern that only served hijacked connections has counts but no timings, so it gets no
    // histogram.
    if (stats->Timed() == 0) continue;
    out.Histogram("devops_http_request_duration_seconds", {{"route", route}}, *stats);
  }
}

const Handler* Router::Find(std::string_view method, std::string_view path, Params* params) const {
  auto tree = impl_->trees.find(method);
  if (tree == impl_->trees.end()) return nullptr;
  Params found;
  const Chain* chain = Match(tree->second, Segments(path), 0, found);
  if (chain == nullptr || !chain->Final) return nullptr;
  if (params != nullptr) *params = std::move(found);
  // Points into the route tree and stays valid as long as the router does.
  return &chain->Final;
}

std::vector<RouteInfo> Router::Routes() const {
  return impl_->routes;
}

bool Router::Static(std::string_view relativePath, std::string root) {
  // Add would read these characters as a parameter or catch-all.
  if (relativePath.find_first_of(":*") != std::string_view::npos) return false;
  std::string pattern = JoinPaths(JoinPaths("", relativePath), "/*filepath");
  // Add receives two copies of this handler; the shared pointer makes GET and HEAD use one cache.
  auto handler = [root = std::move(root), cache = std::make_shared<StaticCache>()](Context& c) {
    ServeStaticDir(c, root, c.Param("filepath"), cache.get());
  };
  Add("GET", pattern, handler);
  Add("HEAD", pattern, handler);
  return true;
}

bool Router::StaticFile(std::string_view relativePath, std::string filepath) {
  if (relativePath.find_first_of(":*") != std::string_view::npos) return false;
  std::string pattern = JoinPaths("", relativePath);
  auto handler = [filepath = std::move(filepath), cache = std::make_shared<StaticCache>()](
                     Context& c) { ServeStaticFile(c, filepath, cache.get()); };
  Add("GET", pattern, handler);
  Add("HEAD", pattern, handler);
  return true;
}

Group Group::Sub(std::string_view relative) const {
  return Group(router_, JoinPaths(prefix_, relative));
}

// The prefix and relative path are joined before Add sees them, so ':' and '*' segments in either
// part work as patterns.
void Group::Handle(std::string_view method, std::string_view relative, Handler handler) const {
  router_->Add(method, JoinPaths(prefix_, relative), std::move(handler));
}

}  // namespace web
