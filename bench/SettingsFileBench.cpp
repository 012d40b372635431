// The agent's first pass with many watched services: one list from the working copy and a last
// status recorded for every service.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/FileIo.h"
#include "statwell/SettingsFile.h"

namespace {

// Builds a document with count services, each in its own computer element; addresses cycle through
// ten hosts (i % 10), so 1000 services give each host a hundred.
std::string manyServices(int count) {
  std::string inside;
  for (int i = 0; i < count; ++i) {
    const std::string name = "unit" + std::to_string(i) + ".service";
    inside += "<computer address=\"host" + std::to_string(i % 10) + "\"><service name=\"" + name +
              "\" display=\"" + name +
              "\" mailaddress=\"ops@example.org\" subject=\"%s\" "
              "body=\"Line 1&#13;&#10;Line 2\"><events SERVICE_STOPPED=\"True\"></events>"
              "</service></computer>";
  }
  return std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<detect><servicedetect>") +
         inside + "</servicedetect></detect>\n";
}

void BM_FirstPass(benchmark::State& state) {
  // mkdtemp replaces the trailing XXXXXX in the string's own buffer; if it fails, the run is
  // skipped.
  std::string folder = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
  if (!::mkdtemp(folder.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path file = std::filesystem::path(folder) / "Statwell.xml";
  // The file is written once, outside the timed loop, so only reading it and recording statuses
  // are timed.
  qm::platform::writeFileAtomically(file, manyServices(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    // A fresh settings object in each iteration makes every pass a first one, so reloadIfChanged
    // reads the whole file.
    statwell::agent::SettingsFile settings;
    settings.setPath(file);
    settings.reloadIfChanged();
    // One status is recorded per service read, e.g. 1000 calls for Arg(1000).
    for (const statwell::WatchedService& record : settings.watchedServices())
      settings.setLastStatus(record.computerAddress, record.serviceName, "RUNNING");
    benchmark::DoNotOptimize(settings.fileStamp());
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_FirstPass)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
