// The API client on the real backend: libsoup and GLib's loop against a loopback listener
// that misbehaves in the ways a server can. Every failure gives no value and leaves the
// process standing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/environment.h"
#include "menubar/menu_bar.h"
#include "tests/server/real_backend.h"
#include "tests/support/canned_listener.h"
#include "tests/support/fake_ui.h"

namespace tarnwick::test {
namespace {

TEST(ApiClientOnTheRealBackend, EveryKindOfBadAnswerGivesNoValue) {
    RealBackend backend;
    FakeUi ui;  // no tray: the monitor polls nothing by itself
    CannedListener server;
    const Environment before = record();
    // The client takes its port from the process-wide record, so the copy changes just the port
    // and the earlier record is put back at the end for the tests that follow.
    Environment e = before;
    e.port = server.port();
    setRecord(e);

    // Balanced and well formed at 200,000 bytes, so what rules it out is its depth.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Four bytes of brackets and quotes take this valid document just past maxJsonBody.
    const std::string huge = "[\"" + std::string(maxJsonBody, 'a') + "\"]";
    server.route("/api/ok", CannedListener::http(200, R"({"sessions":[]})"));
    server.route("/api/deep", CannedListener::http(200, deep));
    server.route("/api/huge", CannedListener::http(200, huge));
    server.route("/api/refused", CannedListener::http(401, R"({"error":"unauthorized"})"));
    server.route("/api/html", CannedListener::http(200, "<html>", "text/html"));
    // The header promises 500 bytes, but only the 13 of the opening fragment are sent.
    server.route("/api/cut", {CannedListener::Behaviour::Answer,
                              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n"
                              "Connection: close\r\n\r\n{\"sessions\":["});
    server.route("/api/hangup", {CannedListener::Behaviour::CloseUnread, ""});
    server.route("/api/garbage", {CannedListener::Behaviour::Answer, "SSH-2.0-OpenSSH\r\n"});

    auto bar = makeMenuBar("c0ffee", [](const std::string&, const platform::Activation&) {});
    struct Case {
        const char* path;
        bool value;
    };
    const std::vector<Case> cases = {
        {"/ok", true},       {"/deep", false},   {"/huge", false},   {"/refused", false},
        {"/html", false},    {"/cut", false},    {"/hangup", false}, {"/garbage", false},
    };
    for (const auto& c : cases) {
        // get() puts /api before the path, so "/ok" meets the route "/api/ok". The one good answer
        // comes first, and the bad ones then run on the same bar.
        EXPECT_EQ(runToCompletion(bar->get(c.path)).has_value(), c.value) << c.path;
    }
    // Exactly one request: a good answer must not be fetched twice.
    EXPECT_EQ(server.requests("/api/ok"), 1);
    bool sawBearer = false;
    for (const auto& raw : server.rawRequests()) {
        if (raw.find("Authorization: Bearer c0ffee\r\n") != std::string::npos) sawBearer = true;
    }
    EXPECT_TRUE(sawBearer);

    // Nothing listening at all.
    e.port = CannedListener::freePort();
    // The same bar must pick up the new port on its next call, without being rebuilt.
    setRecord(e);
    EXPECT_FALSE(runToCompletion(bar->get("/sessions")).has_value());

    // The bar goes before the record is restored, so it never sees the old port again.
    bar.reset();
    setRecord(before);
}

}  // namespace
}  // namespace tarnwick::test
