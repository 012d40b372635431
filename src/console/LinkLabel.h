#pragma once

#include <QLabel>
#include <QString>
#include <functional>
#include <string>

namespace qm::console {

// Opens `url` in the user's default browser with xdg-open (an argument vector, no shell). Throws
// std::runtime_error("Couldn't launch default browser") when xdg-open cannot be started or
// reports a failure.
void launchBrowser(const std::string& url);

// A label that shows a web address as a link (blue, underlined, hand cursor) and opens an
// address in the default browser.
class LinkLabel : public QLabel {
  Q_OBJECT
 public:
  using Launch = std::function<void(const std::string& url)>;

  explicit LinkLabel(QWidget* parent = nullptr);

  void setUrl(const QString& url) { url_ = url; }
  const QString& url() const { return url_; }

  // How the browser is started; tests put in their own.
  void setLauncher(Launch launch) { launch_ = std::move(launch); }

  // Starts the browser with url(); errors go to the caller.
  void open();

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QString url_;
  Launch launch_ = launchBrowser;
};

}  // namespace qm::console
