/*
 * Builds a fixed-size About dialog from absolute geometry: a sunken panel holds the application's
 * window icon, a purpose line, the version from versionText and a link label with the home page
 * address. Clicking the link runs openHomePage, which gives the label the full URL and opens it.
 * Any std::exception from those steps becomes a plain box passed to the injected showBox callback.
 * OK accepts the dialog.
 */
#include "console/AboutDialog.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <exception>

#include "common/Version.h"
#include "console/LinkLabel.h"

#ifndef QM_HOMEPAGE_URL
// Used only when the build defines no QM_HOMEPAGE_URL of its own.
#define QM_HOMEPAGE_URL "https://www.quorvex.example/"
#endif

namespace qm::console {

QString homePageUrl() { return QStringLiteral(QM_HOMEPAGE_URL); }

namespace {

// The address as the label shows it: without its scheme and closing slash.
QString shownAddress(QString url) {
  const qsizetype scheme = url.indexOf(QStringLiteral("://"));
  // The +3 also drops the "://" itself; a URL without a scheme keeps its start.
  if (scheme >= 0) url.remove(0, scheme + 3);
  if (url.endsWith(QLatin1Char('/'))) url.chop(1);
  return url;
}

}  // namespace

AboutDialog::AboutDialog(ShowBox showBox, QWidget* parent)
    : QDialog(parent), showBox_(std::move(showBox)) {
  setWindowTitle(QStringLiteral("About"));
  setFixedSize(298, 213);

  auto* panel = new QFrame(this);
  panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  panel->setGeometry(8, 8, 281, 161);

  auto* icon = new QLabel(panel);
  icon->setGeometry(8, 8, 65, 57);
  icon->setScaledContents(true);
  QIcon appIcon = QApplication::windowIcon();
  // Without an application icon, the style's standard computer icon fills the space.
  if (appIcon.isNull()) appIcon = style()->standardIcon(QStyle::SP_ComputerIcon);
  icon->setPixmap(appIcon.pixmap(65, 57));

  auto* purpose = new QLabel(QStringLiteral("Monitoring services and events"), panel);
  purpose->setGeometry(88, 16, 185, 16);
  auto* version =
      new QLabel(QStringLiteral("Version ") + QString::fromLatin1(qm::versionText()), panel);
  version->setGeometry(88, 40, 185, 16);
  auto* homeCaption = new QLabel(QStringLiteral("Homepage"), panel);
  homeCaption->setGeometry(8, 120, 65, 16);

  link_ = new LinkLabel(panel);
  // The label shows the shortened address, so openHomePage must set the full URL before opening.
  link_->setText(shownAddress(homePageUrl()));
  link_->setGeometry(80, 120, 193, 16);
  connect(link_, &LinkLabel::clicked, this, &AboutDialog::openHomePage);

  ok_ = new QPushButton(QStringLiteral("OK"), this);
  ok_->setGeometry(111, 180, 75, 25);
  ok_->setDefault(true);
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
}

void AboutDialog::openHomePage() {
  try {
    link_->setUrl(homePageUrl());
    link_->open();
  } catch (const std::exception&) {
    // Only std::exception is caught; the box carries no detail about the cause.
    showBox_(this, plainBox(QStringLiteral("Forbindelsen kan ikke etableres")));
  }
}

}  // namespace qm::console
