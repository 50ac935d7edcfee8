// The update feed as the updater reads it, against a key pair made once when the target
// starts. The first byte chooses the input's use: the whole rest as the feed's bytes, or a
// statement text, notes and a change of the fuzzer's choosing, which the target signs with
// its key and wraps into a feed before the change is made.
//
// Properties beyond "no crash":
// - nothing is accepted unless the feed is a JSON object whose "statement" string carries a
//   valid signature, checked here with the key apart from the updater's own code;
// - an accepted statement is exactly the signed text, and its fields are those that text
//   holds; the notes are the feed's "notes" string or nothing;
// - a signed feed whose statement or signature was changed by one byte after signing is
//   refused.

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "update/release.h"

using namespace tarnwick;
using namespace tarnwick::update;
using Json = nlohmann::json;

namespace {

struct Signer {
    EVP_PKEY* key = nullptr;
    PublicKey publicKey{};

    Signer() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        FUZZ_CHECK(ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1);
        EVP_PKEY_CTX_free(ctx);
        std::size_t size = publicKey.size();
        FUZZ_CHECK(EVP_PKEY_get_raw_public_key(key, publicKey.data(), &size) == 1 && size == publicKey.size());
    }

    std::string sign(const std::string& message) const {
        unsigned char signature[64];
        std::size_t size = sizeof signature;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        FUZZ_CHECK(ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                   EVP_DigestSign(ctx, signature, &size, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size()) == 1);
        EVP_MD_CTX_free(ctx);
        return std::string(reinterpret_cast<char*>(signature), size);
    }

    bool holds(const std::string& message, const std::string& signature) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                                         signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                         message.size()) == 1;
        EVP_MD_CTX_free(ctx);
        return ok;
    }
};

const Signer& signer() {
    static const Signer s;
    return s;
}

// Checks an accepted release against the feed it came from.
void checkAccepted(const std::string& feed, const Release& release) {
    const Json doc = Json::parse(feed, nullptr, false);
    FUZZ_CHECK(doc.is_object() && doc.contains("statement") && doc["statement"].is_string());
    FUZZ_CHECK(doc.contains("signature") && doc["signature"].is_string());
    const std::string text = doc["statement"].get<std::string>();
    const auto raw = decodeBase64(doc["signature"].get<std::string>());
    FUZZ_CHECK(raw && signer().holds(text, *raw));

    const Statement& s = release.statement;
    FUZZ_CHECK(s.bytes == text && s.signature == *raw);
    const Json statement = Json::parse(text, nullptr, false);
    FUZZ_CHECK(statement.is_object());
    FUZZ_CHECK(statement.value("identifier", Json()) == s.identifier);
    FUZZ_CHECK(statement.value("version", Json()) == s.version);
    FUZZ_CHECK(statement.value("url", Json()) == s.url);
    FUZZ_CHECK(statement.value("size", Json()).is_number_unsigned() && statement["size"].get<std::uint64_t>() == s.size);
    FUZZ_CHECK(s.sha256.size() == 64 && s.sha256.find_first_not_of("0123456789abcdef") == std::string::npos);
    const Json notes = doc.value("notes", Json());
    FUZZ_CHECK(release.notes == (notes.is_string() ? notes.get<std::string>() : std::string()));
}

bool accepted(const std::string& feed) {
    auto result = readFeed(feed, signer().publicKey);
    if (auto* release = std::get_if<Release>(&result)) {
        checkAccepted(feed, *release);
        return true;
    }
    FUZZ_CHECK(!std::get<std::string>(result).empty());
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) {
        (void)accepted(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
        return 0;
    }

    FuzzedDataProvider in(data + 1, size - 1);
    const bool changeStatement = in.ConsumeBool();
    const bool changeSignature = in.ConsumeBool();
    const auto at = in.ConsumeIntegral<std::size_t>();
    const auto by = in.ConsumeIntegralInRange<unsigned>(1, 255);
    const std::string notes = in.ConsumeRandomLengthString(256);
    std::string statement = in.ConsumeRemainingBytesAsString();
    std::string signature = signer().sign(statement);
    if (changeStatement && !statement.empty()) {
        auto& c = statement[at % statement.size()];
        c = static_cast<char>(static_cast<unsigned char>(c) ^ by);
    }
    if (changeSignature) {
        auto& c = signature[at % signature.size()];
        c = static_cast<char>(static_cast<unsigned char>(c) ^ by);
    }
    // Text that is not UTF-8 cannot be a JSON string; the feed carries what it can.
    const Json feed = {{"statement", statement}, {"signature", encodeBase64(signature)}, {"notes", notes}};
    const std::string feedText = feed.dump(-1, ' ', false, Json::error_handler_t::replace);
    const bool ok = accepted(feedText);
    if ((changeStatement && !statement.empty()) || changeSignature) FUZZ_CHECK(!ok);
    return 0;
}
