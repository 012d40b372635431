/*
 * Lets a spin box accept whole numbers typed outside its range while editing, then brings them to
 * the nearer bound when the text is fixed up or read with textValue.
 */
#include "console/BoundedSpinBox.h"

#include <algorithm>

namespace qm::console {

int BoundedSpinBox::textValue(int fallback) const {
  bool number = false;
  const long long value = cleanText().trimmed().toLongLong(&number);
  if (!number) return fallback;
  // Clamping as long long avoids overflow before the cast: with range 1..60, the text
  // "99999999999" gives 60.
  return static_cast<int>(std::clamp<long long>(value, minimum(), maximum()));
}

QValidator::State BoundedSpinBox::validate(QString& input, int& pos) const {
  QValidator::State state = QSpinBox::validate(input, pos);
  if (state != QValidator::Invalid) return state;
  // A whole number outside the range may be typed; leaving the field brings it within.
  bool number = false;
  input.trimmed().toLongLong(&number);
  // Intermediate keeps the keystroke in the field; fixup clamps the number later.
  if (number) return QValidator::Intermediate;
  return loneMinusAccepted_ && input.trimmed() == QLatin1String("-") ? QValidator::Intermediate
                                                                     : QValidator::Invalid;
}

void BoundedSpinBox::fixup(QString& input) const {
  bool number = false;
  const long long value = input.trimmed().toLongLong(&number);
  if (!number) return QSpinBox::fixup(input);
  input = QString::number(std::clamp<long long>(value, minimum(), maximum()));
}

}  // namespace qm::console
