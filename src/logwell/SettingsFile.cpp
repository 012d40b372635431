/*
 * Reads and writes the settings document through typed views over pugixml nodes. Every change goes
 * through update, which takes the settings-file lock, loads the current file, lets a callback edit
 * its DetectElement and writes the whole document back atomically only when the callback returns
 * true; setSettings, addEvent, updateEvent and deleteEvent are such callbacks. load keeps the
 * file's form so the document is written back as it was read. Keys are looked up by
 * findByAttribute in the form setText stores, and the readers settings and watchedEvents load
 * without the lock.
 */
#include "logwell/SettingsFile.h"

#include <charconv>

#include "common/SettingsFileLock.h"
#include "common/XmlWriter.h"
#include "platform/FileIo.h"

namespace logwell {
namespace {

// Keys are compared in the form the file stores them: one typed with a character XML cannot carry
// matches the element that was saved with the substitute in its place.
template <typename Item, typename Collection>
Item findByAttribute(const Collection& collection, const char* attribute, std::string_view value) {
  // Converted once for the loop; an empty collection view has no children, so the result is then
  // an empty Item, and with several matches the first in document order wins.
  const std::string stored = qm::toXmlCharacters(value);
  for (pugi::xml_node child : collection.node().children(Item::kTag))
    if (child.attribute(attribute).value() == stored) return Item(child);
  return Item();
}

// Only ConversionError is turned into the fallback; any other exception passes on.
std::int32_t integerOr(const std::function<std::int32_t()>& read, std::int32_t fallback) {
  try {
    return read();
  } catch (const ConversionError&) {
    return fallback;
  }
}

}  // namespace

namespace {

// Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) about "'" + std::string(...).
std::string conversionText(std::string_view text) {
  std::string message(1, '\'');
  message.append(text);
  message.append("' is not a valid integer value");
  return message;
}

}  // namespace

ConversionError::ConversionError(std::string_view text, std::string detail)
    : qm::DetailedError(conversionText(text), std::move(detail)) {}

std::string ElementView::text(const char* attribute) const {
  // A missing attribute, or a view of an absent element, reads as an empty text.
  return node_.attribute(attribute).value();
}

pugi::xml_node ElementView::writable() const {
  // A write through a view of an absent element fails here instead of being dropped by pugixml's
  // null node.
  if (!node_) throw SettingsFileError("Invalid settings file: an element is missing");
  return node_;
}

void ElementView::setText(const char* attribute, std::string_view value) {
  pugi::xml_node node = writable();
  pugi::xml_attribute a = node.attribute(attribute);
  // A new attribute goes after the element's existing ones.
  if (!a) a = node.append_attribute(attribute);
  // In the form the file stores it, so that a NUL does not cut it short.
  a.set_value(qm::toXmlCharacters(value).c_str());
}

std::int32_t ElementView::integer(const char* attribute) const {
  const std::string value = text(attribute);
  std::string_view digits = value;
  // from_chars takes no leading '+', so one is dropped, but not before '-': "+42" gives 42, while
  // "+-5" keeps its '+' and fails instead of reading as -5; a lone "+" also fails.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  std::int32_t result = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
  // An empty or absent attribute, trailing text and a value beyond the int32 range ("3000000000")
  // all throw.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    throw ConversionError(
        value, std::string("attribute \"") + attribute + "\" of element \"" + node_.name() + "\"");
  return result;
}

void EventElement::removeTimeGenerated() { writable().remove_attribute("timegenerated"); }

EventElement LogElement::find(std::string_view eventName) const {
  return findByAttribute<EventElement>(*this, "name", eventName);
}

ComputerElement EventDetectElement::find(std::string_view address) const {
  return findByAttribute<ComputerElement>(*this, "address", address);
}

LogElement ComputerElement::find(std::string_view logName) const {
  return findByAttribute<LogElement>(*this, "name", logName);
}

DetectElement detectOf(pugi::xml_document& document) {
  pugi::xml_node root = document.document_element();
  // An empty document has a null root with an empty name, so it also throws.
  if (std::string_view(root.name()) != "detect")
    throw SettingsFileError("Invalid settings file: the root element is not \"detect\"");
  return DetectElement(root);
}

void SettingsFile::setPath(const std::filesystem::path& path) {
  path_ = path;
  qm::platform::createFileIfMissing(path, kDefaultDocument);
}

SettingsDocument SettingsFile::load() const {
  const std::string bytes = qm::platform::readFileBytes(path_);
  SettingsDocument loaded;
  // The form is found from the raw bytes before parsing and is used both to parse and to write
  // back.
  loaded.form = qm::xmlFileFormOf(bytes);
  try {
    loaded.document = qm::parseXml(bytes, loaded.form);
  } catch (qm::XmlParseError& error) {
    // The exception is caught by reference, so `throw;` rethrows it with the file detail added.
    error.setDetail(qm::fileDetail(path_, error.detail()));
    throw;
  }
  // A wrong root fails the load here, before any caller works on the document.
  loaded.detect();  // checks the root
  return loaded;
}

void SettingsFile::update(const std::function<bool(DetectElement)>& change) {
  // The lock object lives until the return, so it spans the read, the change and the write.
  const auto lock = qm::lockSettingsFile(path_);
  SettingsDocument current = load();
  if (!change(current.detect())) return;
  qm::platform::writeFileAtomically(path_, qm::serializeXml(current.document, current.form));
}

qm::Settings SettingsFile::settings() const {
  SettingsDocument current = load();
  qm::Settings result;
  const SettingsElement element = current.detect().settings();
  // Without "settings" every field keeps the default of qm::Settings.
  if (!element) return result;
  const SmtpServerElement server = element.smtpServer();
  result.smtpAddress = server.address();
  result.smtpUserId = server.userId();
  result.fromEmail = server.fromEmail();
  // A missing or unusable Port, such as "abc", gives 25.
  result.smtpPort = integerOr([&] { return server.port(); }, 25);
  result.smtpLogin = server.login();
  result.smtpCaFile = server.caFile();
  result.checkInterval = integerOr([&] { return element.checkInterval(); }, 30);
  return result;
}

void SettingsFile::setSettings(const qm::Settings& settings) {
  update([&](DetectElement detect) {
    pugi::xml_node root = detect.node();
    // Every old one goes: readers take the first, which must be the one written now.
    while (pugi::xml_node old = root.child("settings")) root.remove_child(old);
    // Appended, so the new "settings" comes after "eventdetect".
    SettingsElement element(root.append_child("settings"));
    element.setCheckInterval(settings.checkInterval);
    // A fresh "smtpserver", so attributes the old one had and these setters do not write are gone.
    SmtpServerElement server(element.node().append_child("smtpserver"));
    server.setAddress(settings.smtpAddress);
    server.setUserId(settings.smtpUserId);
    server.setFromEmail(settings.fromEmail);
    server.setPort(settings.smtpPort);
    // Only when set, so that a file without a login reads as it always did.
    if (!settings.smtpLogin.empty()) server.setLogin(settings.smtpLogin);
    if (!settings.smtpCaFile.empty()) server.setCaFile(settings.smtpCaFile);
    return true;
  });
}

namespace {

bool hasElements(pugi::xml_node node) {
  // Only element children count: whitespace or comments left in a log do not keep it.
  return node.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; });
}

// The event goes last in its log, replacing one of its own identity; the log and the computer
// are made when missing.
EventElement appendEvent(DetectElement detect, const WatchedEvent& event) {
  EventDetectElement computers = detect.eventDetect();
  if (!computers) {
    // "eventdetect" goes first, before "settings".
    computers = EventDetectElement(detect.node().prepend_child("eventdetect"));
  }
  // Lookups use the stored form of the key, so a computer typed with an unstorable character is
  // found again.
  ComputerElement computer = computers.find(event.computerAddress);
  if (!computer) {
    computer = computers.add();
    computer.setAddress(event.computerAddress);
  }
  LogElement log = computer.find(event.logName);
  if (!log) {
    log = computer.add();
    log.setName(event.logName);
  }
  // Removing the old one first puts the replacement last in its log, without the old recorded
  // time.
  if (EventElement old = log.find(event.eventName)) log.remove(old);
  EventElement element = log.add();
  element.setName(event.eventName);
  element.setMailAddress(event.mailAddress);
  element.setSubject(event.subject);
  element.setBody(event.body);
  return element;
}

// Removes the event, then its log and its computer when they are left without elements; false
// when there is no such event.
bool removeEvent(DetectElement detect, const WatchedEvent& event) {
  EventDetectElement computers = detect.eventDetect();
  // Each find on an empty view gives an empty view, so a missing computer or log ends in the false
  // below before any write could throw.
  ComputerElement computer = computers.find(event.computerAddress);
  LogElement log = computer.find(event.logName);
  EventElement element = log.find(event.eventName);
  if (!element) return false;
  log.remove(element);
  // Checked only after the removal, so a log holding other events stays.
  if (!hasElements(log.node())) computer.remove(log);
  if (!hasElements(computer.node())) computers.remove(computer);
  return true;
}

bool sameIdentity(const WatchedEvent& a, const WatchedEvent& b) {
  const auto same = [](std::string_view x, std::string_view y) {
    // Identities are compared as the file stores them, the same way findByAttribute compares keys.
    return qm::toXmlCharacters(x) == qm::toXmlCharacters(y);
  };
  return same(a.computerAddress, b.computerAddress) && same(a.logName, b.logName) &&
         same(a.eventName, b.eventName);
}

}  // namespace

void SettingsFile::addEvent(const WatchedEvent& event) {
  update([&](DetectElement detect) {
    appendEvent(detect, event);
    return true;
  });
}

bool SettingsFile::updateEvent(
    const WatchedEvent& identity,
    const std::function<WatchedEvent(const WatchedEvent& current)>& change) {
  bool found = false;
  update([&](DetectElement detect) {
    const EventElement element = detect.eventDetect()
                                     .find(identity.computerAddress)
                                     .find(identity.logName)
                                     .find(identity.eventName);
    // No such event: false, so update writes nothing and `found` stays false.
    if (!element) return false;
    found = true;
    // The identity comes from the argument, which equals the stored one in stored form; only the
    // other fields are read from the file.
    const WatchedEvent current{identity.computerAddress, identity.logName,  identity.eventName,
                               element.mailAddress(),    element.subject(), element.body()};
    const WatchedEvent changed = change(current);
    // Unchanged: nothing is written, yet `found` is already true.
    if (changed == current) return false;
    if (sameIdentity(changed, current)) {
      // Where it stands, with its recorded time: the agent goes on from there.
      EventElement same = element;
      same.setMailAddress(changed.mailAddress);
      same.setSubject(changed.subject);
      same.setBody(changed.body);
      return true;
    }
    // removeEvent can drop an emptied log and computer; appendEvent then makes them again, at the
    // end.
    removeEvent(detect, current);
    appendEvent(detect, changed);
    return true;
  });
  return found;
}

void SettingsFile::deleteEvent(const WatchedEvent& event) {
  // removeEvent returns false for an unknown event, so then nothing is written.
  update([&](DetectElement detect) { return removeEvent(detect, event); });
}

std::vector<WatchedEvent> SettingsFile::watchedEvents() const {
  SettingsDocument current = load();
  std::vector<WatchedEvent> events;
  // Empty views yield no items, so a file without "eventdetect" gives an empty list.
  for (const ComputerElement& computer : current.detect().eventDetect().items())
    for (const LogElement& log : computer.items())
      for (const EventElement& event : log.items())
        events.push_back({computer.address(), log.name(), event.name(), event.mailAddress(),
                          event.subject(), event.body()});
  return events;
}

}  // namespace logwell
