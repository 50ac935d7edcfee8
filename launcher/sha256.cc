#include "launcher/sha256.h"

// The plain SHA-256 calls, not the EVP interface: EVP first sets up the library's whole
// provider and algorithm-name machinery, which costs command mode time at every start and
// leaves about 1.4 MiB of the library's pages resident in the desktop process, for the same
// assembly routines these reach directly. OpenSSL 3 marks them deprecated, not removed.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace tarnwick {

struct Sha256::State {
    SHA256_CTX ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

std::string Sha256::hexDigest(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    if (SHA256_Init(&state_->ctx) != 1 || SHA256_Update(&state_->ctx, bytes.data(), bytes.size()) != 1 ||
        SHA256_Final(digest, &state_->ctx) != 1) {
        return {};
    }
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string out(SHA256_DIGEST_LENGTH * 2, '0');
    for (unsigned int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
        out[2 * i] = hexDigits[digest[i] >> 4];
        out[2 * i + 1] = hexDigits[digest[i] & 0x0f];
    }
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    Sha256 hasher;
    return hasher.hexDigest(bytes);
}

}  // namespace tarnwick
