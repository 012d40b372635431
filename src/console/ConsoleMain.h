#pragma once

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QString>
#include <exception>
#include <functional>

#include "console/MessageBoxes.h"

namespace qm::console {

// The end of a console's main(): points the settings file at its place (an error there is shown,
// and the window opens all the same), centres the window on the screen, shows it, runs its
// start-up steps and then the event loop.
template <class Window>
int showConsole(QApplication& app, Window& window, const ShowBox& showBox,
                const std::function<void()>& placeSettingsFile) {
  try {
    placeSettingsFile();
  } catch (const std::exception& e) {
    showBox(nullptr, errorBox(e));
  }
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    window.move(screen->availableGeometry().center() - window.rect().center());
  window.show();
  window.start();
  return app.exec();
}

}  // namespace qm::console
