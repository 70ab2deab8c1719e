#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace application {

/// Counts failed logins per account name and per client address over a sliding window
/// and refuses further attempts once either has too many. Thread-safe; its lock is held
/// only for a few map operations, never during a password check.
///
/// Memory is bounded: each kind keeps at most Capacity entries. When a new one needs
/// room, entries whose failures have all left the window go first, then the entry not
/// locked that was used longest ago, and only when every entry is locked the lock that
/// ends soonest. Keys are kept as keyed 16-byte digests, so a long name costs no more
/// than a short one.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  struct Limits {
    /// Failures of one name within the window that lock it.
    std::int64_t MaxFailures = 10;
    /// Failures from one address within the window that lock it.
    std::int64_t MaxFailuresPerAddress = 50;
    /// The sliding window, and how long a lock lasts (at most ten years).
    std::chrono::milliseconds Lockout = std::chrono::seconds(900);
    /// Entries kept per kind (names, addresses).
    std::size_t Capacity = 100000;
  };

  enum class Verdict { Allowed, NameLocked, AddressLocked };

  /// One attempt that the throttle let through. Until it is finished it counts as a
  /// possible failure, so that concurrent attempts cannot pass the bound together.
  /// Dropped unfinished, it counts neither way (the check could not be made).
  class Attempt {
   public:
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();

    Verdict Decision() const { return verdict_; }
    bool Allowed() const { return verdict_ == Verdict::Allowed; }
    /// Records the outcome: a failure counts for the name and the address; a success
    /// resets the name's count.
    void Finish(bool succeeded);

   private:
    friend class LoginThrottle;
    using Key = std::array<unsigned char, 16>;
    Attempt(LoginThrottle* owner, Verdict verdict, Key name, Key address)
        : owner_(owner), verdict_(verdict), name_(name), address_(address) {}

    LoginThrottle* owner_;  // null once finished, or when refused
    Verdict verdict_;
    Key name_;
    Key address_;
  };

  explicit LoginThrottle(Limits limits, Now now = Clock::now);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  /// Whether an attempt for name from address may check its password now. A refused
  /// attempt counts for nothing.
  Attempt Begin(std::string_view name, std::string_view address);

  /// Entries held (names, addresses).
  std::size_t NameEntries() const;
  std::size_t AddressEntries() const;

  ~LoginThrottle();

 private:
  struct State;
  void Finish(const Attempt& attempt, bool succeeded);

  std::unique_ptr<State> state_;
};

/// The address as the throttle counts it: an IPv6 address by its /64 network (one
/// subscriber usually holds a whole one), anything else as given.
std::string ThrottleAddressKey(std::string_view ip);

}  // namespace application
