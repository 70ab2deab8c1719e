#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace machine {

class LogicSshWsSession;

/// The terminals open in this process, so a stopping service can end each of them
/// with a word to its browser. Thread-safe.
class OpenTerminals {
 public:
  struct Entry {
    std::weak_ptr<LogicSshWsSession> Bridge;
    boost::asio::any_io_executor Executor;  // the bridge's stream runs here
  };
  /// Keeps the terminal listed until destroyed; destroy it before the executor's
  /// io_context.
  class Handle {
   public:
    Handle(OpenTerminals* owner, std::list<Entry>::iterator it) : owner_(owner), it_(it) {}
    ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

   private:
    OpenTerminals* owner_;
    std::list<Entry>::iterator it_;
  };

  /// Lists a started bridge whose stream runs on ex. Once CloseAll has run, the bridge
  /// is told to stop at once.
  std::unique_ptr<Handle> Add(const std::shared_ptr<LogicSshWsSession>& bridge,
                              boost::asio::any_io_executor ex);
  /// Tells every listed terminal, and every one listed later, to stop with `text` as
  /// its last line and close reason. Returns at once.
  void CloseAll(const std::string& text);
  /// Terminals listed now.
  std::int64_t Count() const;

 private:
  void postStop(const Entry& entry) const;

  mutable std::mutex mu_;
  std::list<Entry> entries_;
  bool closing_ = false;
  std::string text_;
};

/// The process's list.
OpenTerminals& Terminals();

}  // namespace machine
