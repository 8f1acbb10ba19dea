#include "app/file_filters.hpp"

#include <QString>
#include <QStringList>

namespace kavro::app {

void apply_file_filters(QFileDialog& chooser, const std::vector<platform::FileFilter>& filters) {
  if (filters.empty())
    return;
  // Qt reads an entry's patterns from its last parentheses, and shows that part beside the
  // label unless told to hide it: so the patterns go there, space-separated as Qt splits them,
  // and the label is shown alone, as it was given.
  QStringList entries;
  for (const auto& filter : filters) {
    QStringList patterns;
    for (const auto& pattern : filter.patterns)
      patterns << QString::fromStdString(pattern);
    entries << QString::fromStdString(filter.label) + " (" + patterns.join(' ') + ")";
  }
  chooser.setOption(QFileDialog::HideNameFilterDetails, true);
  chooser.setNameFilters(entries);
}

} // namespace kavro::app
