#pragma once

#include <string>
#include <string_view>

// Letter case as the programs ignore it: ASCII letters and the Latin-1 capitals U+00C0-U+00DE (but
// not U+00D7, the multiplication sign) in UTF-8 text. Folding never changes a text's length, so
// positions found in a folded text hold in the original. Header-only, so the platform layer can
// use it too.

namespace qm {

inline std::string foldCase(std::string_view text) {
  std::string folded(text);
  for (std::size_t i = 0; i < folded.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(folded[i]);
    if (byte >= 'A' && byte <= 'Z') {
      folded[i] = static_cast<char>(byte + ('a' - 'A'));
    } else if (byte == 0xC3 && i + 1 < folded.size()) {
      const unsigned char next = static_cast<unsigned char>(folded[i + 1]);
      if (next >= 0x80 && next <= 0x9E && next != 0x97)
        folded[i + 1] = static_cast<char>(next + 0x20);
      ++i;
    }
  }
  return folded;
}

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && foldCase(a) == foldCase(b);
}

// Every occurrence of `needle`, in any letter case, replaced by `value`; the search goes on after
// the inserted value, so a value is never searched for the needle it replaced.
inline std::string replaceAllIgnoreCase(std::string_view text, std::string_view needle,
                                        std::string_view value) {
  if (needle.empty()) return std::string(text);
  const std::string foldedText = foldCase(text);
  const std::string foldedNeedle = foldCase(needle);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = foldedText.find(foldedNeedle); at != std::string::npos;
       at = foldedText.find(foldedNeedle, from)) {
    out.append(text.substr(from, at - from));
    out.append(value);
    from = at + needle.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace qm
