#pragma once
// A small coroutine task so that the desktop side's long sequences (probe, wait, start the
// child, wait again) read as the numbered steps they are, without blocking the main thread.
//
// Tasks start lazily: nothing runs until the task is awaited or handed to spawn(). A task
// that finishes without suspending hands its result straight back to the awaiter, which
// carries on in place; one that finishes later resumes its awaiter by symmetric transfer.
// So a loop of awaits never grows the stack, even in builds that do not turn symmetric
// transfer into a tail call (unoptimised and sanitizer builds). Every awaitable here
// resumes its task on the main loop.
//
// GCC 12 destroys some temporaries of a co_await expression twice: a lambda with captures,
// or a braced aggregate, written inside the expression. Give such values a name first:
//     std::function<bool()> ended = [p] { return !p->running(); };
//     bool ok = co_await waitUntil(true, 15, std::move(ended));

#include <atomic>
#include <cassert>
#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/loop.h"

namespace tarnwick {

template <typename T = void>
class [[nodiscard]] Task;

namespace detail {

struct PromiseBase {
    std::coroutine_handle<> continuation = std::noop_coroutine();
    bool detached = false;
    // The awaiter's await_suspend and the task's end race to set this; whoever comes
    // second resumes the awaiter (or, for the awaiter, declines to suspend at all).
    std::atomic<bool> handedOff{false};

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <typename P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
            auto& promise = self.promise();
            // A spawned task has no owner left to free its frame.
            if (promise.detached) {
                self.destroy();
                return std::noop_coroutine();
            }
            // Finished while the awaiter was still starting it: the awaiter carries on.
            if (!promise.handedOff.exchange(true)) return std::noop_coroutine();
            return promise.continuation;
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }

    // Nothing throws across a subsystem boundary; an escaped exception is a bug.
    void unhandled_exception() noexcept { std::terminate(); }
};

template <typename T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <typename U>
    void return_value(U&& v) { value.emplace(std::forward<U>(v)); }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle h) : handle_(h) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    bool await_ready() const noexcept { return !handle_ || handle_.done(); }
    // Runs the task up to its first suspension. Returns false (the awaiter goes on at once)
    // when it has already finished, so synchronous chains unwind instead of nesting.
    bool await_suspend(std::coroutine_handle<> awaiter) noexcept {
        handle_.promise().continuation = awaiter;
        handle_.resume();
        return !handle_.promise().handedOff.exchange(true);
    }
    T await_resume() {
        assert(handle_ && "awaited an empty task");
        if constexpr (!std::is_void_v<T>) return std::move(*handle_.promise().value);
    }

    // For spawn(): gives up ownership of the frame.
    Handle release() noexcept { return std::exchange(handle_, {}); }

private:
    Handle handle_{};
};

namespace detail {
template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>{std::coroutine_handle<Promise<T>>::from_promise(*this)};
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>{std::coroutine_handle<Promise<void>>::from_promise(*this)};
}
}  // namespace detail

// Starts a task that nobody awaits; its frame frees itself when it finishes.
inline void spawn(Task<void> task) {
    auto h = task.release();
    if (!h) return;
    h.promise().detached = true;
    h.resume();
}

// Runs the main loop until `task` has finished and hands back its result. For tests and
// benchmarks that own the loop; never from inside a loop callback.
template <typename T>
T runToCompletion(Task<T> task) {
    bool done = false;
    if constexpr (std::is_void_v<T>) {
        spawn([](Task<T> t, bool& d) -> Task<void> {
            co_await std::move(t);
            d = true;
        }(std::move(task), done));
        platform::loop().runUntil([&] { return done; });
    } else {
        std::optional<T> result;
        spawn([](Task<T> t, std::optional<T>& r, bool& d) -> Task<void> {
            r.emplace(co_await std::move(t));
            d = true;
        }(std::move(task), result, done));
        platform::loop().runUntil([&] { return done; });
        return std::move(*result);
    }
}

// Suspends the calling task for `delay`, then resumes it on the main loop. A zero or
// negative delay still goes through the loop, so other work gets its turn.
struct SleepFor {
    std::chrono::milliseconds delay;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const {
        platform::loop().schedule(delay.count() > 0 ? delay : std::chrono::milliseconds(0),
                                  [h] { h.resume(); });
    }
    void await_resume() const noexcept {}
};

template <typename Rep, typename Period>
SleepFor sleepFor(std::chrono::duration<Rep, Period> d) {
    return SleepFor{std::chrono::ceil<std::chrono::milliseconds>(d)};
}

// Runs `fn` on a background thread and resumes the task on the main loop with its result.
template <typename F>
struct OffMainThread {
    using Result = std::invoke_result_t<F&>;
    using Stored = std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>>;
    F fn;
    Stored result{};

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        platform::loop().runInBackground([this, h] {
            if constexpr (std::is_void_v<Result>) {
                fn();
            } else {
                result.emplace(fn());
            }
            platform::loop().post([h] { h.resume(); });
        });
    }
    Result await_resume() {
        if constexpr (!std::is_void_v<Result>) return std::move(*result);
    }
};

template <typename F>
OffMainThread<std::decay_t<F>> offMainThread(F&& fn) {
    return OffMainThread<std::decay_t<F>>{std::forward<F>(fn)};
}

// Turns a callback-style platform call into an awaitable. `start` receives the completion;
// the completion must be called exactly once, on the main thread. A completion that comes
// before the task has suspended is handled by not suspending at all.
template <typename T>
struct FromCallback {
    std::function<void(std::function<void(T)>)> start;
    std::optional<T> result{};
    std::atomic<bool> oneSideDone{false};

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
        start([this, h](T value) {
            result.emplace(std::move(value));
            // Whoever comes second (the completion or the suspension) resumes the task.
            if (oneSideDone.exchange(true)) h.resume();
        });
        return !oneSideDone.exchange(true);
    }
    T await_resume() { return std::move(*result); }
};

template <typename T>
FromCallback<T> fromCallback(std::function<void(std::function<void(T)>)> start) {
    return FromCallback<T>{std::move(start)};
}

}  // namespace tarnwick
