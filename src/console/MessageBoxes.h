#pragma once

#include <QMessageBox>
#include <QString>
#include <exception>
#include <functional>

class QWidget;

namespace qm::console {

// One modal message box as the user would see it. Texts keep their CR LF line breaks.
struct Box {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QString title;
  QString text;
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  // The cause behind a short text (a program's own words, a server's reply, the file and place),
  // shown under "Show Details..."; empty for none.
  QString detail;
};

// How the windows show a box and learn the button pressed. The program shows real boxes; tests
// put in their own function and read what the user would have seen.
using ShowBox = std::function<QMessageBox::StandardButton(QWidget* parent, const Box& box)>;

// Shows the box modally (the real one).
QMessageBox::StandardButton showModalBox(QWidget* parent, const Box& box);

// The boxes of the consoles. Titles follow the kind of box: the application's name for plain
// boxes, "Information", "Error" and "Confirm" for the others.
Box plainBox(const QString& text);
Box informationBox(const QString& text);
Box errorBox(const QString& text);
// The error box of a failure: the error's text, and its detail beside it when it has one.
Box errorBox(const std::exception& error);
Box questionBox(const QString& text);  // an information icon, Yes and No

// Runs `action`; an error it raises is shown in the standard error box with the error's text (and
// its detail), and the window stays as it is.
void runGuarded(const ShowBox& show, QWidget* parent, const std::function<void()>& action);

}  // namespace qm::console
