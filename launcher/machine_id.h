#pragma once
// A stable identifier of the computer for the packaged tool and server: a SHA-256 digest
// of the hardware identifier (or the host name) behind a fixed prefix, so the raw hardware
// value never leaves the shell.

#include <optional>
#include <string>
#include <string_view>

#include "launcher/environment.h"

namespace tarnwick {

// Part of every machine's identifier; changing it changes them all.
inline constexpr std::string_view machineIdPrefix = "tarnwick-machine:";
static_assert(machineIdPrefix.size() == 17);

// 64 lower-case hexadecimal characters. Never fails: reuses a valid TARNWICK_MACHINE_ID,
// else digests the platform's hardware identifier, else the host name.
std::string machineId();

// A valid TARNWICK_MACHINE_ID (64 hexadecimal digits once surrounding white space is
// trimmed), in lower case.
std::optional<std::string> reusableMachineId(const EnvironmentMap& env);

// The identifier for a given source value, used as obtained.
std::string machineIdFromSource(std::string_view source);

// The IOPlatformUUID value in the output of `ioreg -rd1 -c IOPlatformExpertDevice`, as
// printed; nothing when the output is not UTF-8 or carries no such value.
std::optional<std::string> platformUuidFromIoreg(std::string_view output);

}  // namespace tarnwick
