#pragma once
// SHA-256 written as 64 lower-case hexadecimal characters, the form the manifest and the
// machine identifier use.

#include <memory>
#include <string>
#include <string_view>

namespace tarnwick {

// One digest context for many inputs, so hashing two thousand files allocates none. Not for
// sharing between threads.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // The digest of `bytes`; empty only if the crypto library fails, which no valid
    // 64-character digest can equal.
    std::string hexDigest(std::string_view bytes);

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string sha256Hex(std::string_view bytes);

}  // namespace tarnwick
