#pragma once

#include <memory>

namespace qm::platform {

// Releases a C library's handle with that library's own function (sd_bus_unref, curl_easy_cleanup,
// free ...). Functions that return something are fine: the result is dropped.
template <auto Release>
struct CRelease {
  template <typename T>
  void operator()(T* handle) const {
    Release(handle);
  }
};

// A unique owner of one C handle: CHandle<sd_event, sd_event_unref>.
template <typename T, auto Release>
using CHandle = std::unique_ptr<T, CRelease<Release>>;

}  // namespace qm::platform
