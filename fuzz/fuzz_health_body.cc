// The health answer's body as the probes read it: any bytes, or a JSON object the fuzzer
// fills, as the "version" and "instance" a listener reports. Chosen by the first byte.
//
// Properties beyond "no crash" (deep nesting included):
// - a value is read only from a body that is one JSON object holding that key as a string,
//   and it is that string;
// - an object written with a string of the fuzzer's choosing reads back exactly;
// - the instance proof matches only the proof of the same token: 32 lower-case hex digits.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "server/probes.h"
#include "server/utf8.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) {
        const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
        for (const char* key : {"version", "instance"}) {
            const auto value = stringMember(body, key);
            if (!value) continue;
            const auto json = nlohmann::json::parse(body, nullptr, false);
            FUZZ_CHECK(json.is_object() && json.contains(key) && json[key].is_string());
            FUZZ_CHECK(json[key].get<std::string>() == *value);
            FUZZ_CHECK(isValidUtf8(*value));
        }
        return 0;
    }

    FuzzedDataProvider in(data + 1, size - 1);
    const std::string version = in.ConsumeRandomLengthString(128);
    const std::string token = in.ConsumeRandomLengthString(64);
    const std::string other = in.ConsumeRemainingBytesAsString();
    if (!isValidUtf8(version)) return 0;
    const std::string proof = instanceProof(token);
    FUZZ_CHECK(proof.size() == 32 && proof.find_first_not_of("0123456789abcdef") == std::string::npos);
    FUZZ_CHECK((instanceProof(other) == proof) == (other == token));

    const nlohmann::json object = {{"status", "ok"}, {"version", version}, {"instance", proof}};
    const std::string body = object.dump();
    FUZZ_CHECK(stringMember(body, "version") == version);
    FUZZ_CHECK(stringMember(body, "instance") == proof);
    FUZZ_CHECK(!stringMember(body, "status2").has_value());
    // The same object inside an array, or followed by anything, is not a health answer.
    FUZZ_CHECK(!stringMember("[" + body + "]", "version").has_value());
    FUZZ_CHECK(!stringMember(body + "x", "version").has_value());
    return 0;
}
