#pragma once

// Between the page and App. Page calls run on threads of their own (they
// block on the network); their replies and every event come back on the
// main loop. Events sent while no page listens (a sign-in link given at
// start, before the page has loaded) are held for the first page that says
// it listens.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "app/app.h"
#include "base/error.h"

namespace ui {

class Bridge {
 public:
  // The method's JSON result as text, or its error text.
  using Reply = std::function<void(const base::Result<std::string>&)>;
  // One event as the JSON text {"event": …, "data": …}.
  using Deliver = std::function<void(const std::string& eventJSON)>;

  explicit Bridge(app::App& app) : app_(app) {}
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Main loop. `reply` runs on the main loop.
  void Call(std::string method, nlohmann::json args, Reply reply);

  // Main loop. A page that receives events once it listens.
  int AddPage(Deliver deliver);
  void SetListening(int page, bool listening);
  void RemovePage(int page);

  // Any thread.
  void Emit(const std::string& event, const nlohmann::ordered_json& data);

  // Waits up to `limit` for calls under way; false when some still run.
  bool Drain(std::chrono::milliseconds limit);

 private:
  void deliver(const std::string& eventJSON);

  struct Page {
    Deliver deliver;
    bool listening = false;
  };
  static constexpr std::size_t kHeldLimit = 64;

  app::App& app_;
  std::map<int, Page> pages_;  // main loop only
  std::deque<std::string> held_;
  int nextPage_ = 1;

  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;  // calls under way
};

}  // namespace ui
