#pragma once
// Short HTTP probes of the server's loopback port. Each is one or two GETs with a time
// limit; every failure folds into false or nothing, and none of them logs.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/task.h"

namespace tarnwick {

// Whether something on the port answers the health path, or failing that the version path,
// with status 200.
Task<bool> alive();

// The "version" string of the health answer, whatever its status.
Task<std::optional<std::string>> runningVersion();

// Whether the listener answers the health path with 200 and the instance proof of `token`,
// and the kernel says every listener on the port belongs to this user.
Task<bool> isOurs(std::string token);

// Polls alive() every 250 ms until it equals `want` (true), `orStop` answers true (false)
// or `seconds` have passed; then one last probe decides. A budget of zero or less still
// probes once.
Task<bool> waitUntil(bool want, double seconds, std::function<bool()> orStop = {});

// The string under `key` when `body` is one JSON object (strict: nothing before or after
// it, valid UTF-8); nothing otherwise. How the health answer's "version" and "instance" are
// read.
std::optional<std::string> stringMember(const std::string& body, const char* key);

// What a server that knows `token` reports as "instance": the first 32 hexadecimal digits
// of SHA-256 over the shared prefix and the token. Empty only if hashing fails.
std::string instanceProof(std::string_view token);

}  // namespace tarnwick
