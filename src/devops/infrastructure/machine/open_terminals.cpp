#include "devops/infrastructure/machine/open_terminals.h"

#include <boost/asio/post.hpp>

#include "devops/infrastructure/machine/ws_shell_session.h"

namespace machine {

OpenTerminals::Handle::~Handle() {
  std::lock_guard lock(owner_->mu_);
  owner_->entries_.erase(it_);
}

// Under the lock, so the entry's io_context still exists; the bridge is locked on its
// own thread, so it never ends anywhere else.
void OpenTerminals::postStop(const Entry& entry) const {
  boost::asio::post(entry.Executor, [bridge = entry.Bridge, text = text_] {
    if (auto b = bridge.lock()) b->Stop(text);
  });
}

std::unique_ptr<OpenTerminals::Handle> OpenTerminals::Add(
    const std::shared_ptr<LogicSshWsSession>& bridge, boost::asio::any_io_executor ex) {
  std::lock_guard lock(mu_);
  auto it = entries_.insert(entries_.end(), Entry{bridge, std::move(ex)});
  if (closing_) postStop(*it);
  return std::make_unique<Handle>(this, it);
}

void OpenTerminals::CloseAll(const std::string& text) {
  std::lock_guard lock(mu_);
  closing_ = true;
  text_ = text;
  for (const Entry& entry : entries_) postStop(entry);
}

std::int64_t OpenTerminals::Count() const {
  std::lock_guard lock(mu_);
  return static_cast<std::int64_t>(entries_.size());
}

OpenTerminals& Terminals() {
  // Never destroyed: terminal threads may still end while the process exits.
  static OpenTerminals* terminals = new OpenTerminals();
  return *terminals;
}

}  // namespace machine
