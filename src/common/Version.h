#pragma once

namespace qm {

// The product's version, as the package, the About box and --version give it: the project's
// VERSION in the top CMakeLists.txt, its one source.
const char* versionText();

}  // namespace qm
