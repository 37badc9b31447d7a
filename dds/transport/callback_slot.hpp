// The callback a middleware's listener thread calls: a listener server's for its requests, a
// client's for its replies. Shared by both middlewares, which differ only in how their listener
// reaches it.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace brenquil::dds
{

class CallbackSlot
{
public:
  // Calls the callback, if one is set and the slot is open. Held while it runs, so that close()
  // can wait for it; never lets an exception into the middleware's thread, where nothing could
  // report it (the next sample calls again).
  void call()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_ && callback_) {
      try {
        callback_();
      } catch (...) {
      }
    }
  }

  // Sets (or, empty, clears) the callback; returns once a call in progress has finished. True
  // when the middleware's listener is still to be installed for it: a callback is set and
  // installed() has not been said.
  bool set(std::function<void()> callback)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
    return callback_ && !installed_;
  }

  void installed()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    installed_ = true;
  }

  // Calls nothing more; returns once a call in progress has finished.
  void close()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    callback_ = nullptr;
  }

private:
  std::mutex mutex_;
  std::function<void()> callback_;
  bool closed_ = false;
  bool installed_ = false;
};

}  // namespace brenquil::dds
