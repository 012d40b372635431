#include <QApplication>
#include <QByteArray>
#include <QTemporaryDir>
#include <QtTest>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "GuiTestSupport.h"

namespace qm::guitest {
namespace {
QtMessageHandler previousHandler = nullptr;

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // The offscreen platform cannot do these; real windows do.
  if (message.contains(QLatin1String("does not support propagateSizeHints()")) ||
      message.contains(QLatin1String("does not support raise()")))
    return;
  previousHandler(type, context, message);
}
}  // namespace

void filterOffscreenWarning() { previousHandler = qInstallMessageHandler(handler); }

// Each test class registers itself here.
std::map<std::string, std::function<std::unique_ptr<QObject>()>>& testClasses() {
  static std::map<std::string, std::function<std::unique_ptr<QObject>()>> classes;
  return classes;
}

}  // namespace qm::guitest

// Usage: qm_gui_tests <TestClass> [Qt Test arguments]; without a class, every class runs.
int main(int argc, char** argv) {
  // The windows keep their size and column widths between runs: each run of the tests keeps them
  // in a folder of its own, so that no test sees another run's.
  QTemporaryDir config;
  qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quorvex Monitor - Statwell"));
  qm::guitest::filterOffscreenWarning();
  auto& classes = qm::guitest::testClasses();
  if (argc > 1 && argv[1][0] != '-') {
    auto it = classes.find(argv[1]);
    if (it == classes.end()) {
      qCritical("No test class %s", argv[1]);
      return 2;
    }
    std::vector<char*> args{argv[0]};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    auto test = it->second();
    return QTest::qExec(test.get(), static_cast<int>(args.size()), args.data());
  }
  int failed = 0;
  for (auto& [name, make] : classes) {
    auto test = make();
    failed += QTest::qExec(test.get(), argc, argv);
  }
  return failed == 0 ? 0 : 1;
}
