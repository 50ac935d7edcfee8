// The status pages with the fuzzer's bytes as the reason of a damaged bundle, the log path
// and the server log.
//
// Properties beyond "no crash":
// - the markup stays intact: every page has exactly the tags of the same page made with
//   plain text, so nothing from outside can open or close an element;
// - escaping is undone by reading the three entities back, and leaves no "<" or ">";
//   escaping again changes nothing exactly when the text held none of "&", "<" and ">"
//   (an entity already in the text is escaped again, so it shows as typed);
// - the log tail is the end of the log, starts on a character boundary, holds all of a log
//   no longer than the limit, and taking the tail of the tail changes nothing.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "server/status_pages.h"
#include "server/utf8.h"

using namespace tarnwick;

namespace {

std::vector<std::string> tags(std::string_view page) {
    std::vector<std::string> out;
    for (std::size_t at = page.find('<'); at != std::string_view::npos; at = page.find('<', at + 1)) {
        const auto end = page.find('>', at);
        if (end == std::string_view::npos) {
            out.emplace_back(page.substr(at));
            break;
        }
        out.emplace_back(page.substr(at, end - at + 1));
    }
    return out;
}

std::string unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i, 5) == "&amp;") {
            out += '&';
            i += 5;
        } else if (text.substr(i, 4) == "&lt;") {
            out += '<';
            i += 4;
        } else if (text.substr(i, 4) == "&gt;") {
            out += '>';
            i += 4;
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string reason = in.ConsumeRandomLengthString(256);
    const std::string logPath = in.ConsumeRandomLengthString(128);
    const auto limit = in.ConsumeIntegralInRange<std::size_t>(0, 64);
    const std::string log = in.ConsumeRemainingBytesAsString();

    for (const std::string* text : {&reason, &logPath, &log}) {
        const std::string e = esc(*text);
        FUZZ_CHECK(e.find('<') == std::string::npos && e.find('>') == std::string::npos);
        FUZZ_CHECK(unescaped(e) == *text);
        const bool plain = text->find_first_of("&<>") == std::string::npos;
        FUZZ_CHECK((esc(e) == e) == plain);
    }

    FUZZ_CHECK(tags(statusPage(damagedBundleBody(reason))) == tags(statusPage(damagedBundleBody("x"))));

    const std::string tail = isValidUtf8(log) ? std::string(lastCharacters(log, logTailCharacters)) : "(no log)";
    // The reason doubles as a launch error's text, which the page shows as well.
    FUZZ_CHECK(tags(statusPage(notStartedBody(4747, logPath, tail, startFailureCause(reason, {}), reason))) ==
               tags(statusPage(notStartedBody(4747, "x", "x", "x", "x"))));

    if (isValidUtf8(log)) {
        const std::string_view part = lastCharacters(log, limit);
        FUZZ_CHECK(std::string_view(log).ends_with(part));
        FUZZ_CHECK(isValidUtf8(part));
        FUZZ_CHECK(lastCharacters(part, limit) == part);
        if (part.size() < log.size()) {
            const auto grown = lastCharacters(log, limit + 1);
            FUZZ_CHECK(grown.size() > part.size());
        }
    }
    return 0;
}
