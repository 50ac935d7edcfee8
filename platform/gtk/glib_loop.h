#pragma once
// platform::Loop on GLib's default main context, the context GTK and WebKit run.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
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
    struct Pending {
        GSource* source;
        Clock::time_point due;
        std::function<void()> fn;
    };
    static int fireTimer(void* data);
    // Drops the timer from the table and hands it back (nothing when unknown or spent).
    std::optional<Pending> take(TimerId id);
    // Takes the earliest timer that is due by now and before timer `id`, if there is one.
    std::optional<Pending> takeDueBefore(TimerId id);

    const std::thread::id mainThread_;
    GThreadPool* pool_ = nullptr;
    std::mutex mutex_;
    std::map<TimerId, Pending> timers_;
    TimerId nextId_ = 1;
};

}  // namespace tarnwick::platform::gtk
