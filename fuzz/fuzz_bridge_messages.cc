// The page bridge's messages through the App on the fake platform: a launched App showing
// the server page, then up to eight messages the fuzzer makes, posted one after another
// without waiting or each after the last was answered. Each message has a sender chosen
// from a few kinds (the own origin under either loopback name, another port, https,
// about:blank, none) and a body: the fuzzer's text as it stands when it is JSON, as a JSON
// string when it is not, or an object with one of the commands and the fuzzer's argument.
// Panels are answered with a folder or cancelled, as the input says.
//
// Properties beyond "no crash":
// - every message gets exactly one reply, even after a long quiet time afterwards;
// - each reply is a JSON value, nothing, or an error text, never a value and an error;
// - a sender that is not the own origin always gets "not allowed";
// - a message that is refused opens no panel, and no more panels are shown than messages
//   that asked for one were accepted.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app.h"
#include "desktop/page_bridge.h"
#include "fuzz/fuzz_support.h"
#include "launcher/environment.h"
#include "platform/host.h"
#include "server/probes.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_loop.h"
#include "tests/support/fake_processes.h"
#include "tests/support/fake_ui.h"
#include "tests/support/fake_workspace.h"
#include "tests/support/scripted_http.h"
#include "tests/support/temp_dir.h"

using namespace tarnwick;
using namespace tarnwick::test;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t port = 4747;
constexpr const char* token = "c0ffee00c0ffee00c0ffee00c0ffee00";
constexpr const char* version = "1.4.2";

class QuietHost : public PortHost {
public:
    std::optional<std::string> executablePath() const override { return "/opt/Tarnwick.app/Contents/MacOS/Tarnwick"; }
    std::optional<std::string> resourcesPath() const override { return std::nullopt; }
    platform::BundleInfo bundleInfo() const override { return {}; }
    std::string userHome(const EnvironmentMap&) const override { return "/home/test"; }
    std::string defaultDataDir(const EnvironmentMap&, const std::string&) const override { return {}; }
    std::string defaultLogDir(const EnvironmentMap&, const std::string&) const override { return {}; }
    std::optional<std::string> hardwareId() const override { return "FUZZ-HARDWARE-ID"; }
    std::string hostName() const override { return "fuzz-host"; }
    void systemLog(std::string_view) const override {}
};

struct Sender {
    std::optional<std::string> url;
    bool own;
};
const Sender senders[] = {
    {"http://localhost:4747/board", false}, {"http://127.0.0.1:4747/", true}, {"http://localhost:4748/", false},
    {"https://localhost:4747/", false},     {"about:blank", false},          {std::nullopt, false},
};
const char* const commands[] = {"background", "setBackground", "chooseFolder", "reveal",
                                "openLoginItems", "restore", "nope"};

// The App, launched until its server page is shown; the server is up while a child of ours
// runs, or the service is switched on.
struct Desktop {
    TempDir dir;
    FakeLoop loop{FakeLoop::BackgroundMode::Inline};
    ScriptedHttp http;
    FakeProcesses procs;
    FakeUi ui;
    FakeWorkspace workspace;
    QuietHost host;
    std::shared_ptr<App> app;
    bool serviceServing = false;

    Desktop() {
        platform::installHost(&host);
        dir.write("resources/app/VERSION", std::string(version) + "\n");
        dir.write("home/token", token);
        Environment e;
        e.userHome = dir / "user";
        e.resources = dir / "resources";
        e.appVersion = version;
        e.port = port;
        e.logDir = dir / "logs";
        e.cli = dir / "resources/bin/tarnwick";
        e.home = dir / "home";
        e.executablePath = "/opt/Tarnwick.app/Contents/MacOS/Tarnwick";
        e.bundleIdentifier = "org.tarnwick.Tarnwick";
        setRecord(std::move(e));

        // The kernel shows our server's listener exactly while one serves.
        host.open = [this] { return serving(); };
        http.setHandler([this](const platform::HttpRequest& r) -> std::optional<ScriptedHttp::Reply> {
            if (r.url != "http://127.0.0.1:4747/api/health") return std::nullopt;
            if (!serving()) return ScriptedHttp::Reply(ScriptedHttp::refused(), 0ms);
            Json body = {{"instance", instanceProof(token)}, {"version", version}};
            return ScriptedHttp::Reply(ScriptedHttp::status(200, body.dump()), 0ms);
        });
        procs.onLaunch = [this](const std::shared_ptr<FakeProcess>& p) {
            const auto& args = p->options().arguments;
            if (!args.empty() && args[0] == "restore") {
                loop.post([p] { p->exit(0); });
            } else {
                dir.write("home/token", token);
            }
        };

        app = App::create();
        ui.run(*app, record().bundleIdentifier);
        loop.runUntil([&] { return ui.web && !ui.web->urls().empty(); });
        loop.runUntil([&] { return !app->serverBusy(); });
        ui.service->onRegister = [this] {
            if (ui.service->currentStatus == platform::ServiceStatus::Enabled) serviceServing = true;
        };
        ui.service->onUnregister = [this] {
            ui.service->currentStatus = platform::ServiceStatus::NotRegistered;
            serviceServing = false;
        };
    }

    ~Desktop() {
        for (const auto& p : procs.processes()) p->exit(0);
        if (app->serverBusy()) loop.runUntil([&] { return !app->serverBusy(); });
        app.reset();
        platform::installHost(nullptr);
    }

    bool serving() const {
        if (serviceServing) return true;
        for (const auto& p : procs.processes()) {
            const auto& args = p->options().arguments;
            if (p->running() && !args.empty() && args[0] == "serve") return true;
        }
        return false;
    }

    // Runs the virtual clock until `done`, for at most ten minutes of it.
    template <typename Done>
    void runUntil(Done done) {
        for (int i = 0; i < 600 && !done(); ++i) loop.runFor(1s);
    }
};

std::string bodyFrom(FuzzedDataProvider& in) {
    const auto shape = in.ConsumeIntegral<std::uint8_t>();
    std::string text = in.ConsumeRandomLengthString(4096);
    if (shape % 3 == 2) {
        Json arg = Json::accept(text) ? Json::parse(text, nullptr, false) : Json(text);
        Json body = {{"cmd", commands[(shape / 3) % std::size(commands)]}};
        if (shape & 0x80) body["arg"] = std::move(arg);
        return body.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    if (Json::accept(text)) return text;
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool asksForPanel(const platform::ScriptMessage& message) {
    const auto call = acceptMessage(message);
    return call && (call->cmd == "chooseFolder" || call->cmd == "restore");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const bool oneAtATime = in.ConsumeBool();
    const auto answers = in.ConsumeIntegral<std::uint8_t>();

    Desktop d;
    std::size_t panelsAnswered = 0;
    d.workspace.autoAnswer = [&](const platform::OpenPanel&) -> std::optional<std::vector<std::string>> {
        const bool choose = (answers >> (panelsAnswered++ % 8)) & 1;
        if (!choose) return std::nullopt;
        return std::vector<std::string>{d.dir / "chosen/"};
    };

    struct Sent {
        bool own;
        std::vector<platform::ScriptReply> replies;
    };
    std::vector<std::unique_ptr<Sent>> sent;
    std::size_t panelsAsked = 0;
    for (int n = 0; n < 8 && in.remaining_bytes() > 0; ++n) {
        const Sender& sender = senders[in.ConsumeIntegralInRange<std::size_t>(0, std::size(senders) - 1)];
        platform::ScriptMessage message{bodyFrom(in), sender.url};
        const bool accepted = acceptMessage(message).has_value();
        FUZZ_CHECK(!accepted || sender.own);
        if (asksForPanel(message)) ++panelsAsked;

        auto& s = *sent.emplace_back(std::make_unique<Sent>(Sent{sender.own, {}}));
        const auto panelsBefore = d.workspace.panels.size();
        d.ui.web->post(std::move(message), [&s](platform::ScriptReply r) { s.replies.push_back(std::move(r)); });
        if (!accepted) {
            FUZZ_CHECK(s.replies.size() == 1);
            FUZZ_CHECK(!s.replies[0].valueJson && s.replies[0].error == std::string(notAllowedError));
        }
        if (oneAtATime) {
            d.runUntil([&] { return !s.replies.empty(); });
            if (!accepted) FUZZ_CHECK(d.workspace.panels.size() == panelsBefore);
        }
    }
    d.runUntil([&] {
        for (const auto& s : sent) {
            if (s->replies.empty()) return false;
        }
        return true;
    });
    // Anything answered twice would have been by now.
    d.loop.runFor(10s);

    for (const auto& s : sent) {
        FUZZ_CHECK(s->replies.size() == 1);
        const auto& r = s->replies.front();
        FUZZ_CHECK(!(r.valueJson && r.error));
        if (r.valueJson) FUZZ_CHECK(Json::accept(*r.valueJson));
        if (!s->own) FUZZ_CHECK(r.error == std::string(notAllowedError));
    }
    FUZZ_CHECK(d.workspace.panels.size() <= panelsAsked);
    return 0;
}
