/*
 * Reads and writes the service watch's XML settings file, whose root path is detect/servicedetect.
 * Under it sit an optional settings element with an smtpserver child, and computer elements
 * holding service elements with events flags. The agent variant keeps a parsed working copy and
 * reloads it only when the file's stamp changes. Each reload carries laststatus values over from
 * the previous copy, and setLastStatus edits that copy in memory through a lazily built node
 * index. The console variant loads the file afresh for every operation and writes changes back
 * atomically. Both fill record lists through readServices, and the agent's list also indexes
 * services by case-folded name.
 */
#include "statwell/agent/udmXmlfile.h"

#include <charconv>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/XmlWriter.h"

namespace statwell {

namespace {

// The attributes of "events", in the order of the record's flags.
struct EventFlag {
  const char* attribute;
  bool TServiceRecord::*flag;
};
// Reading and writing share this table, so each attribute name stays tied to the same flag in both
// directions.
constexpr EventFlag kEventFlags[] = {
    {"SERVICE_STOPPED", &TServiceRecord::OnStopped},
    {"SERVICE_RUNNING", &TServiceRecord::OnRunning},
    {"SERVICE_PAUSED", &TServiceRecord::OnPaused},
    {"SERVICE_START_PENDING", &TServiceRecord::OnStartPending},
    {"SERVICE_STOP_PENDING", &TServiceRecord::OnStopPending},
    {"SERVICE_CONTINUE_PENDING", &TServiceRecord::OnContinuePending},
    {"SERVICE_PAUSE_PENDING", &TServiceRecord::OnPausePending},
};

[[noreturn]] void throwMissing(const char* element) {
  throw std::runtime_error(std::string("Invalid settings file: element \"") + element +
                           "\" is missing");
}

pugi::xml_node requireChild(const pugi::xml_node& parent, const char* name) {
  pugi::xml_node child = parent.child(name);
  if (!child) throwMissing(name);
  return child;
}

// The first `element` child of `parent` whose attribute `name` (its first of that name) is `value`.
pugi::xml_node findChild(const pugi::xml_node& parent, const char* element, const char* name,
                         std::string_view value) {
  for (const pugi::xml_node& child : parent.children(element))
    if (child.attribute(name).value() == value) return child;
  return {};
}

pugi::xml_node serviceDetect(const pugi::xml_node& document) {
  return requireChild(requireChild(document, "detect"), "servicedetect");
}

// A decimal 32-bit integer with an optional sign; anything else, or a value out of range, gives
// the default.
std::int32_t readInteger(const pugi::xml_attribute& attribute, std::int32_t fallback) {
  std::string_view text = attribute.value();
  // from_chars rejects a leading '+', so it is stripped here; "+-5" keeps its '+' and falls back,
  // and "+" alone also falls back.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text ("12x"), an empty value or an out-of-range value ("99999999999") all give the
  // fallback.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return fallback;
  return value;
}

void setAttribute(pugi::xml_node& element, const char* name, std::string_view value) {
  pugi::xml_attribute attribute = element.attribute(name);
  if (!attribute) attribute = element.append_attribute(name);
  attribute.set_value(std::string(value).c_str());
}

void readSettings(const pugi::xml_node& serviceDetectElement, TSettingsRecord& settings) {
  // Building into a fresh record means a missing smtpserver throws before `settings` is touched.
  TSettingsRecord read;
  if (const pugi::xml_node element = serviceDetectElement.child("settings")) {
    const pugi::xml_node server = requireChild(element, "smtpserver");
    read.SmtpAddress = server.attribute("address").value();
    read.SmtpUserID = server.attribute("userID").value();
    read.FromEmail = server.attribute("fromemail").value();
    read.SmtpPort = readInteger(server.attribute("port"), 25);
    // A missing or unreadable attribute gives port 25 and an interval of 30 seconds.
    read.CheckInterval = readInteger(element.attribute("checkinterval"), 30);
  }
  settings = std::move(read);
}

// Checks what every operation relies on before a document is taken into use.
void validate(const pugi::xml_document& document) {
  TSettingsRecord unused;
  // This throws when detect, servicedetect or a settings element without smtpserver is found, so a
  // bad file is rejected before it replaces anything.
  readSettings(serviceDetect(document), unused);
}

void readServices(const pugi::xml_node& serviceDetectElement, bool withLastStatus,
                  ServiceRecordListBase& list) {
  for (const pugi::xml_node& computer : serviceDetectElement.children("computer")) {
    for (const pugi::xml_node& service : computer.children("service")) {
      TServiceRecord record;
      record.ComputerAddress = computer.attribute("address").value();
      record.ServiceName = service.attribute("name").value();
      record.ServiceDisplayName = service.attribute("display").value();
      record.MailAddress = service.attribute("mailaddress").value();
      record.Subject = service.attribute("subject").value();
      record.Body = service.attribute("body").value();
      // The console list passes false, so its records keep LastStatus empty.
      if (withLastStatus) record.LastStatus = service.attribute("laststatus").value();
      // Each "events" overwrites all flags, so the last one counts.
      for (const pugi::xml_node& events : service.children("events")) {
        for (const EventFlag& event : kEventFlags)
          record.*event.flag =
              std::string_view(events.attribute(event.attribute).value()) == "True";
      }
      list.addServiceToRecordList(record);
    }
  }
}

// Lower case for ASCII letters and the Latin-1 capitals U+00C0-U+00DE (but not U+00D7) in UTF-8.
std::string foldCase(std::string_view name) {
  std::string folded(name);
  for (std::size_t i = 0; i < folded.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(folded[i]);
    if (byte >= 'A' && byte <= 'Z') {
      folded[i] = static_cast<char>(byte + ('a' - 'A'));
    } else if (byte == 0xC3 && i + 1 < folded.size()) {
      const unsigned char next = static_cast<unsigned char>(folded[i + 1]);
      if (next >= 0x80 && next <= 0x9E && next != 0x97)
        folded[i + 1] = static_cast<char>(next + 0x20);
      // The continuation byte is skipped even when unchanged, so it is never read as an ASCII
      // letter.
      ++i;
    }
  }
  return folded;
}

// Addresses and names hold no NUL, so the pair maps to the key one to one.
std::string serviceKey(std::string_view computerAddress, std::string_view serviceName) {
  std::string key(computerAddress);
  // The NUL separator stops ("ab", "c") and ("a", "bc") from producing the same key.
  key += '\0';
  key += serviceName;
  return key;
}

}  // namespace

void ServiceRecordListBase::getService(int index, TServiceRecord& record) const {
  // An out-of-range index leaves `record` unchanged.
  if (index < 0 || index >= GetCount()) return;
  record = records_[static_cast<std::size_t>(index)];
}

void ServiceRecordListBase::addServiceToRecordList(const TServiceRecord& record) {
  records_.push_back(record);
}

namespace agent {

// Starting from the default document lets getSettings and the record list work before any file has
// been set.
TdmXmlfile::TdmXmlfile() : workingCopy_(qm::parseXml(kAgentDefaultDocument)) {}

void TdmXmlfile::setXmlFilPlacering(const std::filesystem::path& path) {
  fileName_ = path;
  // Clearing the stamp forces the next refreshXml to load the file, whatever its stamp.
  fileDate_ = {};
  qm::platform::createFileIfMissing(path, kAgentDefaultDocument);
}

void TdmXmlfile::refreshXml() {
  const std::optional<qm::platform::FileStamp> stamp = qm::platform::fileStamp(fileName_);
  // A missing stamp keeps the current working copy.
  if (!stamp || *stamp == fileDate_) return;
  // The stamp is stored before loading, so a file that fails to load or validate keeps the
  // previous working copy and is not read again until its stamp changes.
  fileDate_ = *stamp;

  const TServiceRecordList previous(*this);
  pugi::xml_document loaded = qm::loadXmlFile(fileName_);
  validate(loaded);
  for (pugi::xml_node computer : serviceDetect(loaded).children("computer")) {
    for (pugi::xml_node service : computer.children("service")) {
      // The match is by service name alone, case-folded, with the first occurrence winning;
      // services not found keep whatever laststatus the file itself holds.
      const int index = previous.IndexOfService(service.attribute("name").value());
      if (index < 0) continue;
      TServiceRecord known;
      previous.getService(index, known);
      setAttribute(service, "laststatus", known.LastStatus);
    }
  }
  workingCopy_ = std::move(loaded);
  // The cached nodes belong to the replaced document, so the index must be rebuilt before the next
  // setLastStatus.
  firstServiceByKey_.clear();
  serviceIndexBuilt_ = false;
}

void TdmXmlfile::getSettings(TSettingsRecord& settings) const {
  readSettings(serviceDetect(workingCopy_), settings);
}

void TdmXmlfile::setLastStatus(std::string_view computerAddress, std::string_view serviceName,
                               std::string_view statusName) {
  if (!serviceIndexBuilt_) {
    for (const pugi::xml_node& computer : serviceDetect(workingCopy_).children("computer")) {
      for (const pugi::xml_node& service : computer.children("service"))
        firstServiceByKey_.emplace(
            serviceKey(computer.attribute("address").value(), service.attribute("name").value()),
            service);
    }
    serviceIndexBuilt_ = true;
  }
  const auto found = firstServiceByKey_.find(serviceKey(computerAddress, serviceName));
  // An unknown pair is ignored; the change stays in the working copy and is not written to disk
  // here.
  if (found == firstServiceByKey_.end()) return;
  pugi::xml_node service = found->second;
  setAttribute(service, "laststatus", statusName);
}

std::string TdmXmlfile::XmlText() const { return qm::serializeXml(workingCopy_); }

TServiceRecordList::TServiceRecordList(const TdmXmlfile& settings) {
  readServices(serviceDetect(settings.workingCopy_), true, *this);
}

int TServiceRecordList::IndexOfService(std::string_view serviceName) const {
  const auto found = firstIndexByName_.find(foldCase(serviceName));
  return found == firstIndexByName_.end() ? -1 : found->second;
}

void TServiceRecordList::addServiceToRecordList(const TServiceRecord& record) {
  // The count is taken before the push, so it equals the new record's index; emplace keeps the
  // earliest index for a repeated name.
  firstIndexByName_.emplace(foldCase(record.ServiceName), GetCount());
  ServiceRecordListBase::addServiceToRecordList(record);
}

}  // namespace agent

namespace console {

void TdmXmlfile::setXmlFilPlacering(const std::filesystem::path& path) {
  fileName_ = path;
  qm::platform::createFileIfMissing(path, kConsoleDefaultDocument);
}

pugi::xml_document TdmXmlfile::loadXml() const { return qm::loadXmlFile(fileName_); }

void TdmXmlfile::getSettings(TSettingsRecord& settings) const {
  // The file is read on every call, so edits made by others show up immediately.
  const pugi::xml_document document = loadXml();
  readSettings(serviceDetect(document), settings);
}

void TdmXmlfile::setSettings(const TSettingsRecord& settings) {
  pugi::xml_document document = loadXml();
  pugi::xml_node detect = serviceDetect(document);
  // The whole element is replaced, so attributes not written below are dropped, and the new
  // element goes to the end of servicedetect.
  if (pugi::xml_node old = detect.child("settings")) detect.remove_child(old);
  pugi::xml_node element = detect.append_child("settings");
  pugi::xml_node server = element.append_child("smtpserver");
  server.append_attribute("address").set_value(settings.SmtpAddress.c_str());
  server.append_attribute("userID").set_value(settings.SmtpUserID.c_str());
  server.append_attribute("fromemail").set_value(settings.FromEmail.c_str());
  server.append_attribute("port").set_value(std::to_string(settings.SmtpPort).c_str());
  element.append_attribute("checkinterval")
      .set_value(std::to_string(settings.CheckInterval).c_str());
  saveXml(document);
}

void TdmXmlfile::addService(const TServiceRecord& service) {
  pugi::xml_document document = loadXml();
  pugi::xml_node detect = serviceDetect(document);
  pugi::xml_node computer = findChild(detect, "computer", "address", service.ComputerAddress);
  if (!computer) {
    computer = detect.append_child("computer");
    computer.append_attribute("address").set_value(service.ComputerAddress.c_str());
  } else if (pugi::xml_node old = findChild(computer, "service", "name", service.ServiceName)) {
    computer.remove_child(old);
  }
  pugi::xml_node element = computer.append_child("service");
  element.append_attribute("name").set_value(service.ServiceName.c_str());
  element.append_attribute("display").set_value(service.ServiceDisplayName.c_str());
  element.append_attribute("mailaddress").set_value(service.MailAddress.c_str());
  element.append_attribute("subject").set_value(service.Subject.c_str());
  element.append_attribute("body").set_value(service.Body.c_str());
  pugi::xml_node events = element.append_child("events");
  for (const EventFlag& event : kEventFlags)
    events.append_attribute(event.attribute).set_value(service.*event.flag ? "True" : "False");
  saveXml(document);
}

void TdmXmlfile::deleteService(std::string_view computerAddress, std::string_view serviceName) {
  pugi::xml_document document = loadXml();
  pugi::xml_node detect = serviceDetect(document);
  if (pugi::xml_node computer = findChild(detect, "computer", "address", computerAddress)) {
    if (pugi::xml_node service = findChild(computer, "service", "name", serviceName)) {
      computer.remove_child(service);
      // A computer left without any child element is removed too.
      if (!computer.first_child()) detect.remove_child(computer);
    }
  }
  // The file is rewritten even when nothing matched.
  saveXml(document);
}

void TdmXmlfile::saveXml(const pugi::xml_document& document) {
  qm::platform::writeFileAtomically(fileName_, qm::serializeXml(document));
}

TServiceRecordList::TServiceRecordList(const TdmXmlfile& settings) {
  // The console list reads the file as it is on disk and leaves out laststatus.
  const pugi::xml_document document = settings.loadXml();
  readServices(serviceDetect(document), false, *this);
}

}  // namespace console

}  // namespace statwell
