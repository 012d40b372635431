/*
 * Builds the pieces the console pages share: a header band, a caption tied to its field, and the
 * look of a table grid. The functions share no state. setUpGrid sets the given column widths.
 * fitHeaders reads the header items, so it only widens a column once that column's header item
 * exists; before that it sets the given widths unchanged.
 */
#include "console/PageParts.h"

#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace qm::console {

QWidget* headerBand(const QString& title, const QString& line, QWidget* parent) {
  auto* band = new QFrame(parent);
  // Without auto-fill the frame paints no background, and the white Window colour set below would
  // never show.
  band->setAutoFillBackground(true);
  QPalette p = band->palette();
  p.setColor(QPalette::Window, Qt::white);
  band->setPalette(p);
  auto* layout = new QVBoxLayout(band);
  auto* titleLabel = new QLabel(title, band);
  QFont bold = titleLabel->font();
  bold.setBold(true);
  titleLabel->setFont(bold);
  layout->addWidget(titleLabel);
  layout->addWidget(new QLabel(line, band));
  return band;
}

QLabel* fieldCaption(const QString& text, QWidget* field) {
  auto* label = new QLabel(text, field->parentWidget());
  label->setBuddy(field);
  // The accessible name is the caption without its mnemonic marker and trailing colons: "&From
  // E-Mail Address::" becomes "From E-Mail Address".
  QString name = text;
  name.remove(QLatin1Char('&'));
  while (name.endsWith(QLatin1Char(':'))) name.chop(1);
  field->setAccessibleName(name);
  return label;
}

void setUpGrid(QTableWidget* grid, std::span<const int> columnWidths) {
  grid->verticalHeader()->hide();
  // One line of the grid's font, however large.
  grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // Row height is the grid font's line height plus 8 pixels; a 16-pixel line gives 24-pixel rows.
  grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 8);
  grid->horizontalHeader()->setMinimumHeight(30);
  grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  grid->horizontalHeader()->setStretchLastSection(true);
  grid->setWordWrap(false);
  grid->setTextElideMode(Qt::ElideRight);
  grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid->setSelectionMode(QAbstractItemView::SingleSelection);
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid->setAlternatingRowColors(true);
  QPalette bands = grid->palette();
  // Banding alternates between the palette's tool-tip base and window colours, not the style's
  // default pair.
  bands.setColor(QPalette::Base, bands.color(QPalette::ToolTipBase));
  bands.setColor(QPalette::AlternateBase, bands.color(QPalette::Window));
  grid->setPalette(bands);
  // The i-th width goes to column i; columns past the end of the span keep their width.
  for (int c = 0; c < static_cast<int>(columnWidths.size()); ++c)
    grid->setColumnWidth(c, columnWidths[static_cast<std::size_t>(c)]);
}

void fitHeaders(QTableWidget* grid, std::span<const int> columnWidths) {
  // The widths given are the least; a header wider in this font gets its room.
  const QFontMetrics metrics(grid->horizontalHeader()->font());
  // The room a header needs beyond its text: the header margin on both sides plus the sort
  // indicator's size.
  const int margin = 2 * grid->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, grid) +
                     grid->style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, grid);
  for (int c = 0; c < static_cast<int>(columnWidths.size()); ++c) {
    const QTableWidgetItem* header = grid->horizontalHeaderItem(c);
    // A column with no header item needs 0, so it keeps its given width. With a given 80, a
    // 95-pixel text and a 14-pixel margin, the column becomes 109.
    const int needed = header ? metrics.horizontalAdvance(header->text()) + margin : 0;
    grid->setColumnWidth(c, std::max(columnWidths[static_cast<std::size_t>(c)], needed));
  }
}

}  // namespace qm::console
