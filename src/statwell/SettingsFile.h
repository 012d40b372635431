#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "common/Settings.h"
#include "platform/FileIo.h"

// The service watch's settings file "Statwell.xml" and the records through which the agent and
// the console see it.
//
//   <detect><servicedetect>
//     <computer address="..."><service name display mailaddress subject body [laststatus]>
//       <events SERVICE_STOPPED="True|False" ... SERVICE_PAUSE_PENDING="..."></events>
//     </service></computer> ...
//     <settings checkinterval="30"><smtpserver address userID fromemail
//     port [login] [cafile]></smtpserver></settings>
//   </servicedetect></detect>
//
// Readers take the first child element of a name and walk same-named siblings in document order.
// A document without "detect" or "servicedetect", or whose first "settings" has no "smtpserver",
// raises std::runtime_error ("Invalid settings file: element \"servicedetect\" is missing");
// unparsable text raises qm::XmlParseError ("Parser error."); file errors are std::system_error.

namespace statwell {

// One watched service: a service of a computer, the mail to send and the states that send it.
struct WatchedService {
  std::string computerAddress;
  std::string serviceName;
  std::string displayName;
  std::string mailAddress;
  std::string subject;
  std::string body;
  bool onStopped = false;
  bool onRunning = false;
  bool onPaused = false;
  bool onStartPending = false;
  bool onStopPending = false;
  bool onContinuePending = false;
  bool onPausePending = false;
  std::string lastStatus;  // agent only; empty when none is recorded

  friend bool operator==(const WatchedService&, const WatchedService&) = default;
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

namespace agent {

// The agent's settings file. It works on a working copy of the file held in memory, which
// records the last status seen of each service; the file itself is only ever created.
class SettingsFile {
 public:
  // The working copy starts as the agent's default document; the file stamp is zero.
  SettingsFile();
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;

  // Remembers the path, sets the file stamp to zero, and writes the agent's default document when
  // no file exists there.
  void setPath(const std::filesystem::path& path);

  // Reloads the working copy when the file has changed since it was last loaded, carrying the
  // recorded last statuses over to the services of the same computer address and service name
  // (exactly as written; an entry listed twice keeps each occurrence's own status, in order). The
  // new stamp is remembered before the file is read, so a broken file is not tried again until it
  // changes once more. On any error the working copy stays as it was and the error goes to the
  // caller.
  void reloadIfChanged();

  // Reloads the working copy whether or not the file changed, in the same way.
  void reload();

  // The settings from the working copy; defaults when it has no "settings" element.
  qm::Settings settings() const;

  // The watched services of the working copy, in document order, with their last statuses.
  std::vector<WatchedService> watchedServices() const;

  // Records the status as "laststatus" of the first service with exactly this computer address
  // and service name, in the working copy only. Does nothing when there is no such service.
  void setLastStatus(std::string_view computerAddress, std::string_view serviceName,
                     std::string_view statusName);

  // Records the status of the service at `index` in watchedServices() order (so that an entry
  // listed twice keeps a status per occurrence), in the working copy only. Does nothing for an
  // index past the end.
  void setLastStatus(std::size_t index, std::string_view statusName);

  const std::filesystem::path& path() const { return path_; }

  // What the agent should say once about a missing file, or empty: setPath had to write the
  // default document (nothing is watched), or a reload found no file (the last one read goes on).
  // Said once per absence: again only after a reload found the file in between.
  std::string takeAbsenceNotice() { return std::exchange(absenceNotice_, {}); }

  // The version of the file last loaded (modification time to the nanosecond, size and inode);
  // zero when none has been loaded since setPath.
  const qm::platform::FileStamp& fileStamp() const { return fileStamp_; }

  // The working copy in the file's serialised form (ISO-8859-1 bytes).
  std::string xmlText() const;

 private:
  std::filesystem::path path_;
  qm::platform::FileStamp fileStamp_;
  std::string absenceNotice_;
  bool absenceNoticed_ = false;  // the file is missing and that has been said
  pugi::xml_document workingCopy_;
  // The first service element of each computer address and service name in the working copy, so
  // that a pass over many services does not walk the document for each one. Built on first use
  // after each load; setLastStatus only adds attributes, which keeps the nodes valid.
  std::unordered_map<std::string, pugi::xml_node> firstServiceByKey_;
  std::vector<pugi::xml_node> servicesInOrder_;
  bool serviceIndexBuilt_ = false;
  void buildServiceIndex();
};

}  // namespace agent

namespace console {

// The console's settings file: every operation reads the file afresh and every change is written
// back at once, replacing the file as a whole.
class SettingsFile {
 public:
  // Remembers the path and writes the console's default document when no file exists there.
  void setPath(const std::filesystem::path& path);

  // The settings from the file; defaults when it has no "settings" element.
  qm::Settings settings() const;

  // Replaces the "settings" element (the new one goes last) and writes the file.
  void setSettings(const qm::Settings& settings);

  // The watched services of the file in document order (no last statuses).
  std::vector<WatchedService> watchedServices() const;

  // Adds the entry, or replaces the entry with the same computer address and service name (the
  // replacement goes to the end of its computer's services), and writes the file. lastStatus is
  // not written. Keys here and in deleteService are compared in the form the file stores them
  // (qm::toXmlCharacters), so a key typed with a character XML cannot carry finds its entry.
  void addService(const WatchedService& service);

  // Replaces the entry with the same computer address and service name where it stands in the
  // file, keeping what the console does not write (the agent's last status), and writes the
  // file; nothing is written when the entry is already so. False, writing nothing, when the file
  // has no such entry.
  bool replaceService(const WatchedService& service);

  // Removes the entry, and its computer when that is left empty, and writes the file; the file
  // is rewritten unchanged when there is no such entry.
  void deleteService(std::string_view computerAddress, std::string_view serviceName);

  // Writes the document to the file (temporary file and rename; the old file's permissions stay).
  void save(const pugi::xml_document& document);

  const std::filesystem::path& path() const { return path_; }

 private:
  pugi::xml_document load() const;

  std::filesystem::path path_;
};

}  // namespace console

}  // namespace statwell
