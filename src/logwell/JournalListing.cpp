/*
 * Lists what the console may pick from by reading the journal through JournalReader and mapping
 * each entry with eventRecordFrom, the mapping the agent uses. Both functions open the journal
 * through an Opened guard that closes it again on every exit, select entries with
 * journalMatchesFor and journalFields, and still compare each record's log, because the matches
 * can select entries of other logs. Progress is reported every 64 entries read and can end a
 * listing early.
 */
#include "logwell/JournalListing.h"

#include <unordered_set>

#include "common/TextCase.h"
#include "logwell/EventRecord.h"

namespace logwell {
namespace {

// The callback runs at the 64th, 128th, ... entry read.
constexpr std::size_t kProgressEvery = 64;  // a cancelled listing ends soon after

// Closes the journal when a listing ends, also after an error.
struct Opened {
  qm::platform::JournalReader& journal;
  // Opens in the constructor and closes in the destructor, so an exception from select or from
  // reading still closes the journal.
  Opened(qm::platform::JournalReader& j, const std::string& computer) : journal(j) {
    journal.open(computer);
  }
  ~Opened() { journal.close(); }
};

}  // namespace

std::vector<std::string> listLogs(qm::platform::JournalReader& journal, const std::string& computer,
                                  const ListingProgress& progress) {
  const Opened opened(journal, computer);
  std::vector<std::string> logs;
  std::size_t read = 0;
  for (const std::string& log : logNames()) {
    // Every name of logNames is found by journalMatchesFor, so the optional is never empty here.
    journal.select(*journalMatchesFor(log), journalFields());
    journal.seekTail();
    // The newest records first: a log in use shows one at once.
    while (const auto entry = journal.previous()) {
      // `read` counts over all logs, so the numbers reported keep growing; a false answer returns
      // the logs found so far.
      if (progress && ++read % kProgressEvery == 0 && !progress(read)) return logs;
      // An entry the matches selected can map to another log, so only a record of this very log
      // counts; the first one is enough.
      if (eventRecordFrom(*entry).log == log) {
        logs.push_back(log);
        break;
      }
    }
  }
  return logs;
}

std::vector<std::string> listEventNames(qm::platform::JournalReader& journal,
                                        const std::string& computer, const std::string& log,
                                        const ListingProgress& progress) {
  // The name is checked before the journal is opened, so an unknown log throws without touching
  // it.
  const auto matches = journalMatchesFor(log);
  if (!matches)
    throw qm::platform::JournalError("The event log \"" + log +
                                     "\" does not exist on the computer \"" + computer + "\"");
  const Opened opened(journal, computer);
  journal.select(*matches, journalFields());
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;  // folded
  std::size_t read = 0;
  while (const auto entry = journal.next()) {
    if (progress && ++read % kProgressEvery == 0 && !progress(read)) break;
    const EventRecord record = eventRecordFrom(*entry);
    if (record.log != log) continue;
    std::string name = eventName(record);
    // `seen` holds folded names, so the first spelling is kept and a later one differing only in
    // case is dropped.
    if (seen.insert(qm::foldCase(name)).second) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace logwell
