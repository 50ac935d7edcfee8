// The manifest these tests' bundle is checked against: one file, so a test can damage the
// bundle by taking it away or changing it.
#include "launcher/bundle_integrity.h"

namespace tarnwick {

ManifestTable bundledManifestTable() {
    static const std::uint32_t offsets[] = {0, 11};
    // SHA-256 of "1.4.2\n"
    return {"app/VERSION", "b99b4c7cdf236f59bc9f65d963deaecae3b16a7dad87939cacb9057f7664daee", offsets};
}

}  // namespace tarnwick
