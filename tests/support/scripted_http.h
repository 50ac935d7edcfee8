#pragma once
// An HTTP client that answers from a script instead of the network and records every
// request, for tests of code that probes or polls the server.
//
//   tarnwick::test::ScriptedHttp http;      // installs itself as platform::http()
//   http.answer("http://127.0.0.1:4747/api/health", ScriptedHttp::status(200, R"({"version":"1"})"));
//   http.answer(url, ScriptedHttp::status(200, "{}"), std::chrono::milliseconds(300));  // with latency
//   http.setHandler([&](const platform::HttpRequest& r) -> std::optional<ScriptedHttp::Reply> {
//       if (serverUp) return ScriptedHttp::status(200, "{}");
//       return std::nullopt;                 // fall through to the table
//   });
//   EXPECT_EQ(http.count("http://127.0.0.1:4747/api/health"), 2);
//
// The handler is asked first; when it gives nothing, the table answers; a URL found in
// neither is refused (TransportFailure). Answers always arrive later through the installed
// loop (posted, or scheduled after the reply's latency), never inside get(). A latency that
// reaches the request's time limit turns into TimedOut at the limit, as a real client would.
// forget() drops the table, the handler and the record. The destructor puts back the client
// installed before.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"

namespace tarnwick::test {

class ScriptedHttp : public platform::Http {
public:
    struct Reply {
        platform::HttpResponse response;
        std::chrono::milliseconds latency{0};

        Reply(platform::HttpResponse r, std::chrono::milliseconds l = std::chrono::milliseconds(0))
            : response(std::move(r)), latency(l) {}
    };
    using Handler = std::function<std::optional<Reply>(const platform::HttpRequest&)>;

    ScriptedHttp();
    ~ScriptedHttp() override;
    ScriptedHttp(const ScriptedHttp&) = delete;
    ScriptedHttp& operator=(const ScriptedHttp&) = delete;

    void get(platform::HttpRequest request, std::function<void(platform::HttpResponse)> done) override;

    void answer(const std::string& url, platform::HttpResponse response,
                std::chrono::milliseconds latency = std::chrono::milliseconds(0));
    void setHandler(Handler handler);
    void forget();

    std::vector<platform::HttpRequest> requests() const;
    int count(std::string_view url) const;
    int total() const;
    // Whether the last request for `url` was refused (or failed before an answer); false
    // before any.
    bool refusedLast(const std::string& url) const {
        std::lock_guard lock(mutex_);
        const auto it = refusedLast_.find(url);
        return it != refusedLast_.end() && it->second;
    }

    // Ready-made answers.
    static platform::HttpResponse status(int code, std::string body = {});
    static platform::HttpResponse refused();
    static platform::HttpResponse timedOut();
    static platform::HttpResponse notHttp();

private:
    platform::Http* previous_ = nullptr;
    mutable std::mutex mutex_;
    std::map<std::string, Reply> table_;
    Handler handler_;
    std::vector<platform::HttpRequest> seen_;
    std::map<std::string, bool> refusedLast_;
};

}  // namespace tarnwick::test
