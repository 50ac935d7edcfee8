#include "server/probes.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "launcher/environment.h"
#include "launcher/sha256.h"
#include "platform/http.h"
#include "platform/loop.h"
#include "server/contract.h"
#include "server/listener_owner.h"

namespace tarnwick {

namespace {

using namespace std::chrono_literals;
using platform::HttpRequest;
using platform::HttpResponse;

constexpr std::chrono::milliseconds livenessLimit = 1s;
constexpr std::chrono::milliseconds identityLimit = 2s;
constexpr std::chrono::milliseconds pollInterval = 250ms;
// A longer wait than anyone means; keeps the deadline arithmetic finite.
constexpr double longestBudgetSeconds = 1e7;

HttpRequest probe(std::string_view path, std::chrono::milliseconds limit) {
    HttpRequest request;
    request.url = std::string(contract::probeBase) + std::to_string(record().port) + std::string(path);
    request.timeout = limit;
    return request;
}

// Strict: the whole body is one JSON object or array. Scalars at the top level count as
// unparsable, as do trailing bytes and invalid UTF-8.
std::optional<nlohmann::json> parseBody(const std::string& body) {
    auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !(json.is_object() || json.is_array())) return std::nullopt;
    return json;
}

bool isOk(const HttpResponse& r) { return r.isResponse() && r.status == 200; }

}  // namespace

std::optional<std::string> stringMember(const std::string& body, const char* key) {
    auto json = parseBody(body);
    if (!json || !json->is_object()) return std::nullopt;
    auto it = json->find(key);
    if (it == json->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string instanceProof(std::string_view token) {
    std::string input(contract::instanceProofPrefix);
    input.append(token);
    auto digest = sha256Hex(input);
    return digest.size() == 64 ? digest.substr(0, 32) : std::string();
}

Task<bool> alive() {
    auto health = co_await platform::fetch(probe(contract::healthPath, livenessLimit));
    // Refused, reset or out of time: nobody usable is there, and asking again would only
    // wait a second time.
    if (health.outcome == HttpResponse::Outcome::TransportFailure ||
        health.outcome == HttpResponse::Outcome::TimedOut) {
        co_return false;
    }
    if (isOk(health)) co_return true;
    auto version = co_await platform::fetch(probe(contract::versionPath, livenessLimit));
    co_return isOk(version);
}

Task<std::optional<std::string>> runningVersion() {
    auto health = co_await platform::fetch(probe(contract::healthPath, identityLimit));
    if (!health.isResponse()) co_return std::nullopt;
    co_return stringMember(health.body, "version");
}

Task<bool> isOurs(std::string token) {
    auto health = co_await platform::fetch(probe(contract::healthPath, identityLimit));
    if (!isOk(health)) co_return false;
    auto reported = stringMember(health.body, "instance");
    if (!reported) co_return false;
    auto expected = instanceProof(token);
    if (expected.empty() || *reported != expected) co_return false;
    // Anyone on the machine can read the proof while our server runs and answer with it
    // once the port is free again: only a listener of this user's counts.
    co_return checkListener(record().port).ours();
}

Task<bool> waitUntil(bool want, double seconds, std::function<bool()> orStop) {
    double budget = seconds > 0 ? std::min(seconds, longestBudgetSeconds) : 0.0;  // NaN -> 0
    auto deadline = platform::loop().now() +
                    std::chrono::duration_cast<platform::Clock::duration>(std::chrono::duration<double>(budget));
    while (platform::loop().now() < deadline) {
        if (co_await alive() == want) co_return true;
        if (orStop && orStop()) co_return false;
        co_await sleepFor(pollInterval);
    }
    co_return (co_await alive()) == want;
}

}  // namespace tarnwick
