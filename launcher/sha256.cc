#include "launcher/sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace tarnwick {

namespace {

// Fetched once for the process and shared by every context: the implicit fetch behind
// EVP_sha256() repeats the provider lookup on every initialisation, and threads fetching at
// the same moment queue on the library's locks.
const EVP_MD* sha256Method() {
    static EVP_MD* const md = [] {
        // The digest needs nothing from the system's OpenSSL configuration, and parsing it
        // costs command mode more than hashing a hundred files.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        return EVP_MD_fetch(nullptr, "SHA256", nullptr);
    }();
    return md;
}

}  // namespace

struct Sha256::State {
    const EVP_MD* md = nullptr;
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->md = sha256Method();
    state_->ctx = EVP_MD_CTX_new();
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

std::string Sha256::hexDigest(std::string_view bytes) {
    if (!state_->md || !state_->ctx) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestInit_ex(state_->ctx, state_->md, nullptr) != 1 ||
        EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1) {
        return {};
    }
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string out(length * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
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
