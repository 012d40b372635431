#pragma once

#include <QDialog>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "statwell/console/ConsoleParts.h"
#include "statwell/console/ServiceList.h"

class QComboBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace qm::console {
class OffThreadWork;
}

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
  // Edit, or Ok in Edit mode, when the entry is no longer in the file.
  static constexpr const char* kDeletedMeanwhile =
      "This service is no longer monitored: its entry was deleted meanwhile.";
  static constexpr const char* kNotSaved = "The changes were not saved.";
  // The placeholders of subject and message, listed under the message.
  static constexpr const char* kPlaceholders =
      "Placeholders: [computername] [hostname]\n[servicename] [servicedisplay]\n"
      "[laststatus] [status] [reason] [time]";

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

  // Sets the message as a program does: a text longer than the typing limit is kept, and typing
  // cannot make it longer than it came.
  void setMessage(const QString& text);
  // Box n (0 ... 6) checked or not.
  void setStateChecked(int box, bool checked);

  // Edit mode on this entry as the file holds it: its own service is the one entry of the
  // (locked) service list, so no listing is needed. Ok then changes in the file only what was
  // changed here, and never brings back an entry that was deleted meanwhile.
  void editEntry(const WatchedService& entry);

  // True while "Find services" waits for the computer.
  bool finding() const;

  // The index of the first service entry whose text begins with `text` (blanks around it
  // trimmed), or -1.
  int indexOfName(const QString& text) const;

 public slots:
  // Pings the computer and lists its services (see the class comment), off the window's thread;
  // Cancel ends the wait at once.
  void findServices();
  // Checks the fields; when all are given, saves the entry and closes the dialog.
  void accept() override;
  // Closes without saving; a running "Find services" is abandoned.
  void reject() override;

 private:
  void fillServices(const ServiceList& list);
  void limitMessage();
  void setBusy(bool busy);
  WatchedService typedEntry() const;
  void saveEdit(const WatchedService& typed);
  // Runs a change of the settings file on a worker (it may wait for the file's lock) while the
  // dialog keeps painting; its error is shown. True when it was made.
  bool writeOffThread(std::function<void()> write);

  ConsoleParts parts_;
  Mode mode_ = Mode::Add;
  std::vector<ServiceInfo> listed_;  // what the entries of the service list stand for
  bool settingMessage_ = false;
  int messageRoom_ = kMessageLimit;  // the longest message typing may leave: the limit, or the
                                     // length of a longer text set by the program
  // In Edit mode: the entry as the file held it, and as the fields showed it at first.
  std::optional<WatchedService> original_;
  WatchedService shown_;
  qm::console::OffThreadWork* work_;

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
