#include "console/LinkLabel.h"

#include <QMouseEvent>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/linux/Spawn.h"

namespace qm::console {
namespace {

// xdg-open usually hands the address over and ends at once; one that keeps running is taken as
// a browser that was started.
constexpr std::chrono::milliseconds kLaunchWait{2000};

}  // namespace

void launchBrowser(const std::string& url) {
  std::optional<int> code;
  try {
    code = platform::spawnAndWaitLeavingRunning({"xdg-open", url}, kLaunchWait);
  } catch (const std::system_error&) {
    throw std::runtime_error("Couldn't launch default browser");
  }
  if (code && *code != 0) throw std::runtime_error("Couldn't launch default browser");
}

LinkLabel::LinkLabel(QWidget* parent) : QLabel(parent) {
  QFont f = font();
  f.setUnderline(true);
  setFont(f);
  QPalette p = palette();
  p.setColor(QPalette::WindowText, Qt::blue);
  setPalette(p);
  setCursor(Qt::PointingHandCursor);
}

void LinkLabel::open() { launch_(url_.toStdString()); }

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
    emit clicked();
  QLabel::mouseReleaseEvent(event);
}

}  // namespace qm::console
