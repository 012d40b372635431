#pragma once

#include <filesystem>

namespace qm::platform {

// The absolute path of the running executable; the agents keep their files beside it.
std::filesystem::path executablePath();

}  // namespace qm::platform
