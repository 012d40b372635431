#pragma once

#include <QDialog>
#include <array>
#include <memory>
#include <vector>

#include "statwell/console/ConsoleParts.h"
#include "statwell/console/ServiceList.h"

class QComboBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace statwell {

// The dialog in which one watched service is added or edited. It finds the services of a computer
// itself (echo request, then the service list, correcting the address where the typed one does
// not work); OK checks the fields and saves the entry. One instance serves every Add and Edit.
class ServiceEntryDialog : public QDialog {
  Q_OBJECT
 public:
  enum class Mode { Add = 1, Edit = 2 };

  // The texts of the seven state boxes, top to bottom; box n sets the n-th flag.
  static constexpr std::array<const char*, 7> kStateBoxTexts = {
      "STOPPED",      "RUNNING",          "PAUSED",       "START/PENDING",
      "STOP/PENDING", "CONTINUE/PENDING", "PAUSE/PENDING"};
  static constexpr int kMessageLimit = 160;  // characters that can be typed

  ServiceEntryDialog(const ConsoleParts& parts, QWidget* parent = nullptr);
  ~ServiceEntryDialog() override;

  // Caption, and whether computer address and service can be changed.
  void setMode(Mode mode);
  Mode mode() const { return mode_; }

  QLineEdit* computerAddressEdit() const { return computerAddress_; }
  QPushButton* findServicesButton() const { return findServices_; }
  QComboBox* serviceCombo() const { return services_; }
  QLineEdit* mailAddressEdit() const { return mailAddress_; }
  QLineEdit* subjectEdit() const { return subject_; }
  QPlainTextEdit* messageEdit() const { return message_; }
  QListWidget* stateList() const { return states_; }
  QPushButton* okButton() const { return ok_; }
  QPushButton* cancelButton() const { return cancel_; }

  // Sets the message as a program does (no typing limit).
  void setMessage(const QString& text);
  // Box n (0 ... 6) checked or not.
  void setStateChecked(int box, bool checked);

  // The index of the first service entry whose text begins with `text` (blanks around it
  // trimmed), or -1.
  int indexOfName(const QString& text) const;

 public slots:
  // Pings the computer and lists its services (see the class comment).
  void findServices();
  // Checks the fields; when all are given, saves the entry and closes the dialog.
  void accept() override;

 private:
  void fillServices(const ServiceList& list);
  void limitMessage();

  ConsoleParts parts_;
  Mode mode_ = Mode::Add;
  std::vector<ServiceInfo> listed_;  // what the entries of the service list stand for
  bool settingMessage_ = false;

  QLineEdit* computerAddress_;
  QPushButton* findServices_;
  QComboBox* services_;
  QLineEdit* mailAddress_;
  QLineEdit* subject_;
  QPlainTextEdit* message_;
  QListWidget* states_;
  QPushButton* cancel_;
  QPushButton* ok_;
};

}  // namespace statwell
