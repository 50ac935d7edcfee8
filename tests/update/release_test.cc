// Versions, the key entry, the signed statement and which addresses may be fetched.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "update/release.h"
#include "update/version.h"

namespace tarnwick::update {
namespace {

// Pins the exact results 1, 0 and -1, not merely their sign, and an empty result when either side
// is not a plain dotted number.
TEST(VersionTest, ComparesPartByPartAsNumbersOfAnyLength) {
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> order;
    };
    const Case cases[] = {
        {"0.2.0", "0.1.0", 1},
        {"0.1.0", "0.2.0", -1},
        {"1.2", "1.2.0", 0},
        {"1.2.0.0", "1.2", 0},
        {"1.10", "1.9", 1},
        {"01.2", "1.2", 0},
        {"1.2.1", "1.2", 1},
        {"99999999999999999999999.1", "99999999999999999999998.9", 1},
        {"2", "10", -1},
        {"1..2", "1.2", std::nullopt},
        {".1", "1", std::nullopt},
        {"1.", "1", std::nullopt},
        {"", "1", std::nullopt},
        {"1.2-beta", "1.2", std::nullopt},
        {"v1.2", "1.2", std::nullopt},
        {"1.2", " 1.2", std::nullopt},
        {"1,2", "1.2", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = compareVersions(c.a, c.b);
        // Stops the test on a mismatch, so below, a result in got means that c.order holds one too
        // and may be dereferenced.
        ASSERT_EQ(got.has_value(), c.order.has_value()) << c.a << " vs " << c.b;
        if (got) {
            EXPECT_EQ(*got, *c.order) << c.a << " vs " << c.b;
        }
    }
}

// An empty text is valid and decodes to no bytes, which differs from the empty optional that bad
// text gives.
TEST(Base64Test, DecodesOnlyCanonicalPaddedText) {
    EXPECT_EQ(decodeBase64("aGVsbG8="), "hello");
    EXPECT_EQ(decodeBase64("aGVsbA=="), "hell");
    EXPECT_EQ(decodeBase64(""), "");
    // "aGVsbG9=" differs from the good text only in bits that no byte uses: 8 is 111100 and 9 is
    // 111101, and the last two bits are padding that must be zero. The others lack padding, hold a
    // space, a newline or a foreign character, go on after the padding, or leave a single
    // character, whose 6 bits cannot make a byte.
    for (const char* bad : {"aGVsbG8", "aGVsbG9=", "aGVs bG8=", "aGVsbA=a", "a===", "aGVsbG8=\n", "aGV$bG8="}) {
        EXPECT_FALSE(decodeBase64(bad).has_value()) << bad;
    }
    const std::string all = [] {
        std::string s;
        for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
        return s;
    }();
    // The lengths run from 256 down to 252, so every remainder by 3 occurs: 256 ends in two
    // padding signs, 255 in none and 254 in one. The first round also carries every byte value,
    // zero included.
    for (std::size_t n = 0; n < 5; ++n) EXPECT_EQ(decodeBase64(encodeBase64(all.substr(n))), all.substr(n));
}

// A fresh Ed25519 key pair made for the test.
struct KeyPair {
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key{nullptr, EVP_PKEY_free};
    KeyPair() {
        // Must start as null, which tells OpenSSL to allocate the key itself; the reset below then
        // takes ownership of it.
        EVP_PKEY* raw = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  EVP_PKEY_CTX_free);
        EVP_PKEY_keygen_init(ctx.get());
        EVP_PKEY_keygen(ctx.get(), &raw);
        key.reset(raw);
    }
    std::string publicBase64() const {
        unsigned char raw[32];
        // Goes in as the room in the buffer and comes back as the length written; an Ed25519
        // public key has 32 bytes.
        std::size_t size = sizeof raw;
        EVP_PKEY_get_raw_public_key(key.get(), raw, &size);
        return encodeBase64(std::string_view(reinterpret_cast<char*>(raw), size));
    }
    // Goes through the same base64 parsing as a real key entry, so it relies on what PublicKeyTest
    // checks.
    PublicKey publicKey() const { return *parsePublicKey(publicBase64()); }
    std::string sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        unsigned char sig[64];
        std::size_t size = sizeof sig;
        // The digest argument stays null because Ed25519 does its own hashing, and the message has
        // to be signed in one call, not fed in pieces.
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        EVP_DigestSign(ctx.get(), sig, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        return std::string(reinterpret_cast<char*>(sig), size);
    }
};

// 64 hex digits, the length of a SHA-256 digest, so that the statement passes the format check; no
// file is hashed here.
const std::string digest(64, 'a');

// The signature covers these exact bytes, so a test keeps the returned string and passes the same
// one to sign() and feed().
std::string statementText(const std::string& version = "0.2.0") {
    return nlohmann::json{{"identifier", "org.tarnwick.Tarnwick"},
                          {"version", version},
                          {"url", "https://example.org/Tarnwick-0.2.0.tar.xz"},
                          {"size", 1234},
                          {"sha256", digest}}
        .dump();
}

// The statement travels as a JSON string, not as a nested object, so its bytes come out of the
// feed as they were signed. The signature is raw bytes and needs base64 to fit into JSON. The
// notes lie beside the statement, so the signature does not cover them.
std::string feed(const std::string& statement, const std::string& signature, const std::string& notes = "") {
    return nlohmann::json{{"statement", statement}, {"signature", encodeBase64(signature)}, {"notes", notes}}.dump();
}

// The 31 and 33 byte keys are well-formed base64, so only their length can refuse them.
TEST(PublicKeyTest, TakesBase64OfExactly32Bytes) {
    const KeyPair pair;
    EXPECT_TRUE(parsePublicKey(pair.publicBase64()).has_value());
    EXPECT_FALSE(parsePublicKey(encodeBase64(std::string(31, 'k'))).has_value());
    EXPECT_FALSE(parsePublicKey(encodeBase64(std::string(33, 'k'))).has_value());
    EXPECT_FALSE(parsePublicKey("not a key").has_value());
    EXPECT_FALSE(parsePublicKey("").has_value());
}

TEST(FeedTest, SignedStatementIsBelievedWithItsNotes) {
    const KeyPair pair;
    const std::string text = statementText();
    auto result = readFeed(feed(text, pair.sign(text), "Faster start."), pair.publicKey());
    // The streamed get runs only when the assertion fails, which is when the variant holds the
    // reason as a string.
    ASSERT_TRUE(std::holds_alternative<Release>(result)) << std::get<std::string>(result);
    const Release& r = std::get<Release>(result);
    EXPECT_EQ(r.statement.identifier, "org.tarnwick.Tarnwick");
    EXPECT_EQ(r.statement.version, "0.2.0");
    EXPECT_EQ(r.statement.url, "https://example.org/Tarnwick-0.2.0.tar.xz");
    EXPECT_EQ(r.statement.size, 1234u);
    EXPECT_EQ(r.statement.sha256, digest);
    // The signed text itself is kept too, byte for byte.
    EXPECT_EQ(r.statement.bytes, text);
    EXPECT_EQ(r.notes, "Faster start.");
}

TEST(FeedTest, RefusesWhatTheKeyDidNotSign) {
    const KeyPair pair;
    const KeyPair other;
    const std::string text = statementText();
    std::string flipped = pair.sign(text);
    // One changed bit keeps the signature at 64 bytes, so the verification has to catch it, not a
    // length check.
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    const std::string changed = statementText("0.3.0");
    // The statement's own fields are checked only after the signature, so an unsigned
    // statement with garbage in it still reads as unsigned.
    const std::string unsignedGarbage = "{\"version\": 7}";
    struct Case {
        const char* what;
        std::string feed;
        std::string reason;
    };
    // The reasons show how far each feed gets: JSON object, both fields present, base64,
    // signature, statement fields, digest format. Rows named "signed" use the right key to get
    // past the signature. The row with size -1 also has a short digest, yet reports the fields,
    // since those are checked first; with size 1 the same digest "aa" is what gets refused. A
    // 63-byte signature reads as a wrong one, not as a malformed feed.
    const Case cases[] = {
        {"wrong signature", feed(text, flipped), "the release is not signed with this copy's key"},
        {"another key", feed(text, other.sign(text)), "the release is not signed with this copy's key"},
        {"changed after signing", feed(changed, pair.sign(text)), "the release is not signed with this copy's key"},
        {"short signature", feed(text, pair.sign(text).substr(0, 63)), "the release is not signed with this copy's key"},
        {"unsigned garbage", feed(unsignedGarbage, other.sign(unsignedGarbage)), "the release is not signed with this copy's key"},
        {"signature not base64", nlohmann::json{{"statement", text}, {"signature", "%%%"}}.dump(),
         "the update feed's signature is not base64"},
        {"no signature", nlohmann::json{{"statement", text}}.dump(), "the update feed has no statement or signature"},
        {"not JSON", "<html>", "the update feed is not a JSON object"},
        {"signed but incomplete", feed("{\"version\":\"0.2.0\"}", pair.sign("{\"version\":\"0.2.0\"}")),
         "the signed statement lacks identifier, version, url, size or sha256"},
        {"signed, negative size",
         feed(R"({"identifier":"x","version":"1","url":"u","size":-1,"sha256":"aa"})",
              pair.sign(R"({"identifier":"x","version":"1","url":"u","size":-1,"sha256":"aa"})")),
         "the signed statement lacks identifier, version, url, size or sha256"},
        {"signed, short digest",
         feed(R"({"identifier":"x","version":"1","url":"u","size":1,"sha256":"aa"})",
              pair.sign(R"({"identifier":"x","version":"1","url":"u","size":1,"sha256":"aa"})")),
         "the signed digest is not SHA-256 in hex"},
    };
    for (const auto& c : cases) {
        auto result = readFeed(c.feed, pair.publicKey());
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.what;
        EXPECT_EQ(std::get<std::string>(result), c.reason) << c.what;
    }
}

// refuseAddress gives a reason to refuse, or nothing when the address may be fetched.
TEST(AddressTest, PlainHttpOnlyTo127001WhereTheUsersOwnProgramListens) {
    // Port 8080 is this user's program, 8081 someone else's (or nobody's).
    const LoopbackOwner kernel = [](std::uint16_t port) { return port == 8080 || port == 80; };
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://updates.example.org/feed.json", true},
        {"HTTPS://updates.example.org/feed.json", true},
        {"https://localhost/feed.json", true},
        {"http://127.0.0.1:8080/feed.json", true},
        {"http://127.0.0.1/feed.json", true},
        {"http://127.0.0.1:/feed.json", true},
        {"http://user@127.0.0.1:8080/x", true},
        {"http://127.0.0.1:8081/feed.json", false},
        {"http://127.0.0.1:08080/feed.json", true},
        {"http://127.0.0.1:65536/x", false},
        {"http://127.0.0.1:0/x", false},
        {"http://127.0.0.1:80a/x", false},
        {"http://127.1.2.3/feed.json", false},
        {"http://127.0.0.2:8080/feed.json", false},
        {"http://localhost:8080/feed.json", false},
        {"http://LOCALHOST:8080/x", false},
        {"http://[::1]:8080/feed.json", false},
        {"http://[::ffff:127.0.0.1]:8080/x", false},
        {"http://updates.example.org/feed.json", false},
        {"http://127.0.0.1.example.org/feed.json", false},
        {"http://localhost.example.org/x", false},
        {"http://127.0.0.1@example.org/x", false},
        {"http://127.0.0.256/x", false},
        {"http://10.0.0.1/x", false},
        {"ftp://127.0.0.1/x", false},
        {"file:///etc/passwd", false},
        {"feed.json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(!refuseAddress(c.url, kernel).has_value(), c.allowed) << c.url;

    // The reasons are compared whole: each ends with the address as given, and the one about a
    // listener also names the port that was asked about.
    EXPECT_EQ(refuseAddress("http://localhost:8080/f", kernel),
              "plain http is used only for 127.0.0.1: http://localhost:8080/f");
    EXPECT_EQ(refuseAddress("http://127.0.0.1:8081/f", kernel),
              "plain http on 127.0.0.1:8081 is used only when a program of this user's listens there: "
              "http://127.0.0.1:8081/f");
    // Without the kernel's word nothing on plain http goes.
    EXPECT_TRUE(refuseAddress("http://127.0.0.1:8080/f", {}).has_value());
}

}  // namespace
}  // namespace tarnwick::update
