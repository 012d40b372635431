/*
 * Builds the dialog for one watched service and turns its fields into a WatchedService written to
 * the settings file. Find services runs on the OffThreadWork worker: a ping through parts_.ping,
 * then the typed address's service list, then, if that is empty, the list of the other form of the
 * address the ping gave. The results go into listed_ and the combo box, whose item data is an
 * index into listed_. In Edit mode, editEntry records original_ and shown_, and saveEdit later
 * writes only the fields that differ from shown_ into the entry as the file then holds it.
 */
#include "statwell/console/ServiceEntryDialog.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "console/OffThreadWork.h"
#include "console/PageParts.h"
#include "console/PingHost.h"

namespace statwell {
namespace {

// QString::fromStdString reads the bytes as UTF-8.
QString q(const std::string& s) { return QString::fromStdString(s); }

// The memo's lines as the settings file keeps them: CR LF between lines.
std::string withCrLf(const QString& text) {
  QString t = text;
  // Existing CR LF pairs are folded to LF first so the second replace cannot double them:
  // "a\r\nb\nc" becomes "a\nb\nc", then "a\r\nb\r\nc".
  t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  t.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  return t.toStdString();
}

}  // namespace

// Every child is parented to this dialog or to its mail frame, so Qt deletes them with it; work_
// is parented here too.
ServiceEntryDialog::ServiceEntryDialog(const ConsoleParts& parts, QWidget* parent)
    : QDialog(parent), parts_(parts), work_(new qm::console::OffThreadWork(this)) {
  computerAddress_ = new QLineEdit(this);
  findServices_ = new QPushButton(QStringLiteral("&Find services"), this);
  // With auto-default off, Enter in a field presses Ok, the default button, rather than Find
  // services.
  findServices_->setAutoDefault(false);
  services_ = new QComboBox(this);
  // Not editable, so a service can only be picked from the found list and currentData always holds
  // an index into listed_.
  services_->setEditable(false);
  services_->setMaxVisibleItems(10);
  services_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  services_->setMinimumContentsLength(20);

  auto* mailFrame = new QGroupBox(this);
  mailAddress_ = new QLineEdit(mailFrame);
  subject_ = new QLineEdit(mailFrame);
  message_ = new QPlainTextEdit(mailFrame);
  auto* placeholders = new QLabel(QString::fromLatin1(kPlaceholders), mailFrame);
  // Selectable, so the placeholder names can be copied into the subject or message.
  placeholders->setTextInteractionFlags(Qt::TextSelectableByMouse);
  placeholders->setToolTip(QStringLiteral(
      "Replaced when the mail is sent: [hostname] by the computer's own host name, [time] by "
      "the time of the change (ISO 8601 with its UTC offset)."));
  auto* mailFields = new QVBoxLayout(mailFrame);
  mailFields->addWidget(qm::console::fieldCaption(QStringLiteral("Send &mail to:"), mailAddress_));
  mailFields->addWidget(mailAddress_);
  mailFields->addWidget(qm::console::fieldCaption(QStringLiteral("S&ubject:"), subject_));
  mailFields->addWidget(subject_);
  mailFields->addWidget(qm::console::fieldCaption(QStringLiteral("Messa&ge"), message_));
  mailFields->addWidget(message_, 1);
  mailFields->addWidget(placeholders);

  states_ = new QListWidget(this);
  // One checkable row per state, in kStateBoxTexts order; editEntry and typedEntry rely on row n
  // being flag n.
  for (const char* text : kStateBoxTexts) {
    auto* item = new QListWidgetItem(QString::fromLatin1(text), states_);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
  }
  // Every state's whole text, all seven without scrolling.
  states_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  states_->setMinimumWidth(states_->sizeHintForColumn(0) + 2 * states_->frameWidth() + 4);
  // The height is one row's hint times the seven rows plus the frame at top and bottom.
  states_->setMinimumHeight(states_->sizeHintForRow(0) * states_->count() +
                            2 * states_->frameWidth());
  auto* statesLabel = qm::console::fieldCaption(
      QStringLiteral("Send E-mail when the status\n&changes to:"), states_);

  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancel_->setAutoDefault(false);
  ok_ = new QPushButton(QStringLiteral("Ok"), this);
  ok_->setDefault(true);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(
      qm::console::fieldCaption(QStringLiteral("Computer &address"), computerAddress_));
  auto* addressRow = new QHBoxLayout;
  addressRow->addWidget(computerAddress_, 1);
  addressRow->addWidget(findServices_);
  layout->addLayout(addressRow);
  layout->addWidget(qm::console::fieldCaption(QStringLiteral("&Services"), services_));
  layout->addWidget(services_);
  auto* middle = new QHBoxLayout;
  // The mail fields get three parts of the middle row's width and the state list two.
  middle->addWidget(mailFrame, 3);
  auto* statesColumn = new QVBoxLayout;
  statesColumn->addWidget(statesLabel);
  statesColumn->addWidget(states_, 1);
  middle->addLayout(statesColumn, 2);
  layout->addLayout(middle, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cancel_);
  buttons->addWidget(ok_);
  layout->addLayout(buttons);
  resize(522, 361);  // grows to what its texts need in a larger font

  // The tab order runs top to bottom, as the layout does, and ends with Cancel and then Ok.
  setTabOrder(computerAddress_, findServices_);
  setTabOrder(findServices_, services_);
  setTabOrder(services_, mailAddress_);
  setTabOrder(mailAddress_, subject_);
  setTabOrder(subject_, message_);
  setTabOrder(message_, states_);
  setTabOrder(states_, cancel_);
  setTabOrder(cancel_, ok_);

  connect(findServices_, &QPushButton::clicked, this, &ServiceEntryDialog::findServices);
  connect(ok_, &QPushButton::clicked, this, &ServiceEntryDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &ServiceEntryDialog::reject);
  // Each change to the memo is checked against messageRoom_ after it has happened.
  connect(message_, &QPlainTextEdit::textChanged, this, &ServiceEntryDialog::limitMessage);
  // setMode also clears original_, so a new dialog saves as an add.
  setMode(Mode::Add);
}

ServiceEntryDialog::~ServiceEntryDialog() {
  // The memo's signals must not reach this half-destroyed dialog.
  disconnect(message_, nullptr, this, nullptr);
}

void ServiceEntryDialog::setMode(Mode mode) {
  mode_ = mode;
  // With original_ cleared, the next accept adds a new entry, unless editEntry sets original_
  // again after this call.
  original_.reset();
  const bool add = mode == Mode::Add;
  setWindowTitle(add ? QStringLiteral("Add service") : QStringLiteral("Edit service"));
  computerAddress_->setReadOnly(!add);
  services_->setEnabled(add);
  findServices_->setEnabled(add);
  // Locked fields take the Button colour as their base so that they look read-only; open fields
  // keep the normal Base colour.
  const QColor colour = palette().color(add ? QPalette::Base : QPalette::Button);
  for (QWidget* w : {static_cast<QWidget*>(computerAddress_), static_cast<QWidget*>(services_)}) {
    QPalette p = w->palette();
    p.setColor(QPalette::Base, colour);
    w->setPalette(p);
  }
}

void ServiceEntryDialog::setMessage(const QString& text) {
  // The flag keeps limitMessage from cutting the text while it is set.
  settingMessage_ = true;
  message_->setPlainText(text);
  settingMessage_ = false;
  // The room is the larger of 160 and the text's length: a 200-character body gives room 200, a
  // 30-character body leaves 160.
  messageRoom_ = std::max<int>(kMessageLimit, static_cast<int>(message_->toPlainText().size()));
}

void ServiceEntryDialog::setStateChecked(int box, bool checked) {
  states_->item(box)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

void ServiceEntryDialog::limitMessage() {
  if (settingMessage_) return;
  const QString text = message_->toPlainText();
  const int length = static_cast<int>(text.size());
  // A text that came longer from the file is kept; typing cannot make it longer still.
  if (length <= messageRoom_) return;
  // What was typed or pasted beyond the room is dropped where it went in.
  QTextCursor cursor = message_->textCursor();
  const int end = cursor.position();
  // Example: room 160, and a paste that ends at cursor 100 leaves 165 characters. The excess is 5
  // and start is 95, so characters 95 to 99 are removed and the cursor goes back to 95.
  const int excess = length - messageRoom_;
  // When the cursor is nearer the start than the excess is long, start stops at 0.
  const int start = std::max(0, end - excess);
  // The flag keeps this replacing setPlainText from re-entering the slot.
  settingMessage_ = true;
  message_->setPlainText(text.left(start) + text.mid(end));
  settingMessage_ = false;
  // setPlainText moved the cursor, so it is put back at the cut, limited to the new length.
  cursor = message_->textCursor();
  cursor.setPosition(std::min(start, static_cast<int>(message_->toPlainText().size())));
  message_->setTextCursor(cursor);
}

int ServiceEntryDialog::indexOfName(const QString& text) const {
  // The match is a case-sensitive prefix of the entry text, which starts with the display name; an
  // all-blank text matches the first entry, since indexOf of an empty string is 0.
  const QString wanted = text.trimmed();
  for (int i = 0; i < services_->count(); ++i)
    if (services_->itemText(i).indexOf(wanted) == 0) return i;
  return -1;
}

// Appends to listed_ and the combo rather than replacing them, so the caller clears both first.
// Each item's data is its index in listed_, which lets typedEntry find the ServiceInfo even though
// the combo order is sorted.
void ServiceEntryDialog::fillServices(const ServiceList& list) {
  // The list keeps its entries sorted (letter case aside); a stable sort keeps the search's
  // order among equal texts.
  std::vector<int> order;
  for (int i = 0; i < list.count(); ++i) order.push_back(i);
  // Indices are sorted and the list itself is left as it is; the comparison ignores case, so
  // "apache (...)" comes before "Bluetooth (...)".
  std::stable_sort(order.begin(), order.end(), [&list](int a, int b) {
    return q(entryText(*list.service(a)))
               .compare(q(entryText(*list.service(b))), Qt::CaseInsensitive) < 0;
  });
  for (int i : order) {
    listed_.push_back(*list.service(i));
    services_->addItem(q(entryText(listed_.back())), static_cast<int>(listed_.size() - 1));
  }
  // Nothing is chosen after a listing; while currentText is empty, accept reports that no service
  // is selected.
  services_->setCurrentIndex(-1);
}

bool ServiceEntryDialog::finding() const { return work_->busy(); }

void ServiceEntryDialog::setBusy(bool busy) {
  // Only Cancel answers while the computer is asked.
  for (QWidget* w : {static_cast<QWidget*>(computerAddress_), static_cast<QWidget*>(findServices_),
                     static_cast<QWidget*>(services_), static_cast<QWidget*>(ok_)})
    w->setEnabled(!busy);
  // When the search ends, Add mode enables all four widgets again. Edit mode locks the service
  // combo and Find services again, while the address edit stays enabled but read-only, as setMode
  // left it.
  if (busy) return;
  const bool add = mode_ == Mode::Add;
  services_->setEnabled(add);
  findServices_->setEnabled(add);
}

void ServiceEntryDialog::findServices() {
  // A second click while a search is running is ignored.
  if (work_->busy()) return;
  services_->clear();
  listed_.clear();
  // An empty address is filled in with the loopback address, and that address is searched.
  if (computerAddress_->text().isEmpty()) computerAddress_->setText(QStringLiteral("127.0.0.1"));
  const std::string typed = computerAddress_->text().toStdString();

  // Ping, then the typed address's services, then those of the other form of the address.
  struct Found {
    std::optional<PingAnswer> answer;
    std::optional<ServiceList> first, second;
    std::string other;
    bool official = false;
    std::exception_ptr error;
  };
  auto found = std::make_shared<Found>();
  setBusy(true);
  // The lambda copies everything it uses (the address, ping, ssh program and enumerator) and
  // touches no widget from the worker. When run returns false, nothing is shown.
  const bool done = work_->run([found, typed, ping = parts_.ping, ssh = parts_.sshProgram,
                                enumerator = parts_.serviceEnumerator] {
    try {
      // The agents reach "user@host" or an ssh alias over ssh; its host answers the pings.
      found->answer = ping(qm::console::hostToPing(typed, ssh));
      // No echo: neither listing is tried, and the window then reports the failed ping.
      if (!found->answer) return;
      found->first.emplace(*enumerator, typed);
      // Any service at the typed address ends the search, and second stays empty.
      if (found->first->count() > 0) return;
      // The typed text is the official name: try the number; otherwise the official name.
      found->official = found->answer->hostName == typed;
      found->other = found->official ? found->answer->hostIp : found->answer->hostName;
      found->second.emplace(*enumerator, found->other);
    } catch (...) {
      // The exception goes back as an exception_ptr and is rethrown on the window's thread.
      found->error = std::current_exception();
    }
  });
  // The widgets are unlocked whether the run finished or was cancelled.
  setBusy(false);
  if (!done) return;
  if (found->error) {
    // Rethrowing inside runGuarded lets runGuarded turn the exception into its box.
    qm::console::runGuarded(parts_.showBox, this,
                            [&found] { std::rethrow_exception(found->error); });
    return;
  }
  if (!found->answer) {
    parts_.showBox(this,
                   qm::console::plainBox(QStringLiteral("Unable to ping the specified computer")));
    return;
  }
  // From here on answer is set, so first has been emplaced; second exists only because first was
  // empty.
  if (found->first->count() > 0) {
    fillServices(*found->first);
    return;
  }
  // When both listings are empty, no box is shown and the combo stays empty.
  if (found->second->count() == 0) return;
  const QString text =
      QStringLiteral("The specified computer address did not work.\r\n") +
      (found->official ? QStringLiteral("Tried with the IP number instead.\r\n")
                       : QStringLiteral("Tried with the computer name instead.\r\n")) +
      QStringLiteral("Changed the computer address from \"") + q(typed) +
      QStringLiteral("\" to \"") + q(found->other) + QStringLiteral("\"");
  parts_.showBox(this, qm::console::plainBox(text));
  // The address field takes the form that worked, so the saved entry uses it.
  computerAddress_->setText(q(found->other));
  fillServices(*found->second);
}

void ServiceEntryDialog::reject() {
  // Only the find work is abandoned here; a write made through runWrite is waited for, as
  // writeOffThread notes.
  work_->cancel();
  QDialog::reject();
}

void ServiceEntryDialog::editEntry(const WatchedService& entry) {
  setMode(Mode::Edit);
  computerAddress_->setText(q(entry.computerAddress));
  services_->clear();
  // listed_ holds only this entry's service, with the same "OWN" type that listings use and an
  // empty state, so typedEntry gives back the same two names.
  listed_.assign(1, ServiceInfo{entry.serviceName, entry.displayName, "OWN", ""});
  // The entry's own service, named exactly: display names may share their beginnings.
  services_->addItem(
      q(entry.displayName) + QStringLiteral(" (") + q(entry.serviceName) + QStringLiteral(")"), 0);
  services_->setCurrentIndex(0);
  mailAddress_->setText(q(entry.mailAddress));
  subject_->setText(q(entry.subject));
  setMessage(q(entry.body));
  const bool flags[] = {entry.onStopped,      entry.onRunning,     entry.onPaused,
                        entry.onStartPending, entry.onStopPending, entry.onContinuePending,
                        entry.onPausePending};
  for (int i = 0; i < 7; ++i) setStateChecked(i, flags[i]);
  // Set after setMode, which cleared original_. shown_ is read back from the fields, so it has
  // typedEntry's own conversions, such as CR LF in the body, and an unchanged Ok compares equal.
  original_ = entry;
  shown_ = typedEntry();
}

WatchedService ServiceEntryDialog::typedEntry() const {
  WatchedService entry;
  entry.computerAddress = computerAddress_->text().toStdString();
  // If no item is chosen, or the index is out of range, the service and display names stay empty.
  const int chosen = services_->currentIndex() < 0 ? -1 : services_->currentData().toInt();
  if (chosen >= 0 && chosen < static_cast<int>(listed_.size())) {
    entry.serviceName = listed_[static_cast<std::size_t>(chosen)].serviceName;
    entry.displayName = listed_[static_cast<std::size_t>(chosen)].displayName;
  }
  entry.mailAddress = mailAddress_->text().toStdString();
  entry.subject = subject_->text().toStdString();
  entry.body = withCrLf(message_->toPlainText());
  bool* flags[] = {&entry.onStopped,      &entry.onRunning,     &entry.onPaused,
                   &entry.onStartPending, &entry.onStopPending, &entry.onContinuePending,
                   &entry.onPausePending};
  // Row i maps to the i-th flag, in the same order that editEntry uses.
  for (int i = 0; i < 7; ++i) *flags[i] = states_->item(i)->checkState() == Qt::Checked;
  return entry;
}

bool ServiceEntryDialog::writeOffThread(std::function<void()> write) {
  // A write is not abandoned half-way: Cancel waits.
  return work_->runWrite(std::move(write), this, parts_.showBox, cancel_,
                         [this](bool busy) { setBusy(busy); });
}

void ServiceEntryDialog::saveEdit(const WatchedService& typed) {
  // Ok with nothing changed writes nothing.
  if (typed == shown_) {
    QDialog::accept();
    return;
  }
  // The worker sets gone, and gone is read here only after the write has returned.
  auto gone = std::make_shared<bool>(false);
  const bool saved = writeOffThread([write = parts_.settingsWrite, file = parts_.settingsFile,
                                     original = *original_, typed, shown = shown_, gone] {
    write([&] {
      // The entry as the file has it now; only what was changed here replaces its values.
      std::optional<WatchedService> current;
      // The entry is looked up by the address and service name it was loaded with; Edit mode
      // cannot change either.
      for (WatchedService& s : file->watchedServices())
        if (s.computerAddress == original.computerAddress &&
            s.serviceName == original.serviceName) {
          current = std::move(s);
          break;
        }
      if (!current) {
        *gone = true;
        return;
      }
      // Example: the mail address was edited here and the subject was not. If another console
      // changed the subject meanwhile, that subject stays and only the new mail address is
      // written.
      const auto take = [](auto& into, const auto& typedValue, const auto& shownValue) {
        if (typedValue != shownValue) into = typedValue;
      };
      take(current->mailAddress, typed.mailAddress, shown.mailAddress);
      take(current->subject, typed.subject, shown.subject);
      take(current->body, typed.body, shown.body);
      take(current->onStopped, typed.onStopped, shown.onStopped);
      take(current->onRunning, typed.onRunning, shown.onRunning);
      take(current->onPaused, typed.onPaused, shown.onPaused);
      take(current->onStartPending, typed.onStartPending, shown.onStartPending);
      take(current->onStopPending, typed.onStopPending, shown.onStopPending);
      take(current->onContinuePending, typed.onContinuePending, shown.onContinuePending);
      take(current->onPausePending, typed.onPausePending, shown.onPausePending);
      // A failed replace is also reported as a deletion made meanwhile.
      if (!file->replaceService(*current)) *gone = true;
    });
  });
  // The entry was saved but was gone, so the dialog closes through reject, and the caller treats
  // it as unchanged.
  if (saved && *gone) {
    parts_.showBox(
        this, qm::console::informationBox(QString::fromLatin1(kDeletedMeanwhile) +
                                          QStringLiteral("\r\n") + QString::fromLatin1(kNotSaved)));
    QDialog::reject();
  } else if (saved) {
    QDialog::accept();
  }
}

void ServiceEntryDialog::accept() {
  // All missing fields are collected and shown in one box, one line each.
  QString missing;
  if (computerAddress_->text().isEmpty())
    missing += QStringLiteral("You must specify a computer address!\r\n");
  if (services_->currentText().isEmpty())
    missing += QStringLiteral("You must select a service!!\r\n");
  if (mailAddress_->text().isEmpty())
    missing += QStringLiteral("You must specify a e-mail address!!\r\n");
  if (subject_->text().isEmpty()) missing += QStringLiteral("You must specify a Subject!!\r\n");
  if (message_->toPlainText().isEmpty())
    missing += QStringLiteral("You must specify a message!!\r\n");
  if (!missing.isEmpty()) {
    parts_.showBox(this, qm::console::plainBox(missing));
    return;
  }
  const WatchedService entry = typedEntry();
  // A set original_ means Edit mode, whose save merges with the file; without it the entry is
  // added.
  if (original_) return saveEdit(entry);
  // The dialog closes only when the write was made; if it was not, the dialog stays open with its
  // fields.
  if (writeOffThread([write = parts_.settingsWrite, file = parts_.settingsFile, entry] {
        write([&] { file->addService(entry); });
      }))
    QDialog::accept();
}

}  // namespace statwell
