/*
 * Builds the form for one watched event and carries its Add and Edit flows. "Find events" and a
 * user's pick of a log call readJournal, which runs a listing on a journal reader made for that
 * listing and blocks in work_ until the listing ends or Cancel is pressed. While it waits,
 * listing_ and listingCancelled_ stay set, so reject() can stop it. Ok checks every field. In Add
 * mode it appends the entry through the settings file on a worker. In Edit mode, which editEntry
 * sets up by filling original_ and shown_, Ok merges only the edited fields into the file's
 * current entry.
 */
#include "logwell/console/EventEntryDialog.h"

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <optional>
#include <thread>

#include "console/OffThreadWork.h"
#include "console/PageParts.h"
#include "logwell/JournalListing.h"

namespace logwell {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Fills a pick-only list with nothing picked (adding to an empty combo would pick the first).
void fill(QComboBox* combo, const std::vector<std::string>& entries) {
  combo->clear();
  for (const std::string& e : entries) combo->addItem(q(e));
  combo->setCurrentIndex(-1);
}

// A field's background: the text-field colour for what can be changed, the button face for
// what is locked.
void paintField(QWidget* field, bool open) {
  QPalette p = field->palette();
  const QPalette standard = QApplication::palette(field);
  // Only the Base role changes, and it is taken from the application palette for this widget's
  // class. A locked field therefore looks like a button face, and the widget's other roles stay as
  // they were.
  p.setColor(QPalette::Base,
             open ? standard.color(QPalette::Base) : standard.color(QPalette::Button));
  field->setPalette(p);
}

}  // namespace

const QString& EventEntryDialog::defaultMessage() {
  // The local static is built on the first call and shared after that. Its lines are joined by CR
  // LF, the form that message() stores, so an untouched template compares equal to what the file
  // keeps.
  static const QString text = QStringLiteral(
      "The event \"[event]\" has occurred on \"[computername]\"\r\n"
      "Timestamp: [timegenerated]\r\n"
      "Sourcename: [eventlog]\r\n"
      "Event category[eventcategory]\r\n"
      "Event type: [eventtype]\r\n"
      "Username: [username]\r\n"
      "\r\n"
      "[text]");
  return text;
}

EventEntryDialog::EventEntryDialog(const ConsoleParts& parts, QWidget* parent)
    : QDialog(parent), parts_(parts), work_(new qm::console::OffThreadWork(this)) {
  using qm::console::fieldCaption;
  computerAddress_ = new QLineEdit(this);
  findEvents_ = new QPushButton(QStringLiteral("&Find events"), this);
  // Without auto-default, Enter in a text field fires Ok, the dialog's default, rather than the
  // focused push button.
  findEvents_->setAutoDefault(false);
  logs_ = new QComboBox(this);
  logs_->setEditable(false);
  logs_->setMaxVisibleItems(10);
  events_ = new QComboBox(this);
  events_->setEditable(false);
  for (QComboBox* combo : {logs_, events_}) {
    // The size hint comes from the 16-character minimum, not from the longest entry, so a long log
    // or event name does not widen the dialog.
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setMinimumContentsLength(16);
  }
  mailAddress_ = new QLineEdit(this);
  subject_ = new QLineEdit(this);
  message_ = new QPlainTextEdit(this);
  // kPlaceholders holds two '\n' characters, so the label shows three lines.
  auto* placeholders = new QLabel(QString::fromLatin1(kPlaceholders), this);
  placeholders->setTextInteractionFlags(Qt::TextSelectableByMouse);
  placeholders->setToolTip(QStringLiteral(
      "Replaced when the mail is sent: [hostname] by the computer's own host name, [time] by "
      "the record's time (ISO 8601 with its UTC offset)."));

  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancel_->setAutoDefault(false);
  ok_ = new QPushButton(QStringLiteral("Ok"), this);
  ok_->setDefault(true);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(fieldCaption(QStringLiteral("Computer &address"), computerAddress_));
  auto* addressRow = new QHBoxLayout;
  addressRow->addWidget(computerAddress_, 1);
  addressRow->addWidget(findEvents_);
  layout->addLayout(addressRow);
  layout->addWidget(fieldCaption(QStringLiteral("Event&logs"), logs_));
  layout->addWidget(logs_);
  layout->addWidget(fieldCaption(QStringLiteral("E&vents"), events_));
  layout->addWidget(events_);
  layout->addWidget(fieldCaption(QStringLiteral("Send &mail to:"), mailAddress_));
  layout->addWidget(mailAddress_);
  layout->addWidget(fieldCaption(QStringLiteral("S&ubject:"), subject_));
  layout->addWidget(subject_);
  layout->addWidget(fieldCaption(QStringLiteral("Messa&ge"), message_));
  layout->addWidget(message_, 1);
  layout->addWidget(placeholders);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cancel_);
  buttons->addWidget(ok_);
  layout->addLayout(buttons);
  resize(345, 433);  // grows to what its texts need in a larger font

  // The tab order follows the layout from top to bottom, with Find events between the address and
  // the log list.
  setTabOrder(computerAddress_, findEvents_);
  setTabOrder(findEvents_, logs_);
  setTabOrder(logs_, events_);
  setTabOrder(events_, mailAddress_);
  setTabOrder(mailAddress_, subject_);
  setTabOrder(subject_, message_);
  setTabOrder(message_, cancel_);
  setTabOrder(cancel_, ok_);

  // listLogs returns a bool; Qt ignores that value when the button's signal invokes the slot.
  connect(findEvents_, &QPushButton::clicked, this, &EventEntryDialog::listLogs);
  // Only a pick by the user lists the events; a pick from code does not.
  connect(logs_, &QComboBox::activated, this, &EventEntryDialog::listEventNames);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(ok_, &QPushButton::clicked, this, &EventEntryDialog::accept);

  setMode(Mode::Add);
}

void EventEntryDialog::setMode(Mode mode) {
  mode_ = mode;
  // Any mode change drops the edit target, so editEntry must set original_ after calling setMode.
  // Calling setMode(Add) later makes the next Ok add a new entry.
  original_.reset();
  const bool add = mode == Mode::Add;
  setWindowTitle(add ? QStringLiteral("Add event") : QStringLiteral("Edit event"));
  paintField(computerAddress_, add);
  findEvents_->setEnabled(add);
  logs_->setEnabled(add);
  events_->setEnabled(add);
  paintField(logs_, add);
  paintField(events_, add);
}

std::string EventEntryDialog::message() const {
  QString text = message_->toPlainText();
  // QPlainTextEdit separates lines with '\n' alone; "a\nb" is stored as "a\r\nb".
  text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  return text.toStdString();
}

void EventEntryDialog::setMessage(const QString& text) {
  QString t = text;
  // CR LF is replaced first, so "a\r\nb" becomes one line break; replacing lone CRs first would
  // give two. Lone CRs then become line breaks too.
  t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  message_->setPlainText(t);
}

int EventEntryDialog::indexOfName(const QComboBox* combo, const QString& text) {
  const QString name = text.trimmed();
  if (name.isEmpty()) return -1;
  // This is a prefix match in list order: "Sys" picks the first entry beginning with it, such as
  // "System".
  for (int i = 0; i < combo->count(); ++i)
    if (combo->itemText(i).startsWith(name, Qt::CaseSensitive)) return i;
  return -1;
}

std::optional<std::vector<std::string>> EventEntryDialog::readJournal(
    const std::function<std::vector<std::string>(qm::platform::JournalReader&,
                                                 const ListingProgress&)>& work) {
  struct Listing {
    std::unique_ptr<qm::platform::JournalReader> reader;
    std::vector<std::string> result;
    std::exception_ptr error;
  };
  // The worker owns what it reads with: a cancelled listing may still run for a moment, until
  // its progress looks at the flag.
  auto listing = std::make_shared<Listing>();
  // Each listing gets a new reader. Because the Listing block is shared, the reader outlives this
  // call when a cancelled worker is still finishing.
  listing->reader = parts_.makeJournalReader();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // Publishing the flag lets reject() stop this listing while run() below is still waiting.
  listingCancelled_ = cancelled;
  listing_ = true;
  setBusy(true);
  // The lambda copies `work`, so the worker still holds it after this function has returned on a
  // cancel.
  const bool done = work_->run([listing, work, cancelled] {
    try {
      listing->result =
          work(*listing->reader, [cancelled](std::size_t) { return !cancelled->load(); });
    } catch (...) {
      // The exception is kept here and rethrown on the window's thread once the wait is over, so
      // it never escapes the worker.
      listing->error = std::current_exception();
    }
  });
  setBusy(false);
  listing_ = false;
  // Only the member pointer is cleared; a worker still running keeps its own copy of the flag.
  listingCancelled_.reset();
  if (!done) return std::nullopt;
  if (listing->error) std::rethrow_exception(listing->error);
  return std::move(listing->result);
}

void EventEntryDialog::setBusy(bool busy) {
  // Only Cancel answers while a journal is read.
  for (QWidget* w : {static_cast<QWidget*>(computerAddress_), static_cast<QWidget*>(mailAddress_),
                     static_cast<QWidget*>(subject_), static_cast<QWidget*>(message_),
                     static_cast<QWidget*>(ok_)})
    w->setEnabled(!busy);
  // Find events and both lists come back only in Add mode, which matches what setMode locks.
  const bool add = mode_ == Mode::Add;
  for (QWidget* w : {static_cast<QWidget*>(findEvents_), static_cast<QWidget*>(logs_),
                     static_cast<QWidget*>(events_)})
    w->setEnabled(!busy && add);
}

void EventEntryDialog::reject() {
  // The flag is set before the wait is ended, so the abandoned worker stops reading as soon as its
  // progress is next checked.
  if (listingCancelled_) *listingCancelled_ = true;
  work_->cancel();
  QDialog::reject();
}

bool EventEntryDialog::listLogs() {
  // The default address is written into the field itself, so the listing and Ok's check both see
  // it.
  if (computerAddress_->text().isEmpty()) computerAddress_->setText(QStringLiteral("127.0.0.1"));
  const std::string computer = computerAddress_->text().toStdString();
  try {
    std::optional<std::vector<std::string>> read = readJournal(
        [computer](qm::platform::JournalReader& journal, const ListingProgress& progress) {
          return logwell::listLogs(journal, computer, progress);
        });
    if (!read) return false;
    std::vector<std::string> logs = std::move(*read);
    // The sort compares QStrings without regard to case; names that differ only in case keep their
    // journal order because the sort is stable.
    std::stable_sort(logs.begin(), logs.end(), [](const std::string& a, const std::string& b) {
      return q(a).compare(q(b), Qt::CaseInsensitive) < 0;
    });
    // The list is refilled only after a successful read; an exception skips this step and leaves
    // the old list.
    fill(logs_, logs);
    return true;
  } catch (const std::exception& e) {
    parts_.showBox(this, qm::console::errorBox(e));
    return false;
  }
}

bool EventEntryDialog::listEventNames() {
  // The event list is emptied before the read, so after a failure or cancel Ok needs a new pick of
  // an event.
  events_->clear();
  // Nothing is picked, so there is nothing to list; that counts as success.
  if (logs_->currentIndex() < 0) return true;
  const std::string computer = computerAddress_->text().toStdString();
  const std::string log = logs_->currentText().toStdString();
  try {
    std::optional<std::vector<std::string>> read = readJournal(
        [computer, log](qm::platform::JournalReader& journal, const ListingProgress& progress) {
          return logwell::listEventNames(journal, computer, log, progress);
        });
    if (!read) return false;
    fill(events_, *read);
    return true;
  } catch (const std::exception& e) {
    parts_.showBox(this, qm::console::errorBox(e));
    return false;
  }
}

void EventEntryDialog::accept() {
  QString missing;
  // Every missing field adds its own line ending in CR LF, and all of them are shown in one box.
  const auto check = [&missing](bool given, const char* text) {
    if (!given) missing += QString::fromLatin1(text) + QStringLiteral("\r\n");
  };
  check(!computerAddress_->text().isEmpty(), "You must specify a computer address!");
  check(logs_->currentIndex() >= 0, "You must select the eventlog!");
  check(events_->currentIndex() >= 0, "You must select the event!");
  check(!mailAddress_->text().isEmpty(), "You must specify the e-mail address!");
  check(!subject_->text().isEmpty(), "You must specify a subject!");
  check(!message_->toPlainText().isEmpty(), "You must specify a message!");
  if (!missing.isEmpty()) {
    parts_.showBox(this, qm::console::plainBox(missing));
    return;
  }
  const WatchedEvent event = typedEntry();
  // Only editEntry sets original_, so its presence selects the Edit path.
  if (original_) return saveEdit(event);
  // If the write fails, writeOffThread shows the error and the dialog stays open.
  if (writeOffThread([file = parts_.settingsFile, event] { file->addEvent(event); }))
    QDialog::accept();
}

WatchedEvent EventEntryDialog::typedEntry() const {
  WatchedEvent event;
  event.computerAddress = computerAddress_->text().toStdString();
  event.logName = logs_->currentText().toStdString();
  event.eventName = events_->currentText().toStdString();
  event.mailAddress = mailAddress_->text().toStdString();
  event.subject = subject_->text().toStdString();
  event.body = message();
  return event;
}

void EventEntryDialog::editEntry(const WatchedEvent& entry) {
  setMode(Mode::Edit);
  computerAddress_->setText(q(entry.computerAddress));
  fill(logs_, {entry.logName});
  logs_->setCurrentIndex(0);
  fill(events_, {entry.eventName});
  events_->setCurrentIndex(0);
  mailAddress_->setText(q(entry.mailAddress));
  subject_->setText(q(entry.subject));
  setMessage(q(entry.body));
  original_ = entry;
  // shown_ is read back from the fields rather than copied from `entry`. A body "a\rb" reads back
  // as "a\r\nb", so an untouched body is not taken for a change.
  shown_ = typedEntry();
}

bool EventEntryDialog::writeOffThread(std::function<void()> write) {
  // A write is not abandoned half-way: Cancel waits.
  return work_->runWrite(std::move(write), this, parts_.showBox, cancel_,
                         [this](bool busy) { setBusy(busy); });
}

void EventEntryDialog::saveEdit(const WatchedEvent& typed) {
  // Ok with nothing changed writes nothing.
  if (typed == shown_) {
    QDialog::accept();
    return;
  }
  // The flag is shared because updateEvent runs on the worker; it is read only after the write has
  // finished.
  auto found = std::make_shared<bool>(false);
  const bool written = writeOffThread(
      [file = parts_.settingsFile, original = *original_, typed, shown = shown_, found] {
        *found = file->updateEvent(original, [&](const WatchedEvent& current) {
          // Only what was changed here replaces the file's values.
          WatchedEvent result = current;
          const auto take = [](std::string& into, const std::string& typedValue,
                               const std::string& shownValue) {
            if (typedValue != shownValue) into = typedValue;
          };
          take(result.computerAddress, typed.computerAddress, shown.computerAddress);
          take(result.mailAddress, typed.mailAddress, shown.mailAddress);
          take(result.subject, typed.subject, shown.subject);
          take(result.body, typed.body, shown.body);
          return result;
        });
      });
  if (!written) return;
  // updateEvent found no entry matching original_, so nothing was written. The dialog closes as
  // rejected rather than adding the entry back.
  if (!*found) {
    parts_.showBox(
        this, qm::console::informationBox(QString::fromLatin1(kDeletedMeanwhile) +
                                          QStringLiteral("\r\n") + QString::fromLatin1(kNotSaved)));
    QDialog::reject();
    return;
  }
  QDialog::accept();
}

}  // namespace logwell
