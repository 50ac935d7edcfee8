#pragma once
// The update feed and the release statement it carries.
//
// The feed is one JSON object: "statement" (text), "signature" (base64 of the Ed25519
// signature over the statement's exact bytes) and "notes" (plain text, unsigned, only ever
// shown). The statement, once its signature holds, is a JSON object with "identifier",
// "version", "url" (the archive), "size" (bytes) and "sha256" (hex). Nothing in the
// statement is read before the signature has been checked with the bundle's key.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick::update {

using PublicKey = std::array<unsigned char, 32>;

// Strict base64 (standard alphabet, padded, no white space); nothing for anything else.
std::optional<std::string> decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);

// The bundle's key entry: base64 of the key's 32 raw bytes.
std::optional<PublicKey> parsePublicKey(std::string_view base64);

bool verifySignature(const PublicKey& key, std::string_view message, std::string_view signature);

struct Statement {
    std::string identifier;
    std::string version;
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits
    std::string bytes;   // the signed text itself, kept so a later step can check it again
    std::string signature;
};

struct Release {
    Statement statement;
    std::string notes;
};

// A feed whose signature holds under `key` and whose statement is well formed, or the
// reason it is refused.
std::variant<Release, std::string> readFeed(std::string_view feedJson, const PublicKey& key);

// The statement alone, with its signature (raw bytes), checked the same way.
std::variant<Statement, std::string> readStatement(std::string_view statement,
                                                   std::string_view signature, const PublicKey& key);

// Whether every listener a connection to 127.0.0.1 on `port` can reach belongs to this user,
// as the kernel says.
using LoopbackOwner = std::function<bool(std::uint16_t port)>;

// Whether a feed or archive address may be fetched: https anywhere, plain http only to
// 127.0.0.1 (no other name or address of this machine) and only while `usersOwn` says this
// user's program listens on its port. Nothing when allowed, otherwise the reason.
std::optional<std::string> refuseAddress(std::string_view url, const LoopbackOwner& usersOwn);

}  // namespace tarnwick::update
