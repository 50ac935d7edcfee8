// The sessions answer as the poller reads it, straight from the body: the fuzzer's bytes as
// a body of `/api/sessions`.
//
// Property beyond "no crash": the reader gives exactly what building the API client's whole
// tree and picking the waiting sessions' fields from it gives, nothing for nothing, the same
// sessions with the same fields otherwise. So the two readers accept the same texts (nesting
// limit, byte order mark, numbers, escapes, UTF-8) and agree on a repeated key.

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "menubar/sessions_reader.h"
#include "tests/support/sessions_from_tree.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const auto read = readSessions(body);
    const auto tree = test::sessionsFromTree(body);
    FUZZ_CHECK(read.has_value() == tree.has_value());
    if (read) FUZZ_CHECK(*read == *tree);
    return 0;
}
