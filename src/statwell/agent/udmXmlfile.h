#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pugixml.hpp>

#include "platform/FileIo.h"

// The service watch's settings file "Statwell.xml" and the records through which the agent and
// the console see it.
//
//   <detect><servicedetect>
//     <computer address="..."><service name display mailaddress subject body [laststatus]>
//       <events SERVICE_STOPPED="True|False" ... SERVICE_PAUSE_PENDING="..."></events>
//     </service></computer> ...
//     <settings checkinterval="30"><smtpserver address userID fromemail
//     port></smtpserver></settings>
//   </servicedetect></detect>
//
// Readers take the first child element of a name and walk same-named siblings in document order.
// A document without "detect" or "servicedetect", or whose first "settings" has no "smtpserver",
// raises std::runtime_error ("Invalid settings file: element \"servicedetect\" is missing");
// unparsable text raises qm::XmlParseError ("Parser error."); file errors are std::system_error.

namespace statwell {

struct TSettingsRecord {
  std::string SmtpAddress;
  std::string SmtpUserID;
  std::string FromEmail;
  std::int32_t SmtpPort = 25;
  std::int32_t CheckInterval = 30;  // seconds

  friend bool operator==(const TSettingsRecord&, const TSettingsRecord&) = default;
};

struct TServiceRecord {
  std::string ComputerAddress;
  std::string ServiceName;
  std::string ServiceDisplayName;
  std::string MailAddress;
  std::string Subject;
  std::string Body;
  bool OnStopped = false;
  bool OnRunning = false;
  bool OnPaused = false;
  bool OnStartPending = false;
  bool OnStopPending = false;
  bool OnContinuePending = false;
  bool OnPausePending = false;
  std::string LastStatus;  // agent only; empty when none is recorded

  friend bool operator==(const TServiceRecord&, const TServiceRecord&) = default;
};

// Texts are UTF-8 in memory; the file is ISO-8859-1 (see common/XmlWriter.h).

inline constexpr std::string_view kSettingsFileName = "Statwell.xml";

// Written, followed by CR LF, by whichever program first finds the file missing.
inline constexpr std::string_view kAgentDefaultDocument =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><detect><servicedetect></servicedetect>"
    "<eventdetect></eventdetect></detect>\r\n";
inline constexpr std::string_view kConsoleDefaultDocument =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><detect><servicedetect></servicedetect>"
    "</detect>\r\n";

// The watched services of one reading of the document, in document order: computers as they
// stand, the services of each computer as they stand. Records are handed out as copies.
class ServiceRecordListBase {
 public:
  virtual ~ServiceRecordListBase() = default;

  int GetCount() const { return static_cast<int>(records_.size()); }

  // Copies the record at `index`; leaves `record` unchanged when the index is outside
  // 0 ... GetCount() - 1.
  void getService(int index, TServiceRecord& record) const;

  // Appends a copy (used while the list is being filled).
  virtual void addServiceToRecordList(const TServiceRecord& record);

 protected:
  std::vector<TServiceRecord> records_;
};

namespace agent {

// The agent's settings module. It works on a working copy of the file held in memory, which
// records the last status seen of each service; the file itself is only ever created.
class TdmXmlfile {
 public:
  // The working copy starts as the agent's default document; FileDate is zero.
  TdmXmlfile();
  TdmXmlfile(const TdmXmlfile&) = delete;
  TdmXmlfile& operator=(const TdmXmlfile&) = delete;

  // Remembers the path, sets FileDate to zero, and writes the agent's default document when no
  // file exists there.
  void setXmlFilPlacering(const std::filesystem::path& path);

  // Reloads the working copy when the file has changed since it was last loaded, carrying the
  // recorded last statuses over to services of the same name (letter case ignored; a name watched
  // on several computers gets the status of its first record). The new FileDate is remembered
  // before the file is read, so a broken file is not tried again until it changes once more. On
  // any error the working copy stays as it was and the error goes to the caller.
  void refreshXml();

  // The settings from the working copy; defaults when it has no "settings" element.
  void getSettings(TSettingsRecord& settings) const;

  // Records the status as "laststatus" of the first service with exactly this computer address
  // and service name, in the working copy only. Does nothing when there is no such service.
  void setLastStatus(std::string_view computerAddress, std::string_view serviceName,
                     std::string_view statusName);

  const std::filesystem::path& FileName() const { return fileName_; }

  // The version of the file last loaded (modification time to the nanosecond, size and inode);
  // zero when none has been loaded since setXmlFilPlacering.
  const qm::platform::FileStamp& FileDate() const { return fileDate_; }

  // The working copy in the file's serialised form (ISO-8859-1 bytes).
  std::string XmlText() const;

 private:
  friend class TServiceRecordList;

  std::filesystem::path fileName_;
  qm::platform::FileStamp fileDate_;
  pugi::xml_document workingCopy_;
  // The first service element of each computer address and service name in the working copy, so
  // that a pass over many services does not walk the document for each one. Built on first use
  // after each load; setLastStatus only adds attributes, which keeps the nodes valid.
  std::unordered_map<std::string, pugi::xml_node> firstServiceByKey_;
  bool serviceIndexBuilt_ = false;
};

// The agent's list, read from the working copy (with last statuses), with lookup by name.
class TServiceRecordList : public ServiceRecordListBase {
 public:
  TServiceRecordList() = default;
  explicit TServiceRecordList(const TdmXmlfile& settings);

  // The index of the first record whose service name matches without regard to letter case
  // (ASCII and Latin-1 letters), or -1.
  int IndexOfService(std::string_view serviceName) const;

  void addServiceToRecordList(const TServiceRecord& record) override;

 private:
  std::unordered_map<std::string, int> firstIndexByName_;  // keys in lower case
};

}  // namespace agent

namespace console {

// The console's settings module: every operation reads the file afresh and every change is
// written back at once, replacing the file as a whole.
class TdmXmlfile {
 public:
  // Remembers the path and writes the console's default document when no file exists there.
  void setXmlFilPlacering(const std::filesystem::path& path);

  // The settings from the file; defaults when it has no "settings" element.
  void getSettings(TSettingsRecord& settings) const;

  // Replaces the "settings" element (the new one goes last) and writes the file.
  void setSettings(const TSettingsRecord& settings);

  // Adds the entry, or replaces the entry with the same computer address and service name (the
  // replacement goes to the end of its computer's services), and writes the file. LastStatus is
  // not written.
  void addService(const TServiceRecord& service);

  // Removes the entry, and its computer when that is left empty, and writes the file; the file
  // is rewritten unchanged when there is no such entry.
  void deleteService(std::string_view computerAddress, std::string_view serviceName);

  // Writes the document to the file (temporary file and rename; the old file's permissions stay).
  void saveXml(const pugi::xml_document& document);

  const std::filesystem::path& FileName() const { return fileName_; }

 private:
  friend class TServiceRecordList;

  pugi::xml_document loadXml() const;

  std::filesystem::path fileName_;
};

// The console's list, read from the file; it carries no last statuses and has no name lookup.
class TServiceRecordList : public ServiceRecordListBase {
 public:
  TServiceRecordList() = default;
  explicit TServiceRecordList(const TdmXmlfile& settings);
};

}  // namespace console

}  // namespace statwell
