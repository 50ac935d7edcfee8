// The token file the server writes, read back the way the start sequence reads it, and the
// addresses the token is handed over in. The input is split into the file's bytes and a
// path of the kind the menu-bar monitor passes.
//
// Properties beyond "no crash":
// - bytes that are not UTF-8 give the empty token; otherwise the token is valid UTF-8, a
//   part of the file, and has no white space at either end;
// - a server page address, when one is made, is the page base, "#token=" and the token
//   unchanged: the token is the whole fragment and nothing of it leaks before the "#";
// - a path address has exactly one "#", and ends in the same fragment.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "launcher/environment.h"
#include "server/start_sequence.h"
#include "server/utf8.h"

using namespace tarnwick;

namespace {

bool isUnicodeSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

char32_t lastCodePoint(std::string_view s) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return decodeUtf8At(s, start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tarnwick::fuzz::ScratchFolder scratch;
    static const std::string file = scratch.path() + "/token";

    FuzzedDataProvider in(data, size);
    const std::string path = in.ConsumeRandomLengthString(128);
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    FUZZ_CHECK(tarnwick::fuzz::writeFile(file, bytes));

    const std::string token = readToken(file);
    if (!isValidUtf8(bytes)) {
        FUZZ_CHECK(token.empty());
        return 0;
    }
    FUZZ_CHECK(isValidUtf8(token));
    FUZZ_CHECK(bytes.find(token) != std::string::npos);
    if (!token.empty()) {
        std::size_t first = 0;
        FUZZ_CHECK(!isUnicodeSpace(decodeUtf8At(token, first)));
        FUZZ_CHECK(!isUnicodeSpace(lastCodePoint(token)));
    }

    const auto page = serverPageUrl(4747, token);
    if (page) {
        FUZZ_CHECK(*page == "http://127.0.0.1:4747/#token=" + token);
        FUZZ_CHECK(token.find('#') == std::string::npos);
    } else {
        FUZZ_CHECK(token.empty() || !isFragmentSafe(token));
    }

    const auto withPath = serverPathUrl(4747, path, token);
    FUZZ_CHECK(withPath.has_value() == page.has_value());
    if (withPath) {
        FUZZ_CHECK(withPath->starts_with("http://127.0.0.1:4747/"));
        FUZZ_CHECK(withPath->find('#') == withPath->rfind('#'));
        FUZZ_CHECK(withPath->ends_with("#token=" + token));
        for (const char c : *withPath) FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f);
    }
    return 0;
}
