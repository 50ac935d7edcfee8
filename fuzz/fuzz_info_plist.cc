// The information dictionary read from Contents/Info.plist, in two modes chosen by the
// first byte:
// - raw: any bytes as the file (XML, binary or neither); the reader never crashes, and
//   what it reports is what libplist's own parse of the same bytes holds;
// - round trip: a dictionary with a version, an identifier and the update key of the
//   fuzzer's choosing, written by libplist as XML or binary; the reader gives back exactly
//   those values.

#include <fuzzer/FuzzedDataProvider.h>
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/gtk/host_linux.h"
#include "server/utf8.h"

using tarnwick::platform::BundleInfo;
using tarnwick::platform::bundleInfoFromPlist;

namespace {

using PlistPtr = std::unique_ptr<void, void (*)(plist_t)>;

// Text libplist can carry through both of its formats unchanged: UTF-8 without NUL, and,
// since XML 1.0 has no way to write most control characters, none of those either.
std::string carriedText(FuzzedDataProvider& in) {
    std::string text = in.ConsumeRandomLengthString(64);
    if (!tarnwick::isValidUtf8(text)) return "1.0";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 || c == '\t' || c == '\n') out += c;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool raw = data[0] & 1;
    if (raw) {
        const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
        const BundleInfo info = bundleInfoFromPlist(bytes);
        plist_t root = nullptr;
        if (!bytes.empty()) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
        const PlistPtr owner(root, plist_free);
        if (!root || plist_get_node_type(root) != PLIST_DICT) {
            FUZZ_CHECK(!info.shortVersion && !info.identifier && !info.hasUpdateKey);
            return 0;
        }
        const plist_t version = plist_dict_get_item(root, "CFBundleShortVersionString");
        FUZZ_CHECK(info.shortVersion.has_value() == (version && plist_get_node_type(version) == PLIST_STRING));
        FUZZ_CHECK(info.hasUpdateKey == (plist_dict_get_item(root, "TarnwickUpdatePublicKey") != nullptr));
        return 0;
    }

    FuzzedDataProvider in(data + 1, size - 1);
    const bool binary = in.ConsumeBool();
    const bool withVersion = in.ConsumeBool();
    const bool withIdentifier = in.ConsumeBool();
    const bool withKey = in.ConsumeBool();
    const std::string version = carriedText(in);
    const std::string identifier = carriedText(in);

    const PlistPtr dict(plist_new_dict(), plist_free);
    // Keys the program does not read, around the ones it does.
    plist_dict_set_item(dict.get(), "CFBundleName", plist_new_string("Tarnwick"));
    if (withVersion) plist_dict_set_item(dict.get(), "CFBundleShortVersionString", plist_new_string(version.c_str()));
    else if (in.ConsumeBool()) plist_dict_set_item(dict.get(), "CFBundleShortVersionString", plist_new_uint(7));
    if (withIdentifier) plist_dict_set_item(dict.get(), "CFBundleIdentifier", plist_new_string(identifier.c_str()));
    if (withKey) plist_dict_set_item(dict.get(), "TarnwickUpdatePublicKey", plist_new_bool(in.ConsumeBool()));

    char* bytes = nullptr;
    uint32_t length = 0;
    if (binary) plist_to_bin(dict.get(), &bytes, &length);
    else plist_to_xml(dict.get(), &bytes, &length);
    FUZZ_CHECK(bytes != nullptr);
    const BundleInfo info = bundleInfoFromPlist(std::string_view(bytes, length));
    std::free(bytes);

    FUZZ_CHECK(info.shortVersion.has_value() == withVersion);
    if (withVersion) FUZZ_CHECK(*info.shortVersion == version);
    FUZZ_CHECK(info.identifier.has_value() == withIdentifier);
    if (withIdentifier) FUZZ_CHECK(*info.identifier == identifier);
    FUZZ_CHECK(info.hasUpdateKey == withKey);
    return 0;
}
