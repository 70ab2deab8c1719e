#include "devops/application/login_throttle.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace application {
namespace {

using Clock = LoginThrottle::Clock;
using Key = std::array<unsigned char, 16>;
using Window = std::chrono::milliseconds;

// Keeps `now + window` far from the clock's range.
constexpr Window kLongestWindow = std::chrono::hours(24 * 365 * 10);

struct KeyHash {
  // The key is already a keyed digest: any 8 of its bytes are as good as a hash.
  std::size_t operator()(const Key& k) const noexcept {
    std::size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

struct Entry {
  std::vector<Clock::time_point> failures;  // within the window, oldest first
  Clock::time_point lockedUntil{};          // meaningful when locked
  bool locked = false;
  std::uint32_t pending = 0;     // attempts let through and not finished
  std::list<Key>::iterator pos;  // in the table's unlocked or locked order

  bool Empty() const { return failures.empty() && pending == 0 && !locked; }
};

// The entries of one kind, with the orders eviction follows. Used under the owner's lock.
class Table {
 public:
  Table(std::int64_t maxFailures, std::size_t capacity, Window window)
      : maxFailures_(static_cast<std::size_t>(std::max<std::int64_t>(maxFailures, 1))),
        capacity_(std::max<std::size_t>(capacity, 1)),
        window_(std::min(window, kLongestWindow)) {}

  // Locked, or so many failures and open attempts that one more could pass the bound.
  bool Refuses(const Key& key, Clock::time_point now) {
    auto it = Find(key, now);
    if (it == entries_.end()) return false;
    const Entry& e = it->second;
    return e.locked || e.failures.size() + e.pending >= maxFailures_;
  }

  void AddPending(const Key& key, Clock::time_point now) {
    auto it = FindOrAdd(key, now);
    ++it->second.pending;
    Touch(it->second);
  }

  // An attempt's end: `failed` counts a failure, `reset` forgets the failures so far.
  void Finish(const Key& key, bool failed, bool reset, Clock::time_point now) {
    auto it = Find(key, now);
    if (it == entries_.end()) {
      // Evicted meanwhile: a failure is still worth recording.
      if (!failed) return;
      it = FindOrAdd(key, now);
    }
    Entry& e = it->second;
    if (e.pending > 0) --e.pending;
    if (reset) e.failures.clear();
    if (failed && !e.locked) {
      e.failures.push_back(now);
      if (e.failures.size() >= maxFailures_) {
        Lock(e, now);
      } else {
        Touch(e);
      }
    }
    if (e.Empty()) Erase(it);
  }

  std::size_t Size() const { return entries_.size(); }

 private:
  using Map = std::unordered_map<Key, Entry, KeyHash>;

  void Touch(Entry& e) {
    if (!e.locked) unlocked_.splice(unlocked_.end(), unlocked_, e.pos);
  }

  void Lock(Entry& e, Clock::time_point now) {
    e.locked = true;
    e.lockedUntil = now + window_;
    // The lockout is the same for all, so appending keeps the order of lock ends.
    locked_.splice(locked_.end(), unlocked_, e.pos);
  }

  // Brings an entry up to now: a lock that has passed ends with a clean slate, and
  // failures that left the window are forgotten.
  void Refresh(Entry& e, Clock::time_point now) {
    if (e.locked && e.lockedUntil <= now) {
      e.locked = false;
      e.failures.clear();
      unlocked_.splice(unlocked_.end(), locked_, e.pos);
    }
    const auto oldest = now - window_;
    auto keep = std::find_if(e.failures.begin(), e.failures.end(),
                             [&](Clock::time_point t) { return t > oldest; });
    e.failures.erase(e.failures.begin(), keep);
  }

  Map::iterator Find(const Key& key, Clock::time_point now) {
    auto it = entries_.find(key);
    if (it != entries_.end()) Refresh(it->second, now);
    return it;
  }

  Map::iterator FindOrAdd(const Key& key, Clock::time_point now) {
    auto it = Find(key, now);
    if (it != entries_.end()) return it;
    Purge(now);
    if (entries_.size() >= capacity_) Evict();
    it = entries_.emplace(key, Entry{}).first;
    it->second.pos = unlocked_.insert(unlocked_.end(), key);
    return it;
  }

  // Drops entries with nothing left to count, from the old ends of both orders.
  void Purge(Clock::time_point now) {
    while (!locked_.empty()) {
      auto it = entries_.find(locked_.front());
      if (it->second.lockedUntil > now) break;
      Refresh(it->second, now);  // moves it to the unlocked order
      if (it->second.Empty()) Erase(it);
    }
    while (!unlocked_.empty()) {
      auto it = entries_.find(unlocked_.front());
      Refresh(it->second, now);
      if (!it->second.Empty()) break;
      Erase(it);
    }
  }

  // Room for one more: the unlocked entry used longest ago, else the lock ending first.
  void Evict() {
    std::list<Key>& from = unlocked_.empty() ? locked_ : unlocked_;
    Erase(entries_.find(from.front()));
  }

  void Erase(Map::iterator it) {
    (it->second.locked ? locked_ : unlocked_).erase(it->second.pos);
    entries_.erase(it);
  }

  std::size_t maxFailures_;
  std::size_t capacity_;
  Window window_;
  Map entries_;
  std::list<Key> unlocked_;  // by last use, oldest first
  std::list<Key> locked_;    // by end of lock, soonest first
};

}  // namespace

struct LoginThrottle::State {
  State(const Limits& limits, Now now)
      : now(std::move(now)),
        names(limits.MaxFailures, limits.Capacity, limits.Lockout),
        addresses(limits.MaxFailuresPerAddress, limits.Capacity, limits.Lockout) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
    randombytes_buf(digestKey.data(), digestKey.size());
  }
  ~State() { sodium_memzero(digestKey.data(), digestKey.size()); }

  // Keyed, so that nobody can choose names whose digests collide.
  Key Digest(std::string_view text) const {
    Key k;
    crypto_generichash(k.data(), k.size(), reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), digestKey.data(), digestKey.size());
    return k;
  }

  Now now;
  std::array<unsigned char, crypto_generichash_KEYBYTES> digestKey;
  std::mutex mu;
  Table names;
  Table addresses;
};

LoginThrottle::LoginThrottle(Limits limits, Now now)
    : state_(std::make_unique<State>(limits, std::move(now))) {}

LoginThrottle::~LoginThrottle() = default;

LoginThrottle::Attempt LoginThrottle::Begin(std::string_view name, std::string_view address) {
  // Digests and the clock outside the lock.
  const Key nameKey = state_->Digest(name);
  const Key addressKey = state_->Digest(address);
  const auto now = state_->now();
  std::lock_guard lock(state_->mu);
  if (state_->names.Refuses(nameKey, now)) {
    return Attempt(nullptr, Verdict::NameLocked, nameKey, addressKey);
  }
  if (state_->addresses.Refuses(addressKey, now)) {
    return Attempt(nullptr, Verdict::AddressLocked, nameKey, addressKey);
  }
  state_->names.AddPending(nameKey, now);
  state_->addresses.AddPending(addressKey, now);
  return Attempt(this, Verdict::Allowed, nameKey, addressKey);
}

void LoginThrottle::Finish(const Attempt& attempt, bool succeeded) {
  const auto now = state_->now();
  std::lock_guard lock(state_->mu);
  state_->names.Finish(attempt.name_, !succeeded, succeeded, now);
  state_->addresses.Finish(attempt.address_, !succeeded, false, now);
}

std::size_t LoginThrottle::NameEntries() const {
  std::lock_guard lock(state_->mu);
  return state_->names.Size();
}

std::size_t LoginThrottle::AddressEntries() const {
  std::lock_guard lock(state_->mu);
  return state_->addresses.Size();
}

LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      verdict_(other.verdict_),
      name_(other.name_),
      address_(other.address_) {}

LoginThrottle::Attempt::~Attempt() {
  if (owner_ == nullptr) return;
  // Unfinished: release its place without counting it either way.
  const auto now = owner_->state_->now();
  std::lock_guard lock(owner_->state_->mu);
  owner_->state_->names.Finish(name_, false, false, now);
  owner_->state_->addresses.Finish(address_, false, false, now);
}

void LoginThrottle::Attempt::Finish(bool succeeded) {
  if (owner_ == nullptr) return;
  std::exchange(owner_, nullptr)->Finish(*this, succeeded);
}

std::string ThrottleAddressKey(std::string_view ip) {
  std::string text(ip);
  in6_addr a;
  if (inet_pton(AF_INET6, text.c_str(), &a) != 1 || IN6_IS_ADDR_V4MAPPED(&a)) return text;
  std::memset(a.s6_addr + 8, 0, 8);
  char out[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &a, out, sizeof out) == nullptr) return text;
  return std::string(out) + "/64";
}

}  // namespace application
