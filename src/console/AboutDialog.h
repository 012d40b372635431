#pragma once

#include <QDialog>
#include <QString>

#include "console/MessageBoxes.h"

class QPushButton;

namespace qm::console {

class LinkLabel;

// The product's home page: a build setting (QM_HOMEPAGE_URL).
QString homePageUrl();

// The about box of both consoles: product, version and a link to the home page.
class AboutDialog : public QDialog {
  Q_OBJECT
 public:
  explicit AboutDialog(ShowBox showBox, QWidget* parent = nullptr);

  LinkLabel* homePageLink() const { return link_; }
  QPushButton* okButton() const { return ok_; }

 public slots:
  // Opens the home page; any failure gives "Forbindelsen kan ikke etableres".
  void openHomePage();

 private:
  ShowBox showBox_;
  LinkLabel* link_;
  QPushButton* ok_;
};

}  // namespace qm::console
