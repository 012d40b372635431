#pragma once

#include <QSpinBox>

namespace qm::console {

// A whole-number field held within its range: a number typed or set outside it is brought to the
// nearer bound when the field is left.
class BoundedSpinBox : public QSpinBox {
  Q_OBJECT
 public:
  using QSpinBox::QSpinBox;

  // Whether a lone "-" may stand in the field while a number is typed.
  void setLoneMinusAccepted(bool accepted) { loneMinusAccepted_ = accepted; }

  // The value the field's text stands for: `fallback` when it is not a whole number, else the
  // number brought within the range.
  int textValue(int fallback) const;

 protected:
  QValidator::State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;

 private:
  bool loneMinusAccepted_ = false;
};

}  // namespace qm::console
