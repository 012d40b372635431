// The event watch's check against a real journal of many records (journal files that
// systemd-journal-remote made from an export stream, read with sd-journal), compared with the same
// checks done as a full scan of each watched log from its oldest record, and our reading speed
// compared with `journalctl -o export` over the same records.
//
//   bench_event_check [--records=N] [--dir=D] [benchmark options]   times and ratios
//   bench_event_check --rss-checks=K [--records=N] [--dir=D]        resident memory over K checks
//   bench_event_check --remote-backlog=N [--dir=D]                   a backlog of N records on
//                                                                    another computer drains
//
// The journal (N = 1,000,000 records by default, across nine facilities) is built in D once and
// reused by later runs; bench/event_check.sh runs both modes.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/TimeFormat.h"
#include "logwell/EventRecord.h"
#include "logwell/SettingsFile.h"
#include "logwell/agent/EventWatchAgent.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeMailTransport.h"
#include "platform/fake/FakeSystemLog.h"
#include "platform/linux/SdJournalReader.h"
#include "platform/linux/SshJournalReader.h"

namespace {

namespace fs = std::filesystem;

// Builds a large journal once through systemd-journal-remote, then times the event watch's check
// against it, against two older ways of checking, and compares our sd-journal reading with
// journalctl's export. Every benchmark shares the global gWorld: setUpAgent writes fresh settings,
// drops the journal files added earlier and runs an untimed baseline check. After that,
// addMatchingRecords or addUnmatchedRecords append records in new files whose sequence numbers and
// times follow the base journal. A reporter keeps each run's time and rate so main can print the
// ratios. The same binary also measures resident memory over many checks, and the draining of a
// remote backlog through a fake ssh command.
constexpr char kJournalRemote[] = "/lib/systemd/systemd-journal-remote";
constexpr std::uint64_t kFirstMicroseconds = 1700000000ULL * 1000000ULL;
// Record i of the base journal sits at kFirstMicroseconds + i * kRecordGap, so with the default
// 1,000,000 records the last one is at 1700099999.9 s.
constexpr std::uint64_t kRecordGap = 100000;  // ten records a second

struct Facility {
  const char* name;
  int number;
};
// The name is the watched log written into the settings and the number is the SYSLOG_FACILITY
// value written into each record. Shape::facility indexes this array, so watchedShapes' facilities
// 0 to 4 are auth, daemon, kern, mail and cron.
constexpr Facility kFacilities[] = {{"auth", 4},    {"daemon", 3},  {"kern", 0},
                                    {"mail", 2},    {"cron", 9},    {"authpriv", 10},
                                    {"local0", 16}, {"local1", 17}, {"user", 1}};
// Must equal the length of kFacilities, since shapeOf takes indices modulo this count.
constexpr int kFacilityCount = 9;
// The base journal uses identifiers svc0 to svc4. remoteBacklog also uses svc9, which the base
// journal never has.
constexpr int kIdentifiers = 5;

// Record i of the big journal: facility, priority and identifier cycle independently.
struct Shape {
  // An index into kFacilities, not the syslog number.
  int facility;
  // The value written to PRIORITY. eventNameOf names 3 and below as errors.
  int priority;
  // The N of the identifier text svcN.
  int identifier;
};
// Facility changes with every record, priority every 9 records and identifier every 72, so all 360
// combinations repeat every 360 records. Example: i = 100 gives facility 100 % 9 = 1 (daemon),
// priority (100 / 9) % 8 = 3 and identifier (100 / 72) % 5 = 1, that is svc1.
Shape shapeOf(std::uint64_t i) {
  return {static_cast<int>(i % kFacilityCount), static_cast<int>((i / kFacilityCount) % 8),
          static_cast<int>((i / (kFacilityCount * 8)) % kIdentifiers)};
}

// The 20 watched events: five facilities, priorities err and warning, two identifiers.
std::vector<Shape> watchedShapes() {
  // This gives 5 × 2 × 2 = 20 shapes, ordered by facility first. addMatchingRecords cycles through
  // them in this order, and every one of them also occurs throughout the base journal.
  std::vector<Shape> shapes;
  for (int f = 0; f < 5; ++f)
    for (int p : {3, 4})
      for (int k = 0; k < 2; ++k) shapes.push_back({f, p, k});
  return shapes;
}

std::string identifier(int k) { return "svc" + std::to_string(k); }

// The event type follows the priority: 3 and lower give Error, higher gives Warning.
std::string eventNameOf(const Shape& s) {
  return logwell::eventName(
      static_cast<std::uint32_t>(s.priority), identifier(s.identifier),
      s.priority <= 3 ? logwell::EventType::Error : logwell::EventType::Warning);
}

// Appends one entry in journal export format, one FIELD=value line per field, with an empty line
// after MESSAGE ending the entry. The monotonic time is seq + 1 and MESSAGE carries seq, so no two
// records are alike. _COMM and SYSLOG_IDENTIFIER both carry the identifier.
void appendRecord(std::string& out, std::uint64_t seq, std::uint64_t realtime, const Shape& s) {
  out += "__REALTIME_TIMESTAMP=" + std::to_string(realtime) + "\n";
  out += "__MONOTONIC_TIMESTAMP=" + std::to_string(seq + 1) + "\n";
  out += "_BOOT_ID=0123456789abcdef0123456789abcdef\n_TRANSPORT=syslog\n_UID=0\n_PID=4242\n";
  out += "_COMM=" + identifier(s.identifier) + "\n";
  out += "SYSLOG_FACILITY=" + std::to_string(kFacilities[s.facility].number) + "\n";
  out += "PRIORITY=" + std::to_string(s.priority) + "\n";
  out += "SYSLOG_IDENTIFIER=" + identifier(s.identifier) + "\n";
  out += "MESSAGE=benchmark record " + std::to_string(seq) + " of " + identifier(s.identifier) +
         " with a text of a usual length for a syslog line\n\n";
}

// Writes records through systemd-journal-remote into `file`.
class JournalWriter {
 public:
  // Starts systemd-journal-remote reading an export stream from its standard input and writing it
  // to `file`, with its own output discarded.
  explicit JournalWriter(const fs::path& file) {
    const std::string command =
        std::string(kJournalRemote) + " --output='" + file.string() + "' - >/dev/null 2>&1";
    pipe_ = popen(command.c_str(), "w");
    if (!pipe_) throw std::runtime_error("cannot run systemd-journal-remote");
  }
  // Throws if the pipe took fewer bytes than were given.
  void write(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), pipe_) != text.size())
      throw std::runtime_error("systemd-journal-remote stopped reading");
  }
  // Must be called after the last write, because the destructor does not. It ends the input, waits
  // for the process and throws unless the process succeeded.
  void close() {
    if (pclose(pipe_) != 0) throw std::runtime_error("systemd-journal-remote failed");
  }

 private:
  FILE* pipe_;
};

// State shared by every benchmark, by the agent's reader factory and by main. setUpAgent resets
// the parts that earlier benchmarks change.
struct World {
  fs::path journalDir;
  fs::path agentDir;
  // The size of the base journal, set from --records before buildJournal runs.
  std::uint64_t records = 1000000;
  // The sequence number for the next appended record. setUpAgent sets it to records, so added
  // records continue the base journal's numbering.
  std::uint64_t nextSeq = 0;
  // The realtime of the last record written, in microseconds. The add functions step it forward
  // before each record.
  std::uint64_t lastRealtime = 0;
  // Numbers the files new0.journal, new1.journal and so on. It is never reset, so names stay
  // unique across removeAddedRecords.
  int extraFiles = 0;

  qm::fake::FakeClock clock;
  qm::fake::FakeMailTransport mail;
  qm::fake::FakeSystemLog systemLog;
  // The reader that fullScanCheck and rereadFromRecordedTime use. The agent opens readers of its
  // own through its factory.
  std::unique_ptr<qm::platform::SdJournalReader> journal;
  std::unique_ptr<logwell::EventWatchAgent> agent;
};
World gWorld;

// Reuses the journal only when the marker exists and the count file holds the wanted record count.
// Anything else, including a build that stopped before the marker was written, is rebuilt from
// nothing.
void buildJournal() {
  const fs::path marker = gWorld.journalDir / "complete";
  const fs::path countFile = gWorld.journalDir / "records";
  if (fs::exists(marker) && std::ifstream(countFile).good()) {
    std::uint64_t count = 0;
    std::ifstream(countFile) >> count;
    if (count == gWorld.records) return;
  }
  fs::remove_all(gWorld.journalDir);
  fs::create_directories(gWorld.journalDir);
  std::fprintf(stderr, "building a journal of %llu records in %s ...\n",
               static_cast<unsigned long long>(gWorld.records), gWorld.journalDir.c_str());
  JournalWriter writer(gWorld.journalDir / "bench.journal");
  std::string chunk;
  for (std::uint64_t i = 0; i < gWorld.records; ++i) {
    appendRecord(chunk, i, kFirstMicroseconds + i * kRecordGap, shapeOf(i));
    // Hands the stream over in pieces of a little over 1 MiB, so the text of the whole journal is
    // never held at once.
    if (chunk.size() > (1 << 20)) {
      writer.write(chunk);
      chunk.clear();
    }
  }
  writer.write(chunk);
  writer.close();
  // The count and then the marker are written only after close succeeded, so the reuse test never
  // accepts a half-built journal.
  std::ofstream(countFile) << gWorld.records;
  std::ofstream(marker) << "";
}

// Adds `count` records that match the watched events, one second apart, after everything else.
void addMatchingRecords(int count) {
  const auto shapes = watchedShapes();
  JournalWriter writer(gWorld.journalDir /
                       ("new" + std::to_string(gWorld.extraFiles++) + ".journal"));
  std::string text;
  for (int i = 0; i < count; ++i) {
    // With the default journal, the first added record lies at 1700100000.9 s, a whole second
    // after the base's last record, and each later one is a second further on. 100 records give
    // each of the 20 watched events 5 matches.
    gWorld.lastRealtime += 1000000;
    appendRecord(text, gWorld.nextSeq++, gWorld.lastRealtime,
                 shapes[static_cast<std::size_t>(i) % shapes.size()]);
  }
  // Each call writes a file of its own, whose "new" name lets removeAddedRecords drop it later.
  writer.write(text);
  writer.close();
}

// Adds `count` records of a watched log ("auth", priority info) that match no watched event.
void addUnmatchedRecords(std::uint64_t count) {
  JournalWriter writer(gWorld.journalDir /
                       ("new" + std::to_string(gWorld.extraFiles++) + ".journal"));
  std::string text;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The records are 0.1 s apart, so 200,000 of them span 20,000 s after the base journal.
    gWorld.lastRealtime += kRecordGap;
    // Facility index 0 is auth and priority 6 is not among the watched priorities 3 and 4, with
    // svc0 and svc1 alternating. Every record therefore belongs to the watched auth log but
    // matches no watched event.
    appendRecord(text, gWorld.nextSeq++, gWorld.lastRealtime, {0, 6, static_cast<int>(i % 2)});
    if (text.size() > (1 << 20)) {
      writer.write(text);
      text.clear();
    }
  }
  writer.write(text);
  writer.close();
}

void removeAddedRecords() {
  // Deletes only the files whose names start with "new", leaving bench.journal. The remoteBacklog
  // files live in other folders.
  for (const auto& entry : fs::directory_iterator(gWorld.journalDir))
    if (entry.path().filename().string().starts_with("new")) fs::remove(entry.path());
}

std::string settingsDocument() {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><detect><eventdetect><computer "
      "address=\"localhost\">";
  // Groups the 20 shapes by facility, so each watched log gets one eventlog element holding its
  // four events, in ascending facility order.
  std::map<int, std::vector<Shape>> byFacility;
  for (const Shape& s : watchedShapes()) byFacility[s.facility].push_back(s);
  for (const auto& [facility, shapes] : byFacility) {
    doc += "<eventlog name=\"" + std::string(kFacilities[facility].name) + "\">";
    for (const Shape& s : shapes)
      doc += "<event name=\"" + eventNameOf(s) +
             "\" mailaddress=\"ops@example.org\" subject=\"[event] ([computername])\" "
             "body=\"[text]\"/>";
    doc += "</eventlog>";
  }
  // The document needs SMTP settings, but the agent is given gWorld.mail as its transport.
  doc +=
      "</computer></eventdetect><settings checkinterval=\"30\"><smtpserver "
      "address=\"127.0.0.1\" userID=\"\" fromemail=\"agent@example.org\" "
      "Port=\"25\"/></settings></detect>\r\n";
  return doc;
}

void setUpAgent() {
  // Returns the journal to the base records and the counters to its end, so every benchmark starts
  // from the same journal whatever ran before.
  removeAddedRecords();
  gWorld.nextSeq = gWorld.records;
  gWorld.lastRealtime = kFirstMicroseconds + (gWorld.records - 1) * kRecordGap;
  fs::create_directories(gWorld.agentDir);
  // Rewritten each time, which drops the recorded times that an earlier benchmark's checks or full
  // scans stored.
  std::ofstream(gWorld.agentDir / "Logwell.xml", std::ios::binary) << settingsDocument();
  std::ofstream(gWorld.agentDir / "Log.txt", std::ios::binary) << "";
  gWorld.journal = std::make_unique<qm::platform::SdJournalReader>(gWorld.journalDir);
  // The factory ignores its stop token and opens a new sd-journal reader on the shared folder each
  // time it is called.
  gWorld.agent = std::make_unique<logwell::EventWatchAgent>(logwell::EventWatchParts{
      [](std::stop_token) -> std::unique_ptr<qm::platform::JournalReader> {
        return std::make_unique<qm::platform::SdJournalReader>(gWorld.journalDir);
      },
      gWorld.mail, gWorld.systemLog, gWorld.clock, gWorld.agentDir, "LogwellAgent", "bench"});
  // Cleared before the baseline, so the test below sees only what the baseline did.
  gWorld.mail.sent.clear();
  gWorld.systemLog.entries.clear();
  gWorld.agent->checkEvents();  // the baseline
  // The base journal holds many records of every watched shape. The first check must therefore set
  // its starting point without alerting, and any mail or system log entry makes the setup throw.
  if (!gWorld.mail.sent.empty() || !gWorld.systemLog.entries.empty())
    throw std::runtime_error("the baseline check mailed or failed");
}

// The watched events of the benchmark's settings file, with their recorded times.
struct WatchedEntry {
  std::string log, name, time;
};
std::vector<WatchedEntry> watchedEntries(logwell::SettingsFile& file) {
  std::vector<WatchedEntry> entries;
  // Loads the settings once and flattens them to one entry per watched event, keeping the recorded
  // time as text.
  logwell::SettingsDocument doc = file.load();
  for (const auto& computer : doc.detect().eventDetect().items())
    for (const auto& log : computer.items())
      for (const auto& event : log.items())
        entries.push_back({log.name(), event.name(), event.timeGenerated()});
  return entries;
}

// The check as it was first designed: every watched event reads its log from the oldest record,
// and every alert is recorded and mailed like the agent's.
std::size_t fullScanCheck() {
  logwell::SettingsFile file;
  // Binds to the Logwell.xml in the agent's folder, so the recorded times it reads and writes are
  // in that same file.
  file.bind(gWorld.agentDir / "Logwell.xml");
  const std::vector<WatchedEntry> entries = watchedEntries(file);
  std::size_t alerts = 0;
  auto& journal = *gWorld.journal;
  journal.open("localhost");
  // There is no seek, so each event reads its log from the oldest record. The cost grows with the
  // whole journal, not with what is new.
  for (const WatchedEntry& entry : entries) {
    journal.select(*logwell::journalMatchesFor(entry.log), logwell::journalFields());
    // A recorded time that does not parse counts as 0, which lets every matching record alert.
    std::int64_t comparison = qm::parseDateTimeText(entry.time).value_or(0);
    while (const auto found = journal.next()) {
      const logwell::EventRecord record = logwell::eventRecordFrom(*found);
      // A record alerts only if it belongs to this entry's log, is strictly later than the last
      // recorded second and carries the event's name.
      if (record.log != entry.log || record.timeGenerated <= comparison ||
          logwell::eventName(record) != entry.name)
        continue;
      // Advancing the comparison keeps later records in the same second from alerting again.
      comparison = record.timeGenerated;
      const std::string text = qm::dateTimeText(comparison);
      // Each alert rewrites the settings file before its mail is counted.
      file.update([&](logwell::DetectElement detect) {
        auto event = detect.eventDetect().find("localhost").find(entry.log).find(entry.name);
        event.setTimeGenerated(text);
        return true;
      });
      gWorld.mail.send({}, {});
      ++alerts;
    }
  }
  journal.close();
  return alerts;
}

// The check as the agent did it before positions: every watched event reads its log from the
// second after its recorded time, which moves only when a record matches.
std::size_t rereadFromRecordedTime() {
  // Uses the agent's settings file only to read the recorded times. Nothing is written back, so
  // every call re-reads the same records.
  logwell::SettingsFile file;
  file.bind(gWorld.agentDir / "Logwell.xml");
  const std::vector<WatchedEntry> entries = watchedEntries(file);
  std::size_t examined = 0;
  auto& journal = *gWorld.journal;
  journal.open("localhost");
  for (const WatchedEntry& entry : entries) {
    journal.select(*logwell::journalMatchesFor(entry.log), logwell::journalFields());
    const std::int64_t comparison = qm::parseDateTimeText(entry.time).value_or(0);
    // Converts seconds to microseconds, starting at the next whole second. A recorded time T seeks
    // to (T + 1) × 1,000,000 µs, which skips every record of second T itself.
    journal.seekRealtime(static_cast<std::uint64_t>(comparison + 1) * 1000000U);
    while (const auto found = journal.next()) {
      const logwell::EventRecord record = logwell::eventRecordFrom(*found);
      // Makes the comparison the check would make for each record, kept from being optimised away,
      // but never alerts.
      benchmark::DoNotOptimize(record.log == entry.log && logwell::eventName(record) == entry.name);
      // Counts every record read, matched or not. The caller expects at least the 200,000 added
      // ones.
      ++examined;
    }
  }
  journal.close();
  return examined;
}

// The number of records added by setUpAfterUnmatched. BM_JournalctlExport200kOnce also uses it to
// locate the first of them.
constexpr std::uint64_t kUnmatched = 200000;

// The journal after the baseline, then 200,000 records of a watched log that match nothing.
void setUpAfterUnmatched() {
  setUpAgent();
  addUnmatchedRecords(kUnmatched);
}

void BM_FirstCheckAfter200kUnmatched(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // The full setup runs untimed in every iteration, so each timed check is a first check facing
    // all 200,000 new records.
    setUpAfterUnmatched();
    state.ResumeTiming();
    gWorld.agent->checkEvents();
  }
  if (!gWorld.mail.sent.empty()) state.SkipWithError("unmatched records were mailed");
}

void BM_LaterCheckAfter200kUnmatched(benchmark::State& state) {
  setUpAfterUnmatched();
  // One untimed check takes in the 200,000 records, so the timed checks after it find nothing new.
  gWorld.agent->checkEvents();
  for (auto _ : state) gWorld.agent->checkEvents();
  if (!gWorld.mail.sent.empty()) state.SkipWithError("unmatched records were mailed");
}

void BM_RereadFromRecordedTimeAfter200kUnmatched(benchmark::State& state) {
  setUpAfterUnmatched();
  // Brings the agent up to date first, so the re-read is compared with a later check over the same
  // state.
  gWorld.agent->checkEvents();
  for (auto _ : state)
    if (rereadFromRecordedTime() < kUnmatched) state.SkipWithError("not every record re-read");
}

// What `journalctl -o export` gives for the 200,000 records: its time, and its bytes, which are
// what a read over SSH moves.
std::uint64_t exportBytes(const std::string& arguments) {
  // Runs journalctl on the benchmark journal with the given filter and counts the bytes it writes.
  // It returns 0 if the command could not be started.
  const std::string command =
      "journalctl --directory='" + gWorld.journalDir.string() + "' -o export " + arguments;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  char buffer[65536];
  std::uint64_t bytes = 0;
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) bytes += got;
  pclose(pipe);
  return bytes;
}

// Byte counts under "first" and "later", filled by BM_JournalctlExport200kOnce and printed by
// main.
std::map<std::string, std::uint64_t> gBytes;

void BM_JournalctlExport200kOnce(benchmark::State& state) {
  setUpAfterUnmatched();
  // With the default journal the last unmatched record is at 1700119999.9 s. Stepping back 199,999
  // gaps gives 1700100000.0 s, the first unmatched record, so this becomes --since=@1700100000,
  // which leaves out the base's last record at 1700099999.9 s.
  const std::string since =
      "--since=@" + std::to_string((gWorld.lastRealtime - (kUnmatched - 1) * kRecordGap) / 1000000);
  // The fetch of a later check over SSH: from the last record examined (itself included).
  qm::platform::SdJournalReader reader(gWorld.journalDir);
  reader.open("localhost");
  // Uses the same filter as the journalctl calls, auth's facility or the audit transport. seekTail
  // and then previous land on the last record matching it.
  reader.select({"SYSLOG_FACILITY=4", "_TRANSPORT=audit"}, logwell::journalFields());
  reader.seekTail();
  reader.previous();
  const std::string last = reader.cursor();
  reader.close();
  // Measured once and untimed. A cursor fetch moves only that last record.
  gBytes["later"] = exportBytes("--cursor='" + last +
                                "' SYSLOG_FACILITY=4 + _TRANSPORT=audit "
                                "--output-fields=SYSLOG_FACILITY,_TRANSPORT,PRIORITY,"
                                "SYSLOG_IDENTIFIER,_COMM,_AUDIT_TYPE,MESSAGE_ID,_UID,MESSAGE");
  // Only the first check's export is timed, and its byte count is kept.
  for (auto _ : state)
    gBytes["first"] = exportBytes(since +
                                  " SYSLOG_FACILITY=4 + _TRANSPORT=audit "
                                  "--output-fields=SYSLOG_FACILITY,_TRANSPORT,PRIORITY,"
                                  "SYSLOG_IDENTIFIER,_COMM,_AUDIT_TYPE,MESSAGE_ID,_UID,MESSAGE");
}

void BM_CheckNoNewRecords(benchmark::State& state) {
  setUpAgent();
  // Every check after the baseline finds nothing, so this measures the fixed cost of a check.
  for (auto _ : state) gWorld.agent->checkEvents();
  if (!gWorld.mail.sent.empty()) state.SkipWithError("a check without new records mailed");
}

void BM_CheckWith100NewRecords(benchmark::State& state) {
  setUpAgent();
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration adds a fresh file of 100 matches after the previous ones, so the timed check
    // must mail exactly those 100.
    addMatchingRecords(100);
    gWorld.mail.sent.clear();
    state.ResumeTiming();
    gWorld.agent->checkEvents();
    if (gWorld.mail.sent.size() != 100) state.SkipWithError("not 100 alerts");
  }
}

void BM_FullScanNoNewRecords(benchmark::State& state) {
  setUpAgent();
  // The scan alerts on every matching base record later than the recorded time. A result of zero
  // therefore needs the baseline to have recorded, for each event, a time no earlier than its last
  // matching base record.
  for (auto _ : state)
    if (fullScanCheck() != 0) state.SkipWithError("the full scan found alerts");
}

void BM_FullScanWith100NewRecords(benchmark::State& state) {
  setUpAgent();
  for (auto _ : state) {
    state.PauseTiming();
    addMatchingRecords(100);
    state.ResumeTiming();
    // The recorded times from one iteration carry into the next, so each iteration should find
    // only its own 100 records.
    if (fullScanCheck() != 100) state.SkipWithError("not 100 alerts");
  }
}

// Our reading of every record (fields wanted by the mapping, and the mapping itself).
void BM_ReadAllRecords(benchmark::State& state) {
  // Drops the records added by earlier benchmarks, so exactly the base journal is read.
  removeAddedRecords();
  qm::platform::SdJournalReader reader(gWorld.journalDir);
  std::uint64_t count = 0;
  for (auto _ : state) {
    reader.open("localhost");
    // With no matches, every record is read, taking only the fields the mapping needs.
    reader.select({}, logwell::journalFields());
    count = 0;
    while (const auto entry = reader.next()) {
      benchmark::DoNotOptimize(logwell::eventRecordFrom(*entry));
      ++count;
    }
    reader.close();
  }
  // Uses the count from the last iteration, which is the same each time because the journal does
  // not change.
  state.SetItemsProcessed(static_cast<std::int64_t>(count * state.iterations()));
}

void BM_JournalctlExport(benchmark::State& state) {
  removeAddedRecords();
  // Output goes to /dev/null, so only journalctl's reading and formatting are timed.
  const std::string command =
      "journalctl --directory='" + gWorld.journalDir.string() + "' -o export >/dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("journalctl failed");
  // Counts the base records, which holds only because removeAddedRecords ran first.
  state.SetItemsProcessed(static_cast<std::int64_t>(gWorld.records * state.iterations()));
}

// Keeps each benchmark's time per iteration (ns) and rate to print the comparisons.
class Collector : public benchmark::ConsoleReporter {
 public:
  // Keys each run by its function name, so main can look it up under any benchmark filter.
  // GetAdjustedRealTime gives the time per iteration in the benchmark's own unit, which is
  // milliseconds for every benchmark registered here.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      realTime[run.run_name.function_name] = run.GetAdjustedRealTime();
      const auto items = run.counters.find("items_per_second");
      // Only benchmarks that call SetItemsProcessed have this counter: BM_ReadAllRecords and
      // BM_JournalctlExport.
      if (items != run.counters.end()) rate[run.run_name.function_name] = items->second;
    }
    // Passes the runs on so the usual console table still prints.
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> realTime;
  std::map<std::string, double> rate;
};

// Returns the current resident set in KiB from the VmRSS line, or -1 if there is no such line.
// stol skips the spaces after the colon and stops at " kB".
long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Returns the peak resident set from VmHWM, read the same way.
long peakResidentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// Another computer (reached through a stand-in ssh that runs journalctl on the files in `dir`)
// whose journal gained `count` records of a watched log since the baseline, a few of them
// matching: the checks until it has caught up, their times and the peak memory.
int remoteBacklog(const fs::path& dir, std::uint64_t count) {
  const fs::path journalDir = dir / "remote-journal";
  // systemd-journal-remote starts a new file now and then: the backlog is every file here.
  const fs::path backlogDir = dir / ("backlog-" + std::to_string(count));
  const fs::path binDir = dir / "bin";
  const fs::path agentDir = dir / "remote-agent";
  constexpr int kRare = 9;  // the identifier of the watched records
  fs::create_directories(dir);
  // The backlog journal is built once per count and reused while its marker exists.
  if (!fs::exists(backlogDir / "complete")) {
    fs::remove_all(backlogDir);
    fs::create_directories(backlogDir);
    std::fprintf(stderr, "building a backlog of %llu records ...\n",
                 static_cast<unsigned long long>(count));
    JournalWriter writer(backlogDir / "backlog.journal");
    std::string text;
    for (std::uint64_t i = 0; i < count; ++i) {
      // Every 10,000th record (i = 9999, 19999, …) is svc9 at priority 3, the one watched event.
      // The rest cycle through svc0 to svc4 and priorities 0 to 7, so 1,000,000 records hold 100
      // matches, all in auth.
      const int identifier = i % 10000 == 9999 ? kRare : static_cast<int>(i % kIdentifiers);
      // Sequence numbers and times start at 100, after the baseline's records 0 to 9, so the
      // backlog follows the baseline in time.
      appendRecord(text, 100 + i, kFirstMicroseconds + (100 + i) * kRecordGap,
                   {0, identifier == kRare ? 3 : static_cast<int>(i % 8), identifier});
      if (text.size() > (1 << 20)) {
        writer.write(text);
        text.clear();
      }
    }
    writer.write(text);
    writer.close();
    std::ofstream(backlogDir / "complete") << "";
  }
  // The remote journal and the agent folder are rebuilt on every run; only the backlog is reused.
  fs::remove_all(journalDir);
  fs::remove_all(agentDir);
  fs::create_directories(journalDir);
  fs::create_directories(agentDir);
  fs::create_directories(binDir);
  {
    JournalWriter writer(journalDir / "baseline.journal");
    std::string text;
    // Ten auth records of svc0 at priority 6, none of them watched, give the baseline check
    // something to start from.
    for (std::uint64_t i = 0; i < 10; ++i)
      appendRecord(text, i, kFirstMicroseconds + i * kRecordGap, {0, 6, 0});
    writer.write(text);
    writer.close();
  }
  // This fake ssh drops every argument up to `--`, then `--` and the one after it. It runs the
  // rest as a shell command with --directory pointing at the remote journal folder.
  std::ofstream(binDir / "ssh")
      << "#!/bin/sh\n"
         "while [ \"$#\" -gt 0 ] && [ \"$1\" != \"--\" ]; do shift; done\n"
         "shift 2\n"
         "exec sh -c \"$* --directory='"
      << journalDir.string() << "'\"\n";
  fs::permissions(binDir / "ssh", fs::perms::owner_all);
  const std::string path = binDir.string() + ":" + (getenv("PATH") ? getenv("PATH") : "");
  // Prepended, so this ssh is found before any other.
  setenv("PATH", path.c_str(), 1);

  // The name of the single watched event, svc9 at priority 3.
  const std::string event = logwell::eventName(3, identifier(kRare), logwell::EventType::Error);
  std::ofstream(agentDir / "Logwell.xml", std::ios::binary)
      << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><detect><eventdetect><computer "
         "address=\"far.example.test\"><eventlog name=\"auth\"><event name=\""
      << event
      << "\" mailaddress=\"ops@example.org\" subject=\"[event]\" body=\"[text]\"/></eventlog>"
         "</computer></eventdetect><settings checkinterval=\"30\"><smtpserver "
         "address=\"127.0.0.1\" userID=\"\" fromemail=\"agent@example.org\" Port=\"25\"/>"
         "</settings></detect>\r\n";
  std::ofstream(agentDir / "Log.txt", std::ios::binary) << "";
  qm::fake::FakeClock clock;
  qm::fake::FakeMailTransport mail;
  qm::fake::FakeSystemLog log;
  logwell::EventWatchAgent agent(
      {[](std::stop_token stop) {
         // Each reader goes through SshJournalReader, and so through the fake ssh, carrying the
         // agent's stop token.
         return std::make_unique<qm::platform::SshJournalReader>(
             qm::platform::SshSettings{}, std::chrono::seconds(60), std::move(stop));
       },
       mail, log, clock, agentDir, "LogwellAgent", "bench", [] { return false; }});
  agent.start();
  agent.checkEvents();  // the baseline
  // Hard links make the backlog appear only after the baseline, as records the baseline has not
  // seen, without copying the files.
  for (const auto& file : fs::directory_iterator(backlogDir))
    if (file.path().extension() == ".journal")
      fs::create_hard_link(file.path(), journalDir / file.path().filename());
  // The peak before the backlog, for comparison with the peak after draining it.
  const long before = peakResidentKilobytes();
  std::vector<double> times;
  bool caughtUp = false;
  // Checks until the log reports that the computer has caught up, until an error entry appears, or
  // until 10,000 checks have run.
  while (!caughtUp && times.size() < 10000) {
    const auto start = std::chrono::steady_clock::now();
    agent.checkEvents();
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (const auto& entry : log.entries) {
      if (entry.text.ends_with("has caught up")) caughtUp = true;
      if (entry.type == qm::platform::LogEntryType::Error) caughtUp = true;
      if (getenv("QM_BENCH_VERBOSE")) std::fprintf(stderr, "%s\n", entry.text.c_str());
    }
  }
  double total = 0;
  double longest = 0;
  for (double t : times) {
    total += t;
    longest = std::max(longest, t);
  }
  // The size of the whole remote journal in export format, baseline included, to show what a full
  // read would move.
  std::uint64_t exported = 0;
  if (FILE* pipe =
          popen(("journalctl --directory='" + journalDir.string() + "' -o export").c_str(), "r")) {
    char buffer[65536];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) exported += got;
    pclose(pipe);
  }
  std::printf(
      "remote backlog of %llu records (%.0f MB as journalctl -o export): caught up after %zu "
      "checks, %.2f s a check on average, %.2f s the longest, %.1f s in all; %zu alerts; peak "
      "resident memory %ld KiB (%ld KiB before the backlog)\n",
      static_cast<unsigned long long>(count), static_cast<double>(exported) / 1e6, times.size(),
      total / static_cast<double>(times.size()), longest, total, mail.sent.size(),
      peakResidentKilobytes(), before);
  agent.stop();
  // Returns 1 only when the loop ran out of checks without a caught-up or error entry.
  return caughtUp ? 0 : 1;
}

}  // namespace

// Each benchmark sets up the shared state it needs, through setUpAgent or removeAddedRecords,
// before anything is timed. Iterations caps the slow ones at a few runs.
BENCHMARK(BM_CheckNoNewRecords)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckWith100NewRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_FullScanNoNewRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_FullScanWith100NewRecords)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_FirstCheckAfter200kUnmatched)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_LaterCheckAfter200kUnmatched)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RereadFromRecordedTimeAfter200kUnmatched)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_JournalctlExport200kOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ReadAllRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_JournalctlExport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

int main(int argc, char** argv) {
  // Arguments not taken here go to benchmark::Initialize, with the program name first.
  std::vector<char*> rest{argv[0]};
  long rssChecks = 0;
  std::uint64_t backlog = 0;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--records="))
      gWorld.records = std::stoull(arg.substr(10));
    else if (arg.starts_with("--dir="))
      dir = arg.substr(6);
    else if (arg.starts_with("--rss-checks="))
      rssChecks = std::stol(arg.substr(13));
    else if (arg.starts_with("--remote-backlog="))
      backlog = std::stoull(arg.substr(17));
    else
      rest.push_back(argv[i]);
  }
  // The default folder sits under the temporary directory and is kept between runs, so the journal
  // can be reused.
  if (dir.empty()) dir = (fs::temp_directory_path() / "qm-event-bench").string();
  gWorld.journalDir = fs::path(dir) / "journal";
  gWorld.agentDir = fs::path(dir) / "agent";
  std::setlocale(LC_TIME, "C");
  // The backlog mode uses its own journal and returns before the big journal is built.
  if (backlog > 0) return remoteBacklog(dir, backlog);
  buildJournal();

  // The baseline and one check run first, so the first reading reflects the steady state and the
  // later checks are compared with it, not with the setup.
  if (rssChecks > 0) {
    setUpAgent();
    gWorld.agent->checkEvents();
    const long before = residentKilobytes();
    for (long i = 0; i < rssChecks; ++i) gWorld.agent->checkEvents();
    std::printf("resident memory: %ld KiB after the first check, %ld KiB after %ld more checks\n",
                before, residentKilobytes(), rssChecks);
    return 0;
  }

  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  auto& t = collector.realTime;
  // Yields 0.0 when either benchmark did not run, for example under a filter, or when the fast
  // time is zero.
  auto ratio = [&](const char* slow, const char* fast) {
    return t.count(slow) && t.count(fast) && t[fast] > 0 ? t[slow] / t[fast] : 0.0;
  };
  std::printf("\n%llu records, 20 watched events\n",
              static_cast<unsigned long long>(gWorld.records));
  if (t.count("BM_CheckNoNewRecords"))
    std::printf("check without new records: %.3f ms (goal: under 5 ms)\n",
                t["BM_CheckNoNewRecords"]);
  std::printf("full scan / check, no new records:   %.0f times (goal: at least 1000)\n",
              ratio("BM_FullScanNoNewRecords", "BM_CheckNoNewRecords"));
  std::printf("full scan / check, 100 new records:  %.1f times\n",
              ratio("BM_FullScanWith100NewRecords", "BM_CheckWith100NewRecords"));
  if (t.count("BM_LaterCheckAfter200kUnmatched"))
    std::printf(
        "after 200,000 unmatched records of a watched log: first check %.1f ms, later check "
        "%.3f ms, re-read from the recorded time %.1f ms (%.0f times a later check; goal: at "
        "least 100), journalctl -o export of them once %.1f ms\n",
        t["BM_FirstCheckAfter200kUnmatched"], t["BM_LaterCheckAfter200kUnmatched"],
        t["BM_RereadFromRecordedTimeAfter200kUnmatched"],
        ratio("BM_RereadFromRecordedTimeAfter200kUnmatched", "BM_LaterCheckAfter200kUnmatched"),
        t["BM_JournalctlExport200kOnce"]);
  // Printed only if BM_JournalctlExport200kOnce ran.
  if (gBytes.count("first"))
    std::printf(
        "bytes over SSH for the watched log: %llu for the first check after them (%.0f a "
        "record), %llu for a later check (the last record examined only)\n",
        static_cast<unsigned long long>(gBytes["first"]),
        static_cast<double>(gBytes["first"]) / static_cast<double>(kUnmatched),
        static_cast<unsigned long long>(gBytes["later"]));
  // Rates are items per second from SetItemsProcessed. A ratio above 1 means our reading is faster
  // than journalctl's export.
  auto& r = collector.rate;
  if (r.count("BM_ReadAllRecords") && r.count("BM_JournalctlExport"))
    std::printf(
        "reading: %.0f records/s, journalctl -o export %.0f records/s: %.2f (goal: at "
        "least 0.5)\n",
        r["BM_ReadAllRecords"], r["BM_JournalctlExport"],
        r["BM_ReadAllRecords"] / r["BM_JournalctlExport"]);
  benchmark::Shutdown();
  return 0;
}
