// An empty manifest, which turns the bundle check off, for test programs that link the core
// but do not exercise the check.
#include "launcher/bundle_integrity.h"

namespace tarnwick {

ManifestTable bundledManifestTable() { return {}; }

}  // namespace tarnwick
