#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// What every fuzz target shares: the libFuzzer entry point, a property check that ends the run
// like a crash (so libFuzzer keeps the input and the replay fails), and a reader that cuts an
// input into small decisions and texts.

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace qm::fuzz {

// A printable rendering of bytes for failure messages.
inline std::string visible(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}

[[noreturn]] inline void fail(std::string_view property, std::string_view detail = {}) {
  std::fprintf(stderr, "Broken property: %.*s\n%s\n", static_cast<int>(property.size()),
               property.data(), visible(detail).c_str());
  std::abort();
}

inline void check(bool holds, std::string_view property, std::string_view detail = {}) {
  if (!holds) fail(property, detail);
}

// Reads an input front to back; past its end every read gives zero or an empty text.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size)
      : bytes_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return at_ >= bytes_.size(); }

  std::uint8_t byte() { return empty() ? 0 : static_cast<std::uint8_t>(bytes_[at_++]); }

  // A text of up to 255 bytes, its length given by the byte before it.
  std::string_view text() {
    const std::size_t length = byte();
    return take(length);
  }

  // A text of up to 65535 bytes, its length given by the two bytes before it.
  std::string_view longText() {
    const std::size_t length = (std::size_t{byte()} << 8) | byte();
    return take(length);
  }

  std::string_view rest() { return take(bytes_.size()); }

 private:
  std::string_view take(std::size_t length) {
    const std::string_view taken = bytes_.substr(std::min(at_, bytes_.size()), length);
    at_ += taken.size();
    return taken;
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace qm::fuzz
