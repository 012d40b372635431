/*
 * Returns the build's QM_VERSION macro as the product's version text.
 */
#include "common/Version.h"

namespace qm {

const char* versionText() { return QM_VERSION; }

}  // namespace qm
