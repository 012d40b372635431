/*
 * Checks that the console can write in the agent's folder. When it cannot, it shows one error box
 * naming the effective user and the pkexec command to start the console as root.
 */
#include "console/ConsoleMain.h"

#include <pwd.h>
#include <unistd.h>

namespace qm::console {

bool checkFolderRights(const std::filesystem::path& folder, const std::filesystem::path& program,
                       const ShowBox& showBox) {
  // Write and search rights on the folder are what creating and renaming files in it needs.
  if (::access(folder.c_str(), W_OK | X_OK) == 0) return true;
  QString user = QString::number(::geteuid());
  // The user's name from the passwd database when there is an entry; otherwise the numeric uid.
  if (const passwd* entry = ::getpwuid(::geteuid())) user = QString::fromLocal8Bit(entry->pw_name);
  Box box = errorBox(
      QStringLiteral("This console cannot change its settings in %1: the folder belongs to root, "
                     "and the console runs as %2.\r\nStart it from the desktop menu, which asks "
                     "for an administrator's password, or as root:\r\npkexec %3")
          .arg(QString::fromStdString(folder.string()), user,
               QString::fromStdString(program.string())));
  box.detail = QStringLiteral("Installing and starting the agent's service needs root too.");
  showBox(nullptr, box);
  return false;
}

}  // namespace qm::console
