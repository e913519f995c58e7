/*
 * Page calls run on pooled threads, and their replies come back on the main loop. Events from any
 * thread also hop to the main loop and go to every listening page, or are held, up to kHeldLimit,
 * until one listens. running_, guarded by mu_, counts the calls under way so Drain can wait for
 * them.
 */
#include "ui/bridge.h"

#include "app/methods.h"
#include "base/json.h"
#include "base/thread_cache.h"
#include "ui/main_loop.h"

namespace ui {
namespace {

base::ThreadCache& callThreads() {
  static auto* threads = new base::ThreadCache();  // outlives every call thread
  return *threads;
}

}  // namespace

void Bridge::Call(std::string method, nlohmann::json args, Reply reply) {
  {
    std::lock_guard lock(mu_);
    // The call is counted before its job is queued, so a Drain begun right after already waits for
    // it. The job holds this, so the Bridge must outlive every call.
    ++running_;
  }
  callThreads().Run([this, method = std::move(method), args = std::move(args), reply = std::move(reply)]() mutable {
    const auto result = app::Call(app_, method, args);
    base::Result<std::string> text =
        result ? base::Result<std::string>(base::Marshal(*result)) : base::Fail(result.error());
    // The reply holds objects of the main loop: it goes there whole, never to be released here.
    OnMainLoop([reply = std::move(reply), text = std::move(text)] { reply(text); });
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  });
}

int Bridge::AddPage(Deliver deliver) {
  const int id = nextPage_++;
  pages_[id] = Page{std::move(deliver)};
  return id;
}

void Bridge::SetListening(int page, bool listening) {
  const auto it = pages_.find(page);
  if (it == pages_.end()) return;
  it->second.listening = listening;
  if (!listening) return;
  // Held events go only to the page that turned listening on, oldest first, and are gone
  // afterwards.
  while (!held_.empty()) {
    const std::string eventJSON = std::move(held_.front());
    held_.pop_front();
    it->second.deliver(eventJSON);
  }
}

void Bridge::RemovePage(int page) { pages_.erase(page); }

void Bridge::Emit(const std::string& event, const nlohmann::ordered_json& data) {
  nlohmann::ordered_json message = {{"event", event}, {"data", data}};
  OnMainLoop([this, text = base::Marshal(message)] { deliver(text); });
}

void Bridge::deliver(const std::string& eventJSON) {
  bool delivered = false;
  for (auto& [id, page] : pages_) {
    if (!page.listening) continue;
    page.deliver(eventJSON);
    delivered = true;
  }
  if (delivered) return;
  held_.push_back(eventJSON);
  // With 64 events held, a 65th pushes out the oldest.
  if (held_.size() > kHeldLimit) held_.pop_front();
}

bool Bridge::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

}  // namespace ui
