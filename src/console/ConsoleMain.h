#pragma once

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QString>
#include <exception>
#include <filesystem>
#include <functional>

#include "console/MessageBoxes.h"

namespace qm::console {

// Whether this process may change the files in the agent's folder (the settings file and those
// beside it, written by rename); when not, one box says what is missing and how to start the
// console as root, and false is returned: the console then does not open.
bool checkFolderRights(const std::filesystem::path& folder, const std::filesystem::path& program,
                       const ShowBox& showBox);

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
