/*
 * Builds the consoles' message boxes and shows them. The factory functions fill a Box with its
 * icon, title and buttons. showModalBox turns a Box into a modal QMessageBox, and runGuarded turns
 * a thrown std::exception into an error box shown through the given ShowBox.
 */
#include "console/MessageBoxes.h"

#include <QApplication>
#include <exception>

#include "common/ErrorDetail.h"

namespace qm::console {

QMessageBox::StandardButton showModalBox(QWidget* parent, const Box& box) {
  QString text = box.text;
  // CR LF becomes LF only for display; the Box keeps its original text.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  QMessageBox dialog(box.icon, box.title, text, box.buttons, parent);
  // An empty detail sets no detailed text, so the dialog offers no details to show.
  if (!box.detail.isEmpty()) {
    QString detail = box.detail;
    detail.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    dialog.setDetailedText(detail);
  }
  return static_cast<QMessageBox::StandardButton>(dialog.exec());
}

Box plainBox(const QString& text) {
  return {QMessageBox::NoIcon, QApplication::applicationDisplayName(), text, QMessageBox::Ok, {}};
}

Box informationBox(const QString& text) {
  return {QMessageBox::Information, QStringLiteral("Information"), text, QMessageBox::Ok, {}};
}

Box errorBox(const QString& text) {
  return {QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok, {}};
}

Box errorBox(const std::exception& error) {
  Box box = errorBox(QString::fromStdString(error.what()));
  box.detail = QString::fromStdString(errorDetail(error));
  return box;
}

Box questionBox(const QString& text) {
  return {QMessageBox::Information,
          QStringLiteral("Confirm"),
          text,
          QMessageBox::Yes | QMessageBox::No,
          {}};
}

void runGuarded(const ShowBox& show, QWidget* parent, const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    show(parent, errorBox(e));
  }
}

}  // namespace qm::console
