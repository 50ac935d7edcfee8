#include "platform/gtk/glib_loop.h"

#include <glib.h>

#include <memory>

namespace tarnwick::platform::gtk {

namespace {

using Work = std::function<void()>;

gboolean runPosted(gpointer data) {
    (*static_cast<Work*>(data))();
    return G_SOURCE_REMOVE;
}

// The destroy notify frees the function even when the source never runs, for example
// when the context goes away first.
void deleteWork(gpointer data) { delete static_cast<Work*>(data); }

void runPooled(gpointer data, gpointer) {
    std::unique_ptr<Work> work(static_cast<Work*>(data));
    (*work)();
}

}  // namespace

// What a timer's source carries; the work itself waits in the table, so that another
// timer's dispatch can run it first.
struct GlibLoop::Timer {
    GlibLoop* loop;
    TimerId id;
};

GlibLoop::GlibLoop() : mainThread_(std::this_thread::get_id()) {
    // Unlimited and shared with GLib's other pools: the stop loop may block a thread for
    // twenty seconds, and a queued job must never wait behind it.
    pool_ = g_thread_pool_new(runPooled, nullptr, -1, FALSE, nullptr);
}

GlibLoop::~GlibLoop() {
    std::lock_guard lock(mutex_);
    for (auto& [id, pending] : timers_) {
        g_source_destroy(pending.source);
        g_source_unref(pending.source);
    }
    timers_.clear();
    // The pool is left to the process: a job still running must not be waited for here.
}

void GlibLoop::post(std::function<void()> fn) {
    // One idle source per call, attached from whatever thread: g_source_attach wakes the
    // context. Same-priority sources run in the order they were attached.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runPosted, new Work(std::move(fn)), deleteWork);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

int GlibLoop::fireTimer(void* data) {
    // Copied out: a callback that cancels this timer frees `data`.
    GlibLoop* loop = static_cast<Timer*>(data)->loop;
    const TimerId id = static_cast<Timer*>(data)->id;
    // GLib runs the sources that are ready in one turn in the order they were attached, so
    // after a stall of the main thread a timer due later could run before one due earlier.
    // The earlier ones that are due run first, in the order they came due.
    while (auto earlier = loop->takeDueBefore(id)) {
        g_source_destroy(earlier->source);
        g_source_unref(earlier->source);
        earlier->fn();
    }
    // Taken before it runs: the callback may schedule or cancel timers, its own id included.
    if (auto own = loop->take(id)) {
        g_source_unref(own->source);
        own->fn();
    }
    return G_SOURCE_REMOVE;
}

std::optional<GlibLoop::Pending> GlibLoop::take(TimerId id) {
    std::lock_guard lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return std::nullopt;
    Pending pending = std::move(it->second);
    timers_.erase(it);
    return pending;
}

std::optional<GlibLoop::Pending> GlibLoop::takeDueBefore(TimerId id) {
    std::lock_guard lock(mutex_);
    auto own = timers_.find(id);
    if (own == timers_.end()) return std::nullopt;
    const auto now = Clock::now();
    // Ids grow with each schedule, so among timers due at the same moment the older goes first.
    auto before = [](const auto& a, const auto& b) {
        return a.second.due < b.second.due || (a.second.due == b.second.due && a.first < b.first);
    };
    auto best = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it == own || it->second.due > now || !before(*it, *own)) continue;
        if (best == timers_.end() || before(*it, *best)) best = it;
    }
    if (best == timers_.end()) return std::nullopt;
    Pending pending = std::move(best->second);
    timers_.erase(best);
    return pending;
}

TimerId GlibLoop::schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto ms = delay.count() > 0 ? delay.count() : 0;
    if (ms > G_MAXUINT) ms = G_MAXUINT;
    const auto due = Clock::now() + std::chrono::milliseconds(ms);
    GSource* source = g_timeout_source_new(static_cast<guint>(ms));
    TimerId id;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        timers_.emplace(id, Pending{source, due, std::move(fn)});
    }
    g_source_set_callback(source, fireTimer, new Timer{this, id},
                          [](gpointer data) { delete static_cast<Timer*>(data); });
    g_source_attach(source, nullptr);
    return id;
}

void GlibLoop::cancel(TimerId id) {
    auto pending = take(id);
    if (!pending) return;
    g_source_destroy(pending->source);
    g_source_unref(pending->source);
}

void GlibLoop::runInBackground(std::function<void()> fn) {
    auto* work = new Work(std::move(fn));
    if (pool_ && g_thread_pool_push(pool_, work, nullptr)) return;
    // Without a pool (it could not be made, or the push failed) a thread of its own will do.
    std::thread([work] { runPooled(work, nullptr); }).detach();
}

Clock::time_point GlibLoop::now() const { return Clock::now(); }

std::chrono::system_clock::time_point GlibLoop::wallNow() const {
    return std::chrono::system_clock::now();
}

void GlibLoop::runUntil(const std::function<bool()>& done) {
    while (!done()) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace tarnwick::platform::gtk
