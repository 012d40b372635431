#pragma once

#include <QDialog>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "logwell/JournalListing.h"
#include "logwell/console/ConsoleParts.h"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace qm::console {
class OffThreadWork;
}

namespace logwell {

// The dialog in which one watched event is added or edited: the logs of a computer and the event
// names of a picked log are read from its journal, and Ok checks the fields and stores the entry.
// One instance serves every Add and Edit and keeps its fields and lists between uses.
class EventEntryDialog : public QDialog {
  Q_OBJECT
 public:
  enum class Mode { Add = 1, Edit = 2 };

  // The message template that Add puts in, lines joined by CR LF.
  static const QString& defaultMessage();
  static QString defaultSubject() { return QStringLiteral("[event] ([computername])"); }

  explicit EventEntryDialog(const ConsoleParts& parts, QWidget* parent = nullptr);

  // Caption, and whether the computer's logs and events can be picked anew.
  void setMode(Mode mode);
  Mode mode() const { return mode_; }

  QLineEdit* computerAddressEdit() const { return computerAddress_; }
  QPushButton* findEventsButton() const { return findEvents_; }
  QComboBox* logCombo() const { return logs_; }
  QComboBox* eventCombo() const { return events_; }
  QLineEdit* mailAddressEdit() const { return mailAddress_; }
  QLineEdit* subjectEdit() const { return subject_; }
  QPlainTextEdit* messageEdit() const { return message_; }
  QPushButton* okButton() const { return ok_; }
  QPushButton* cancelButton() const { return cancel_; }

  // Edit mode on this event as the file holds it: its own log and event are the one entries of
  // the (locked) lists, so no listing is needed. Ok then changes in the file only what was
  // changed here, keeps the recorded time while computer, log and event stay, and never brings
  // back an entry that was deleted meanwhile.
  void editEntry(const WatchedEvent& entry);

  // Edit, or Ok in Edit mode, when the entry is no longer in the file.
  static constexpr const char* kDeletedMeanwhile =
      "This event is no longer monitored: its entry was deleted meanwhile.";
  static constexpr const char* kNotSaved = "The changes were not saved.";
  // The placeholders of subject and message, listed under the message.
  static constexpr const char* kPlaceholders =
      "Placeholders: [computername] [hostname] [eventlog] [event]\n[eventtype] "
      "[timegenerated] [time] [eventcategory]\n[eventid] [username] [text]";

  // The message as the settings file keeps it (CR LF between lines), and setting it from there.
  std::string message() const;
  void setMessage(const QString& text);

  // The index of the first entry of `combo` that begins with `text` (blanks around it trimmed,
  // letter case counting), or -1; always -1 for an empty text.
  static int indexOfName(const QComboBox* combo, const QString& text);

  // True while a listing reads a journal.
  bool listing() const { return listing_; }
  // Closes without storing; a running listing is abandoned at once.
  void reject() override;

 public slots:
  // Fills the log list with the logs of the computer in the address field (127.0.0.1 when it is
  // empty), sorted, nothing picked. A failure is shown in the error box and leaves the list as
  // it was; returns whether the listing worked.
  bool listLogs();
  // Empties the event list, then fills it with the distinct event names of the picked log, in
  // the order of their first records, nothing picked. A failure is shown in the error box;
  // returns whether the listing worked.
  bool listEventNames();
  // Checks the fields; when all are given, stores the entry and closes the dialog.
  void accept() override;

 private:
  WatchedEvent typedEntry() const;
  void saveEdit(const WatchedEvent& typed);
  // Runs a change of the settings file on a worker (it may wait for the file's lock) while the
  // dialog keeps painting; its error is shown. True when it was made.
  bool writeOffThread(std::function<void()> write);
  void setBusy(bool busy);

  // Runs `work` on a journal reader of its own off the window's thread. The window keeps
  // painting and taking input and shows a busy cursor meanwhile; only Cancel (or the close box)
  // answers, and ends the wait at once: the result is then nullopt, and the listing's progress
  // ends its read soon after. Errors of `work` are raised here.
  std::optional<std::vector<std::string>> readJournal(
      const std::function<std::vector<std::string>(qm::platform::JournalReader&,
                                                   const ListingProgress&)>& work);

  ConsoleParts parts_;
  Mode mode_ = Mode::Add;
  bool listing_ = false;
  std::shared_ptr<std::atomic<bool>> listingCancelled_;  // the running listing's stop flag
  // In Edit mode: the event as the file held it, and as the fields showed it at first.
  std::optional<WatchedEvent> original_;
  WatchedEvent shown_;
  qm::console::OffThreadWork* work_;

  QLineEdit* computerAddress_;
  QPushButton* findEvents_;
  QComboBox* logs_;
  QComboBox* events_;
  QLineEdit* mailAddress_;
  QLineEdit* subject_;
  QPlainTextEdit* message_;
  QPushButton* cancel_;
  QPushButton* ok_;
};

}  // namespace logwell
