// The core is linked whole into the backend tests, bundle check included; they run no
// bundle, so the manifest it would check against is empty.
#include "launcher/bundle_integrity.h"

namespace tarnwick {

std::span<const ManifestEntry> bundledManifestTable() { return {}; }

}  // namespace tarnwick
