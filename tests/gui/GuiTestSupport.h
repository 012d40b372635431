#pragma once

#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QString>
#include <mutex>
#include <vector>

#include "console/MessageBoxes.h"

namespace qm::guitest {

// Stands in for the message boxes: records each box the user would have seen and answers it.
class BoxRecorder {
 public:
  console::ShowBox showBox() {
    return [this](QWidget*, const console::Box& box) {
      boxes.push_back(box);
      return answer;
    };
  }
  QStringList texts() const {
    QStringList t;
    for (const auto& b : boxes) t << b.text;
    return t;
  }

  std::vector<console::Box> boxes;
  QMessageBox::StandardButton answer = QMessageBox::Ok;
};

// Keeps the one warning of the offscreen platform out of the test output.
void filterOffscreenWarning();

}  // namespace qm::guitest
