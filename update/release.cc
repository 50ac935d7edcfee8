/*
 * Decides whether an update feed can be believed and where downloads may come from. readFeed takes
 * the statement and its base64 signature out of the feed's JSON and passes them to readStatement,
 * which verifies the Ed25519 signature before it parses the statement or uses a field. Base64 is
 * read strictly, with one accepted spelling for the same bytes. refuseAddress stands apart from
 * this and judges an address by its text and, for plain http, by a callback. Nothing here keeps
 * state or touches the network, and bad input comes back as an empty result, false or a reason.
 */
#include "update/release.h"

#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>

namespace tarnwick::update {

namespace {

// A character's position is its value, for decoding and encoding alike: 'A' is 0, 'a' 26, '0' 52
// and '/' 63.
constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '=' is not in the alphabet and gives -1, so padding in a wrong place fails like any other
// foreign character.
int base64Value(char c) {
    const auto at = alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Empty text passes, so the caller has to check the length itself.
bool isLowerHex(std::string_view text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Changes only A to Z and does not depend on the locale; other bytes stay as they are.
std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// Takes no spaces or line breaks. Empty text is valid and decodes to no bytes, which differs from
// the nothing returned for bad text.
std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // Padding can stand only in the last two places of the last group. It counts as zero
            // bits, and `padding` then says how many bytes to leave out.
            if (c == '=' && last && j >= 2) {
                v[j] = 0;
                ++padding;
                continue;
            }
            // Data after padding, or padding anywhere but the end.
            if (padding > 0) return std::nullopt;
            v[j] = base64Value(c);
            if (v[j] < 0) return std::nullopt;
        }
        // Four 6-bit values make 24 bits. "TWE=" has the values 19, 22, 4 and a padded 0, which
        // give 0x4D6100; with one padding sign the first two bytes, "Ma", are kept. "TWF=" would
        // give the same two bytes but has a leftover bit set, so it is refused below.
        const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out.push_back(static_cast<char>((n >> 16) & 0xff));
        if (padding < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
        if (padding < 1) out.push_back(static_cast<char>(n & 0xff));
        // Bits that a canonical encoder leaves zero make a second spelling of the same bytes.
        if ((padding == 1 && (v[2] & 0x3)) || (padding == 2 && (v[1] & 0xf))) return std::nullopt;
    }
    return out;
}

// A lone "M" gives 0x4D0000, whose first two 6-bit values are 19 and 16, and becomes "TQ==".
std::string encodeBase64(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and
        // overwrite the other bits of the group.
        unsigned n = unsigned(static_cast<unsigned char>(bytes[i])) << 16;
        if (left > 1) n |= unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (left > 2) n |= unsigned(static_cast<unsigned char>(bytes[i + 2]));
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        // The third and fourth characters carry bits of the second and third bytes, so each
        // becomes '=' when its byte is missing.
        out.push_back(left > 1 ? alphabet[(n >> 6) & 63] : '=');
        out.push_back(left > 2 ? alphabet[n & 63] : '=');
    }
    return out;
}

std::optional<PublicKey> parsePublicKey(std::string_view base64) {
    const auto raw = decodeBase64(base64);
    // An Ed25519 public key is 32 raw bytes, which is 44 characters of base64 including one '='.
    if (!raw || raw->size() != 32) return std::nullopt;
    PublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>((*raw)[i]);
    return key;
}

// `signature` is the raw 64 bytes, already decoded from base64.
bool verifySignature(const PublicKey& key, std::string_view message, std::string_view signature) {
    if (signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; OpenSSL therefore takes the message
    // in one call, not in pieces.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Only 1 means a match. 0 is a mismatch and a negative value an error, so testing for nonzero
    // would accept errors.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

std::variant<Statement, std::string> readStatement(std::string_view text, std::string_view signature,
                                                   const PublicKey& key) {
    // Comes first so that no unsigned text is parsed or quoted in a message.
    if (!verifySignature(key, text, signature)) return std::string("the release is not signed with this copy's key");

    // With exceptions off, bad JSON gives a discarded value, which is not an object and so fails
    // the next test.
    const auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (!doc.is_object()) return std::string("the signed statement is not a JSON object");
    // Gives null for a missing field and for one that is not a string. The pointers lead into
    // `doc` and are good only while it lives.
    const auto str = [&](const char* name) -> const std::string* {
        const auto it = doc.find(name);
        return it != doc.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    Statement s;
    const std::string* identifier = str("identifier");
    const std::string* version = str("version");
    const std::string* url = str("url");
    const std::string* digest = str("sha256");
    const auto size = doc.find("size");
    // The size must be a whole number without a sign: -5, 10.5 and 1e6 are all refused, the last
    // because it is read as a floating-point number.
    if (!identifier || !version || !url || !digest || size == doc.end() || !size->is_number_unsigned()) {
        return std::string("the signed statement lacks identifier, version, url, size or sha256");
    }
    s.identifier = *identifier;
    s.version = *version;
    s.url = *url;
    s.size = size->get<std::uint64_t>();
    // A digest signed in capitals is accepted, but is kept in the lower case that prepareRelease
    // compares with.
    s.sha256 = lowerAscii(*digest);
    if (s.sha256.size() != 64 || !isLowerHex(s.sha256)) return std::string("the signed digest is not SHA-256 in hex");
    s.bytes = std::string(text);
    s.signature = std::string(signature);
    return s;
}

// The statement is a JSON text inside a JSON string, so its signed bytes survive the parsing of
// the feed around it.
std::variant<Release, std::string> readFeed(std::string_view feedJson, const PublicKey& key) {
    const auto doc = nlohmann::json::parse(feedJson.begin(), feedJson.end(), nullptr, false);
    if (!doc.is_object()) return std::string("the update feed is not a JSON object");
    const auto statement = doc.find("statement");
    const auto signature = doc.find("signature");
    if (statement == doc.end() || !statement->is_string() || signature == doc.end() || !signature->is_string()) {
        return std::string("the update feed has no statement or signature");
    }
    const auto raw = decodeBase64(signature->get<std::string>());
    if (!raw) return std::string("the update feed's signature is not base64");
    auto checked = readStatement(statement->get<std::string>(), *raw, key);
    if (auto* reason = std::get_if<std::string>(&checked)) return std::move(*reason);
    Release release;
    release.statement = std::move(std::get<Statement>(checked));
    // The notes lie outside the signed statement, so no decision may rest on them. Notes that are
    // missing or not a string do not fail the feed.
    if (const auto notes = doc.find("notes"); notes != doc.end() && notes->is_string()) {
        release.notes = notes->get<std::string>();
    }
    return release;
}

// Returns nothing when the address may be used. An empty `usersOwn` refuses plain http altogether.
std::optional<std::string> refuseAddress(std::string_view url, const LoopbackOwner& usersOwn) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return std::string("not a web address: ") + std::string(url);
    const std::string scheme = lowerAscii(url.substr(0, schemeEnd));
    if (scheme == "https") return std::nullopt;
    if (scheme != "http") return std::string("only https addresses are used for updates: ") + std::string(url);

    // The authority ends at the first slash, question mark or hash; user information
    // before an "@" is not the host.
    std::string_view authority = url.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // Only the numeric address: "localhost" may resolve to ::1, and on ::1 or any other
    // address of 127.0.0.0/8 another user can listen on the same port unseen.
    constexpr std::string_view loopback = "127.0.0.1";
    const std::string refused = "plain http is used only for 127.0.0.1: " + std::string(url);
    if (!authority.starts_with(loopback)) return refused;
    std::string_view portText = authority.substr(loopback.size());
    std::uint32_t port = 80;
    if (!portText.empty()) {
        if (portText.front() != ':') return refused;
        portText.remove_prefix(1);
        // A colon with nothing after it is allowed and means port 80, like no colon at all.
        if (!portText.empty()) {
            // At most five digits keep std::stoul from throwing. 99999 gets past this and is
            // refused by the range test below, as is 0.
            if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string_view::npos) {
                return refused;
            }
            port = static_cast<std::uint32_t>(std::stoul(std::string(portText)));
            if (port < 1 || port > 65535) return refused;
        }
    }
    // Anyone on the machine can listen on a free loopback port; what comes from there is
    // trusted no more than the kernel says the listener is this user's.
    if (!usersOwn || !usersOwn(static_cast<std::uint16_t>(port))) {
        return "plain http on 127.0.0.1:" + std::to_string(port) + " is used only when a program of this user's listens there: " +
               std::string(url);
    }
    return std::nullopt;
}

}  // namespace tarnwick::update
