#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "common/Settings.h"
#include "common/XmlWriter.h"

// The event watch's settings file "Logwell.xml", shared by the console and the agent:
//
//   <detect><eventdetect>
//     <computer address><eventlog name><event name mailaddress subject body timegenerated/>...
//   </eventdetect><settings checkinterval><smtpserver address userID fromemail Port [login]
//   [cafile]/></settings>
//   </detect>
//
// All data is in attributes. The file keeps the declaration (and so the encoding) it was read with.
// Every change is applied to the file's current content under the settings-file lock and saved
// atomically, so that the console's and the agent's changes never overwrite each other.

namespace logwell {

inline constexpr std::string_view kSettingsFileName = "Logwell.xml";

// Written when the console finds no file.
inline constexpr std::string_view kDefaultDocument =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><detect><eventdetect></eventdetect><settings>"
    "<smtpserver></smtpserver></settings></detect>\r\n";

// An integer attribute that is absent, empty or not a 32-bit decimal number:
// "'abc' is not a valid integer value", with the attribute it came from as the detail
// ("attribute \"Port\" of element \"smtpserver\"").
class ConversionError : public qm::DetailedError {
 public:
  explicit ConversionError(std::string_view text, std::string detail = {});
};

// A settings file without the "detect" root element.
class SettingsFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Views over the elements of a document. A view of an absent element reads as empty (texts empty,
// no children); writing through it is an error.
class ElementView {
 public:
  explicit ElementView(pugi::xml_node node = {}) : node_(node) {}
  pugi::xml_node node() const { return node_; }
  explicit operator bool() const { return static_cast<bool>(node_); }

 protected:
  std::string text(const char* attribute) const;
  void setText(const char* attribute, std::string_view value);
  std::int32_t integer(const char* attribute) const;  // throws ConversionError
  pugi::xml_node writable() const;

  pugi::xml_node node_;
};

class SmtpServerElement : public ElementView {
 public:
  using ElementView::ElementView;
  std::string address() const { return text("address"); }
  void setAddress(std::string_view v) { setText("address", v); }
  std::string userId() const { return text("userID"); }
  void setUserId(std::string_view v) { setText("userID", v); }
  std::string fromEmail() const { return text("fromemail"); }
  void setFromEmail(std::string_view v) { setText("fromemail", v); }
  std::int32_t port() const { return integer("Port"); }
  void setPort(std::int32_t v) { setText("Port", std::to_string(v)); }
  // Authenticated submission; empty or absent: none.
  std::string login() const { return text("login"); }
  void setLogin(std::string_view v) { setText("login", v); }
  std::string caFile() const { return text("cafile"); }
  void setCaFile(std::string_view v) { setText("cafile", v); }
};

class SettingsElement : public ElementView {
 public:
  using ElementView::ElementView;
  std::int32_t checkInterval() const { return integer("checkinterval"); }
  void setCheckInterval(std::int32_t v) { setText("checkinterval", std::to_string(v)); }
  SmtpServerElement smtpServer() const { return SmtpServerElement(node_.child("smtpserver")); }
};

class EventElement : public ElementView {
 public:
  using ElementView::ElementView;
  static constexpr const char* kTag = "event";
  std::string name() const { return text("name"); }
  void setName(std::string_view v) { setText("name", v); }
  std::string mailAddress() const { return text("mailaddress"); }
  void setMailAddress(std::string_view v) { setText("mailaddress", v); }
  std::string subject() const { return text("subject"); }
  void setSubject(std::string_view v) { setText("subject", v); }
  std::string body() const { return text("body"); }
  void setBody(std::string_view v) { setText("body", v); }
  // Empty when none is recorded (attribute empty or absent).
  std::string timeGenerated() const { return text("timegenerated"); }
  void setTimeGenerated(std::string_view v) { setText("timegenerated", v); }
  void removeTimeGenerated();
};

// A collection view: its item elements in document order; other children are not counted.
template <typename Item>
class CollectionView : public ElementView {
 public:
  using ElementView::ElementView;
  std::vector<Item> items() const {
    std::vector<Item> result;
    for (pugi::xml_node child : node_.children(Item::kTag)) result.emplace_back(child);
    return result;
  }
  std::size_t count() const { return items().size(); }
  Item item(std::size_t index) const { return items().at(index); }
  Item add() { return Item(writable().append_child(Item::kTag)); }
  void remove(const Item& item) { writable().remove_child(item.node()); }
};

class LogElement : public CollectionView<EventElement> {
 public:
  using CollectionView::CollectionView;
  static constexpr const char* kTag = "eventlog";
  std::string name() const { return text("name"); }
  void setName(std::string_view v) { setText("name", v); }
  // The first event of exactly this name; an empty view when there is none.
  EventElement find(std::string_view eventName) const;
};

class ComputerElement : public CollectionView<LogElement> {
 public:
  using CollectionView::CollectionView;
  static constexpr const char* kTag = "computer";
  std::string address() const { return text("address"); }
  void setAddress(std::string_view v) { setText("address", v); }
  LogElement find(std::string_view logName) const;
};

class EventDetectElement : public CollectionView<ComputerElement> {
 public:
  using CollectionView::CollectionView;
  ComputerElement find(std::string_view address) const;
};

// The root "detect": its first "eventdetect" and first "settings".
class DetectElement : public ElementView {
 public:
  using ElementView::ElementView;
  EventDetectElement eventDetect() const { return EventDetectElement(node_.child("eventdetect")); }
  SettingsElement settings() const { return SettingsElement(node_.child("settings")); }
};

// Throws SettingsFileError when the root element is not "detect".
DetectElement detectOf(pugi::xml_document& document);

// One watched event as the console lists and edits it.
struct WatchedEvent {
  std::string computerAddress;
  std::string logName;
  std::string eventName;
  std::string mailAddress;
  std::string subject;
  std::string body;

  friend bool operator==(const WatchedEvent&, const WatchedEvent&) = default;
};

// A document as read from the file, with the form it is written back in.
struct SettingsDocument {
  pugi::xml_document document;
  qm::XmlFileForm form;
  DetectElement detect() { return detectOf(document); }
};

class SettingsFile {
 public:
  // Remembers the path; writes the default document when no file exists there.
  void setPath(const std::filesystem::path& path);
  // Remembers the path only (the agent never creates the file).
  void bind(const std::filesystem::path& path) { path_ = path; }
  const std::filesystem::path& path() const { return path_; }

  // The mail settings and the interval; 25 and 30 for an unusable port and interval, and all
  // defaults when the document has no "settings".
  qm::Settings settings() const;
  // Replaces "settings" (the new one goes last in "detect"); attributes the console does not
  // write are dropped.
  void setSettings(const qm::Settings& settings);

  // Adds the event, replacing one of the same computer, log and name (the replacement goes last
  // in its log and has no recorded time). Keys here and below are compared in the form the file
  // stores them (qm::toXmlCharacters), so a key typed with a character XML cannot carry finds
  // its event.
  void addEvent(const WatchedEvent& event);
  // Changes the event that has the identity (computer, log and name) of `identity`, all under
  // the settings-file lock: `change` gets the event as the file has it now and returns it as it
  // shall be. With its identity unchanged, the event is changed where it stands and keeps its
  // recorded time; otherwise the result goes last in its log, replacing an event of its own
  // identity there. Nothing is written when nothing changed. Returns false, writing nothing,
  // when the file has no such event.
  bool updateEvent(const WatchedEvent& identity,
                   const std::function<WatchedEvent(const WatchedEvent& current)>& change);
  // Removes the event, then its log and its computer when they are left without elements. Does
  // nothing when there is no such event.
  void deleteEvent(const WatchedEvent& event);
  std::vector<WatchedEvent> watchedEvents() const;

  // The file's current content. Throws qm::XmlParseError, SettingsFileError or the file error.
  SettingsDocument load() const;
  // Reads the file, applies `change` and saves the result, all under the settings-file lock.
  // `change` returns false when it changed nothing; the file is then left as it is.
  void update(const std::function<bool(DetectElement)>& change);

 private:
  std::filesystem::path path_;
};

}  // namespace logwell
