#pragma once

#include <QString>
#include <span>

class QLabel;
class QTableWidget;
class QWidget;

namespace qm::console {

// A white band across the top of a page with a bold title and one line under it.
QWidget* headerBand(const QString& title, const QString& line, QWidget* parent);

// A field's caption, beside the field in its parent: its label's buddy, so that Alt with the
// underlined letter ("&" in the text) goes to the field, and the field's accessible name, so
// that a screen reader announces the field by it.
QLabel* fieldCaption(const QString& text, QWidget* field);

// The look and handling both consoles' grids share: no row numbers, rows one line high (text
// elided; the whole text is the cell's tooltip), whole rows selected, nothing edited in place,
// banded rows, and the given column widths.
void setUpGrid(QTableWidget* grid, std::span<const int> columnWidths);

// Widens each column whose header text needs more room in the header's font than its given
// width; never narrower than given.
void fitHeaders(QTableWidget* grid, std::span<const int> columnWidths);

}  // namespace qm::console
