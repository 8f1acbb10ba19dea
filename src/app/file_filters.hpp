#pragma once

// A file dialog's type list as Qt takes it. Each entry's label is the text the operator sees,
// whole and once (some labels name their patterns, "MP4 视频 (*.mp4)", others do not,
// "素材文件"); its patterns, not the label, are what the dialog filters by.

#include "platform/desktop.hpp"

#include <QFileDialog>
#include <vector>

namespace kavro::app {

void apply_file_filters(QFileDialog& chooser, const std::vector<platform::FileFilter>& filters);

} // namespace kavro::app
