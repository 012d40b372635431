#pragma once

#include <QString>
#include <span>

class QTableWidget;
class QWidget;

namespace qm::console {

// A white band across the top of a page with a bold title and one line under it.
QWidget* headerBand(const QString& title, const QString& line, QWidget* parent);

// The look and handling both consoles' grids share: no row numbers, tall rows, whole rows
// selected one at a time, nothing edited in place, banded rows, and the given column widths.
void setUpGrid(QTableWidget* grid, std::span<const int> columnWidths);

// Widens each column whose header text needs more room in the header's font than its given
// width; never narrower than given.
void fitHeaders(QTableWidget* grid, std::span<const int> columnWidths);

}  // namespace qm::console
