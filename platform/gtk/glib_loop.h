#pragma once
// platform::Loop on GLib's default main context, the context GTK and WebKit run.

#include <map>
#include <mutex>
#include <thread>

#include "platform/loop.h"

typedef struct _GSource GSource;
typedef struct _GThreadPool GThreadPool;

namespace tarnwick::platform::gtk {

class GlibLoop : public Loop {
public:
    GlibLoop();  // on the main thread
    ~GlibLoop() override;
    GlibLoop(const GlibLoop&) = delete;
    GlibLoop& operator=(const GlibLoop&) = delete;

    void post(std::function<void()> fn) override;
    TimerId schedule(std::chrono::milliseconds delay, std::function<void()> fn) override;
    void cancel(TimerId id) override;
    void runInBackground(std::function<void()> fn) override;
    Clock::time_point now() const override;
    std::chrono::system_clock::time_point wallNow() const override;
    void runUntil(const std::function<bool()>& done) override;

    bool onMainThread() const { return std::this_thread::get_id() == mainThread_; }

private:
    struct Timer;
    static int fireTimer(void* data);
    // Drops the timer from the table and hands back its source (nothing when unknown).
    GSource* forget(TimerId id);

    const std::thread::id mainThread_;
    GThreadPool* pool_ = nullptr;
    std::mutex mutex_;
    std::map<TimerId, GSource*> timers_;
    TimerId nextId_ = 1;
};

}  // namespace tarnwick::platform::gtk
