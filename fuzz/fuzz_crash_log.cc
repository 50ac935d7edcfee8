// Crash records written with the fuzzer's bytes as the server log and as the program's
// version, read back as JSON.
//
// Properties beyond "no crash":
// - the excerpt holds at most 200 lines, is the end of the log, and is the whole log when
//   the log has fewer lines;
// - a record is written exactly when the version is UTF-8, it is one valid JSON object,
//   and it carries the kind, the version, the exit status and the excerpt of the log (of
//   the empty text when the log is not UTF-8) unchanged.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "launcher/environment.h"
#include "server/crash_records.h"
#include "server/utf8.h"

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tarnwick::fuzz::ScratchFolder scratch;
    FuzzedDataProvider in(data, size);
    const std::string version = in.ConsumeRandomLengthString(32);
    const auto exit = in.ConsumeIntegral<std::int32_t>();
    const bool withExit = in.ConsumeBool();
    const std::string log = in.ConsumeRemainingBytesAsString();

    const auto excerpt = logExcerpt(log);
    FUZZ_CHECK(!excerpt.empty() && excerpt.size() <= 200);
    const std::string tail = joined(excerpt);
    FUZZ_CHECK(log.ends_with(tail));
    const auto lines = static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) + 1;
    if (lines <= 200) FUZZ_CHECK(tail == log);
    else FUZZ_CHECK(excerpt.size() == 200 && log[log.size() - tail.size() - 1] == '\n');

    Environment e;
    e.home = scratch.path() + "/home";
    e.logDir = scratch.path() + "/logs";
    e.appVersion = version;
    setRecord(e);
    std::error_code ec;
    fs::remove_all(crashDirectory(), ec);
    fs::create_directories(e.logDir, ec);
    FUZZ_CHECK(tarnwick::fuzz::writeFile(serverLog(), log));

    const auto at = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::hours{5} +
                    std::chrono::minutes{6} + std::chrono::seconds{7};
    recordCrash("server", at, withExit ? std::optional<std::int32_t>(exit) : std::nullopt);

    const std::string file = crashDirectory() + "/2025-03-04T05-06-07Z-server.json";
    const auto bytes = tarnwick::fuzz::readBytes(file);
    if (!isValidUtf8(version)) {
        FUZZ_CHECK(!bytes.has_value());
        return 0;
    }
    FUZZ_CHECK(bytes.has_value());
    const auto record = nlohmann::json::parse(*bytes, nullptr, false);
    FUZZ_CHECK(record.is_object());
    FUZZ_CHECK(record.value("at", "") == "2025-03-04T05:06:07Z");
    FUZZ_CHECK(record.value("kind", "") == "server");
    FUZZ_CHECK(record.value("version", std::string()) == version);
    FUZZ_CHECK(record.contains("exit") == withExit);
    if (withExit) FUZZ_CHECK(record["exit"].is_number_integer() && record["exit"].get<std::int64_t>() == exit);
    const auto expected = logExcerpt(isValidUtf8(log) ? std::string_view(log) : std::string_view());
    FUZZ_CHECK(record.contains("log") && record["log"] == nlohmann::json(expected));
    return 0;
}
