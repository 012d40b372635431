/*
 * Reads and writes the service-watch settings XML through two classes that share the helpers of
 * the anonymous namespace. The agent keeps a parsed working copy in memory, reloads it when the
 * file's stamp changes, and records last statuses in that copy only. The console loads the file
 * afresh for every call and writes each change back whole through save. Every path goes through
 * serviceDetect, which throws when "detect" or "servicedetect" is absent, and then through
 * readSettings or readServices, which turn attributes into qm::Settings and WatchedService
 * records. The agent's cached service nodes belong to one loaded document and are dropped on each
 * reload.
 */
#include "statwell/SettingsFile.h"

#include <charconv>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/TextCase.h"
#include "common/XmlWriter.h"

namespace statwell {

namespace {

// The attributes of "events", in the order of the record's flags.
struct EventFlag {
  const char* attribute;
  // The WatchedService member that the attribute sets when reading and is taken from when writing,
  // so one table drives readServices, addService and replaceService alike.
  bool WatchedService::*flag;
};
// Seven entries; every read and write loops over this table, so a flag added here is read and
// written with the others.
constexpr EventFlag kEventFlags[] = {
    {"SERVICE_STOPPED", &WatchedService::onStopped},
    {"SERVICE_RUNNING", &WatchedService::onRunning},
    {"SERVICE_PAUSED", &WatchedService::onPaused},
    {"SERVICE_START_PENDING", &WatchedService::onStartPending},
    {"SERVICE_STOP_PENDING", &WatchedService::onStopPending},
    {"SERVICE_CONTINUE_PENDING", &WatchedService::onContinuePending},
    {"SERVICE_PAUSE_PENDING", &WatchedService::onPausePending},
};

// Always throws; for example, requireChild(document, "detect") on a file without it gives: Invalid
// settings file: element "detect" is missing.
[[noreturn]] void throwMissing(const char* element) {
  throw std::runtime_error(std::string("Invalid settings file: element \"") + element +
                           "\" is missing");
}

// An empty node counts as missing and throws, so callers can chain lookups without testing each
// step.
pugi::xml_node requireChild(const pugi::xml_node& parent, const char* name) {
  pugi::xml_node child = parent.child(name);
  if (!child) throwMissing(name);
  return child;
}

// The first `element` child of `parent` whose attribute `name` (its first of that name) is `value`
// in the form the file stores it: a key typed with a character XML cannot carry matches the entry
// that was saved with the substitute in its place.
pugi::xml_node findChild(const pugi::xml_node& parent, const char* element, const char* name,
                         std::string_view value) {
  // Converted once before the loop, so every comparison is made against the stored form.
  const std::string stored = qm::toXmlCharacters(value);
  for (const pugi::xml_node& child : parent.children(element))
    if (child.attribute(name).value() == stored) return child;
  // A null node means no match; callers test it with its bool conversion.
  return {};
}

// Sets a value in the form the file stores it, so that a NUL does not cut it short.
void setStored(pugi::xml_node node, const char* name, std::string_view value) {
  // Always appends a new attribute, and every caller uses it only on an element it has just
  // created.
  node.append_attribute(name).set_value(qm::toXmlCharacters(value).c_str());
}

// Both levels are required; the error names whichever of the two is missing first.
pugi::xml_node serviceDetect(const pugi::xml_node& document) {
  return requireChild(requireChild(document, "detect"), "servicedetect");
}

// A decimal 32-bit integer with an optional sign; anything else, or a value out of range, gives
// the default.
std::int32_t readInteger(const pugi::xml_attribute& attribute, std::int32_t fallback) {
  std::string_view text = attribute.value();
  // std::from_chars takes no leading '+', so one is dropped unless a '-' follows; "+42" becomes
  // "42" and reads 42, while "+-5" and a lone "+" are kept and fail, giving the fallback.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text, a parse error, a value outside int32 such as "2147483648", or trailing text such
  // as "30s" all give the fallback.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return fallback;
  return value;
}

// Updates the first attribute of that name in place or appends one, so repeated calls never add a
// duplicate; the value is written as given, without toXmlCharacters.
void setAttribute(pugi::xml_node& element, const char* name, std::string_view value) {
  pugi::xml_attribute attribute = element.attribute(name);
  if (!attribute) attribute = element.append_attribute(name);
  attribute.set_value(std::string(value).c_str());
}

// Only the first "settings" is read. Absent attributes read as empty strings, because pugixml
// gives an empty value for a missing attribute; the numbers fall back to port 25 and an interval
// of 30.
qm::Settings readSettings(const pugi::xml_node& serviceDetectElement) {
  qm::Settings read;
  if (const pugi::xml_node element = serviceDetectElement.child("settings")) {
    const pugi::xml_node server = requireChild(element, "smtpserver");
    read.smtpAddress = server.attribute("address").value();
    read.smtpUserId = server.attribute("userID").value();
    read.fromEmail = server.attribute("fromemail").value();
    read.smtpPort = readInteger(server.attribute("port"), 25);
    read.smtpLogin = server.attribute("login").value();
    read.smtpCaFile = server.attribute("cafile").value();
    read.checkInterval = readInteger(element.attribute("checkinterval"), 30);
  }
  return read;
}

// Checks what every operation relies on before a document is taken into use.
void validate(const pugi::xml_document& document) { readSettings(serviceDetect(document)); }

// Flattens the computer/service nesting into one list in document order, with each record copying
// its computer's address. Only the agent's working copy passes true; the console's callers pass
// false.
std::vector<WatchedService> readServices(const pugi::xml_node& serviceDetectElement,
                                         bool withLastStatus) {
  std::vector<WatchedService> list;
  for (const pugi::xml_node& computer : serviceDetectElement.children("computer")) {
    for (const pugi::xml_node& service : computer.children("service")) {
      WatchedService record;
      record.computerAddress = computer.attribute("address").value();
      record.serviceName = service.attribute("name").value();
      record.displayName = service.attribute("display").value();
      record.mailAddress = service.attribute("mailaddress").value();
      record.subject = service.attribute("subject").value();
      record.body = service.attribute("body").value();
      if (withLastStatus) record.lastStatus = service.attribute("laststatus").value();
      // Each "events" overwrites all flags, so the last one counts.
      for (const pugi::xml_node& events : service.children("events")) {
        // A flag is set only by the exact text "True". An absent attribute, or text such as
        // "true", clears it, and a service without "events" keeps all flags false.
        for (const EventFlag& event : kEventFlags)
          record.*event.flag =
              std::string_view(events.attribute(event.attribute).value()) == "True";
      }
      list.push_back(std::move(record));
    }
  }
  return list;
}

// Addresses and names hold no NUL, so the pair maps to the key one to one.
std::string serviceKey(std::string_view computerAddress, std::string_view serviceName) {
  // For example, ("host1", "sshd") gives "host1", a NUL, then "sshd", which is distinct from the
  // key of ("host1s", "shd").
  std::string key(computerAddress);
  key += '\0';
  key += serviceName;
  return key;
}

}  // namespace

namespace agent {

// Starting from the default document lets settings() and watchedServices() work before any file is
// read.
SettingsFile::SettingsFile() : workingCopy_(qm::parseXml(kAgentDefaultDocument)) {}

void SettingsFile::setPath(const std::filesystem::path& path) {
  path_ = path;
  // A zero stamp makes the next reloadIfChanged load the new path even when its stamp equals that
  // of the old file.
  fileStamp_ = {};
  absenceNoticed_ = false;
  // The notice is kept only when createFileIfMissing reports true, and it waits for
  // takeAbsenceNotice.
  if (qm::platform::createFileIfMissing(path, kAgentDefaultDocument)) {
    absenceNotice_ = "The settings file " + path.string() +
                     " did not exist; an empty one was written, and no service is watched until "
                     "services are added to it";
  }
}

void SettingsFile::reloadIfChanged() {
  const std::optional<qm::platform::FileStamp> stamp = qm::platform::fileStamp(path_);
  if (!stamp) {
    // std::exchange sets the flag and returns its old value, so only the first failed check of an
    // absence stores a notice; later checks return quietly.
    if (!std::exchange(absenceNoticed_, true)) {
      absenceNotice_ = "The settings file " + path_.string() +
                       " does not exist; the services last read from it are watched until it is "
                       "back";
    }
    return;
  }
  // Finding the file clears the flag, so a later absence is reported again.
  absenceNoticed_ = false;
  // An unchanged stamp keeps the working copy and its service index as they are.
  if (*stamp == fileStamp_) return;
  fileStamp_ = *stamp;

  // Each status stays with its own computer and service, and with its occurrence when the pair
  // is listed more than once: a name on two computers, or twice, must not swap statuses.
  std::unordered_map<std::string, std::vector<std::string>> lastStatusesByKey;
  // Moves the statuses out of a temporary list, grouped by key in document order; sshd listed
  // twice on host1 with RUNNING and then STOPPED gives that key the vector [RUNNING, STOPPED].
  for (WatchedService& known : watchedServices())
    lastStatusesByKey[serviceKey(known.computerAddress, known.serviceName)].push_back(
        std::move(known.lastStatus));

  // The file is parsed into a local document and validated first, so a parse or validation error
  // leaves workingCopy_ untouched.
  pugi::xml_document loaded = qm::loadXmlFile(path_);
  validate(loaded);
  std::unordered_map<std::string, std::size_t> occurrences;
  for (pugi::xml_node computer : serviceDetect(loaded).children("computer")) {
    for (pugi::xml_node service : computer.children("service")) {
      const std::string key =
          serviceKey(computer.attribute("address").value(), service.attribute("name").value());
      const auto known = lastStatusesByKey.find(key);
      // The post-increment gives 0 for a key's first occurrence and 1 for its second, matching the
      // vector built above; an occurrence past the old count, such as a newly added duplicate,
      // gets no laststatus.
      const std::size_t occurrence = occurrences[key]++;
      if (known != lastStatusesByKey.end() && occurrence < known->second.size())
        setAttribute(service, "laststatus", known->second[occurrence]);
    }
  }
  // Replacing the document leaves the cached nodes pointing into the old one, so both caches are
  // cleared and the index is rebuilt on the next setLastStatus.
  workingCopy_ = std::move(loaded);
  firstServiceByKey_.clear();
  servicesInOrder_.clear();
  serviceIndexBuilt_ = false;
}

void SettingsFile::reload() {
  fileStamp_ = {};
  reloadIfChanged();
}

// Reads the working copy anew on each call; no settings are cached.
qm::Settings SettingsFile::settings() const { return readSettings(serviceDetect(workingCopy_)); }

std::vector<WatchedService> SettingsFile::watchedServices() const {
  return readServices(serviceDetect(workingCopy_), true);
}

// Built once per load. emplace keeps the first node of a duplicated key, while servicesInOrder_
// holds every service, walked in the same order as readServices so that indexes match
// watchedServices().
void SettingsFile::buildServiceIndex() {
  if (serviceIndexBuilt_) return;
  for (const pugi::xml_node& computer : serviceDetect(workingCopy_).children("computer")) {
    for (const pugi::xml_node& service : computer.children("service")) {
      firstServiceByKey_.emplace(
          serviceKey(computer.attribute("address").value(), service.attribute("name").value()),
          service);
      servicesInOrder_.push_back(service);
    }
  }
  serviceIndexBuilt_ = true;
}

void SettingsFile::setLastStatus(std::string_view computerAddress, std::string_view serviceName,
                                 std::string_view statusName) {
  buildServiceIndex();
  const auto found = firstServiceByKey_.find(serviceKey(computerAddress, serviceName));
  if (found == firstServiceByKey_.end()) return;
  pugi::xml_node service = found->second;
  setAttribute(service, "laststatus", statusName);
}

void SettingsFile::setLastStatus(std::size_t index, std::string_view statusName) {
  buildServiceIndex();
  if (index >= servicesInOrder_.size()) return;
  pugi::xml_node service = servicesInOrder_[index];
  setAttribute(service, "laststatus", statusName);
}

std::string SettingsFile::xmlText() const { return qm::serializeXml(workingCopy_); }

}  // namespace agent

namespace console {

// Unlike the agent, this ignores the result of createFileIfMissing and keeps no notice.
void SettingsFile::setPath(const std::filesystem::path& path) {
  path_ = path;
  qm::platform::createFileIfMissing(path, kConsoleDefaultDocument);
}

// A fresh parse on every call; each reader and writer below starts here, so none of them works on
// a cached copy.
pugi::xml_document SettingsFile::load() const { return qm::loadXmlFile(path_); }

qm::Settings SettingsFile::settings() const { return readSettings(serviceDetect(load())); }

std::vector<WatchedService> SettingsFile::watchedServices() const {
  return readServices(serviceDetect(load()), false);
}

void SettingsFile::setSettings(const qm::Settings& settings) {
  // The document is changed in memory and written only by save at the end, so a throw before that
  // leaves the file as it was.
  pugi::xml_document document = load();
  pugi::xml_node detect = serviceDetect(document);
  // Every old one goes: readers take the first, which must be the one written now.
  while (pugi::xml_node old = detect.child("settings")) detect.remove_child(old);
  pugi::xml_node element = detect.append_child("settings");
  pugi::xml_node server = element.append_child("smtpserver");
  server.append_attribute("address").set_value(settings.smtpAddress.c_str());
  server.append_attribute("userID").set_value(settings.smtpUserId.c_str());
  server.append_attribute("fromemail").set_value(settings.fromEmail.c_str());
  // The port and the interval are written as decimal text, which readInteger reads back; a port of
  // 587 is written as "587".
  server.append_attribute("port").set_value(std::to_string(settings.smtpPort).c_str());
  // Only when set, so that a file without a login reads as it always did.
  if (!settings.smtpLogin.empty()) setStored(server, "login", settings.smtpLogin);
  if (!settings.smtpCaFile.empty()) setStored(server, "cafile", settings.smtpCaFile);
  element.append_attribute("checkinterval")
      .set_value(std::to_string(settings.checkInterval).c_str());
  save(document);
}

void SettingsFile::addService(const WatchedService& service) {
  pugi::xml_document document = load();
  pugi::xml_node detect = serviceDetect(document);
  // The computer is looked up in stored form; a new computer is appended under servicedetect,
  // after any element already there.
  pugi::xml_node computer = findChild(detect, "computer", "address", service.computerAddress);
  if (!computer) {
    computer = detect.append_child("computer");
    setStored(computer, "address", service.computerAddress);
  } else if (pugi::xml_node old = findChild(computer, "service", "name", service.serviceName)) {
    computer.remove_child(old);
  }
  pugi::xml_node element = computer.append_child("service");
  setStored(element, "name", service.serviceName);
  setStored(element, "display", service.displayName);
  setStored(element, "mailaddress", service.mailAddress);
  setStored(element, "subject", service.subject);
  setStored(element, "body", service.body);
  // A single new events element, with all seven flags written as "True" or "False".
  pugi::xml_node events = element.append_child("events");
  for (const EventFlag& event : kEventFlags)
    events.append_attribute(event.attribute).set_value(service.*event.flag ? "True" : "False");
  save(document);
}

bool SettingsFile::replaceService(const WatchedService& service) {
  pugi::xml_document document = load();
  pugi::xml_node detect = serviceDetect(document);
  const pugi::xml_node computer = findChild(detect, "computer", "address", service.computerAddress);
  pugi::xml_node element =
      computer ? findChild(computer, "service", "name", service.serviceName) : pugi::xml_node();
  if (!element) return false;
  // Picks, from the records read back, the one whose address and name convert to the attribute
  // values of the nodes found above.
  const auto sameEntry = [&](const WatchedService& s) {
    return qm::toXmlCharacters(s.computerAddress) == computer.attribute("address").value() &&
           qm::toXmlCharacters(s.serviceName) == element.attribute("name").value();
  };
  // The first matching record decides. Stored records carry an empty lastStatus, so equality also
  // requires an empty lastStatus in the argument.
  for (const WatchedService& stored : readServices(detect, false))
    if (sameEntry(stored)) {
      // Returning without save leaves the file's bytes untouched.
      if (stored == service) return true;
      break;
    }
  // Unlike setStored, this updates an existing attribute in place, so attributes the console does
  // not write, such as laststatus, keep their place and value.
  const auto set = [&element](const char* name, std::string_view value) {
    pugi::xml_attribute attribute = element.attribute(name);
    if (!attribute) attribute = element.append_attribute(name);
    attribute.set_value(qm::toXmlCharacters(value).c_str());
  };
  set("display", service.displayName);
  set("mailaddress", service.mailAddress);
  set("subject", service.subject);
  set("body", service.body);
  // Readers take the flags of the last "events".
  pugi::xml_node events = element.last_child();
  while (events && std::string_view(events.name()) != "events") events = events.previous_sibling();
  // When there is no events element at all, one is appended and then filled.
  if (!events) events = element.append_child("events");
  // Each flag is updated or added on that last events element, and its other attributes are left
  // as they are.
  for (const EventFlag& event : kEventFlags) {
    pugi::xml_attribute attribute = events.attribute(event.attribute);
    if (!attribute) attribute = events.append_attribute(event.attribute);
    attribute.set_value(service.*event.flag ? "True" : "False");
  }
  save(document);
  return true;
}

void SettingsFile::deleteService(std::string_view computerAddress, std::string_view serviceName) {
  pugi::xml_document document = load();
  pugi::xml_node detect = serviceDetect(document);
  if (pugi::xml_node computer = findChild(detect, "computer", "address", computerAddress)) {
    if (pugi::xml_node service = findChild(computer, "service", "name", serviceName)) {
      computer.remove_child(service);
      // first_child counts any child node, not only services, so a computer that still holds other
      // content stays.
      if (!computer.first_child()) detect.remove_child(computer);
    }
  }
  save(document);
}

void SettingsFile::save(const pugi::xml_document& document) {
  qm::platform::writeFileAtomically(path_, qm::serializeXml(document));
}

}  // namespace console

}  // namespace statwell
