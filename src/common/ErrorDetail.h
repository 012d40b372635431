#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qm {

// An error whose text is fixed (what users and tests know it by) but lacks a fact needed to act
// on it: which file, where in it, which attribute. The facts travel beside the text, so that the
// one who reports the error can add them without changing it.
class DetailedError : public std::runtime_error {
 public:
  explicit DetailedError(const std::string& text, std::string detail = {})
      : std::runtime_error(text), detail_(std::move(detail)) {}

  // For example "file /opt/quorvex/Statwell.xml, line 3, column 15: Start-end tags mismatch";
  // empty when nothing is known beyond the text.
  const std::string& detail() const noexcept { return detail_; }
  void setDetail(std::string detail) { detail_ = std::move(detail); }

 private:
  std::string detail_;
};

// The detail of an error, or empty when it has none.
inline std::string errorDetail(const std::exception& error) {
  const auto* detailed = dynamic_cast<const DetailedError*>(&error);
  return detailed ? detailed->detail() : std::string();
}

// The detail as a journal entry of its own ("File /opt/quorvex/Statwell.xml, line 3, ..."), or
// empty when the error has none.
inline std::string detailEntry(const std::exception& error) {
  std::string text = errorDetail(error);
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text;
}

}  // namespace qm
