#pragma once

#include <sys/stat.h>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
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

// A file as it stands: its bytes and its inode (a rewrite by rename changes the inode).
struct FileState {
  std::string bytes;
  std::uintmax_t inode = 0;
  bool operator==(const FileState&) const = default;
};
inline FileState fileState(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  FileState state{std::string(std::istreambuf_iterator<char>(in), {}), 0};
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0) state.inode = info.st_ino;
  return state;
}

// The texts under `root` that do not get the room they need: a label, button or box title
// narrower or lower than its text, as "class 'text' has WxH, needs WxH".
inline QStringList cutTexts(QWidget* root) {
  QStringList cut;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(root)) continue;
    QString text;
    if (auto* list = qobject_cast<QListWidget*>(w)) {
      // Each entry's whole text, and every entry without scrolling.
      for (int row = 0; row < list->count(); ++row)
        if (list->visualItemRect(list->item(row)).right() > list->viewport()->width() ||
            list->visualItemRect(list->item(row)).bottom() > list->viewport()->height())
          cut << QStringLiteral("list entry '%1' outside its list").arg(list->item(row)->text());
      continue;
    }
    if (auto* label = qobject_cast<QLabel*>(w))
      text = label->text();
    else if (auto* button = qobject_cast<QAbstractButton*>(w))
      text = button->text();
    else
      continue;
    if (text.isEmpty()) continue;
    QSize needed = w->minimumSizeHint();
    if (auto* label = qobject_cast<QLabel*>(w); label && label->wordWrap())
      needed = QSize(0, label->heightForWidth(label->width()));
    if (w->width() < needed.width() || w->height() < needed.height())
      cut << QStringLiteral("%1 '%2' has %3x%4, needs %5x%6")
                 .arg(QString::fromLatin1(w->metaObject()->className()), text)
                 .arg(w->width())
                 .arg(w->height())
                 .arg(needed.width())
                 .arg(needed.height());
  }
  return cut;
}

// Sets the application's font for as long as it lives; widgets made meanwhile take it.
class ApplicationFont {
 public:
  explicit ApplicationFont(int points) : old_(QApplication::font()) {
    QFont font = old_;
    font.setPointSize(points);
    QApplication::setFont(font);
  }
  ~ApplicationFont() { QApplication::setFont(old_); }

 private:
  QFont old_;
};

// Saves a picture of the widget into $QM_SCREENSHOT_DIR when that is set, for a look by eye.
inline void keepPicture(QWidget* widget, const QString& name) {
  const QString folder = qEnvironmentVariable("QM_SCREENSHOT_DIR");
  if (!folder.isEmpty())
    widget->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// The input fields under `root` that have no label as buddy, no accessible name, or an
// accessible name another field has too; and the labels whose buddy has no Alt shortcut.
inline QStringList fieldsWithoutNames(QWidget* root) {
  QStringList faults;
  QStringList names;
  const QList<QLabel*> labels = root->findChildren<QLabel*>();
  for (QWidget* field : root->findChildren<QWidget*>()) {
    if (!qobject_cast<QLineEdit*>(field) && !qobject_cast<QAbstractSpinBox*>(field) &&
        !qobject_cast<QComboBox*>(field) && !qobject_cast<QPlainTextEdit*>(field) &&
        !qobject_cast<QListWidget*>(field))
      continue;
    if (qobject_cast<QLineEdit*>(field) && qobject_cast<QAbstractSpinBox*>(field->parent()))
      continue;  // a spin box's own editor
    if (qobject_cast<QLineEdit*>(field) && qobject_cast<QComboBox*>(field->parent())) continue;
    const QString name = field->accessibleName();
    if (name.isEmpty()) faults << field->metaObject()->className() + QStringLiteral(" unnamed");
    if (names.contains(name)) faults << name + QStringLiteral(" twice");
    names << name;
    const bool hasBuddy = std::any_of(labels.begin(), labels.end(), [&](QLabel* l) {
      return l->buddy() == field && l->text().contains(QLatin1Char('&'));
    });
    if (!hasBuddy) faults << name + QStringLiteral(" without a label buddy and shortcut");
  }
  return faults;
}

}  // namespace qm::guitest
