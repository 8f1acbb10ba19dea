// A file dialog's type list as the operator sees it, on Qt's own dialog without a display: every
// label once and whole, whether it names its patterns or not, and the dialog filtering by the
// patterns.
#include "app/file_filters.hpp"

#include <QApplication>
#include <QComboBox>
#include <QFileSystemModel>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace kavro::app {
namespace {

class QtApplication : public ::testing::Environment {
public:
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    application_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { application_.reset(); }

private:
  int argc_ = 1;
  char name_[16] = "file_filters";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> application_;
};

[[maybe_unused]] auto* const kQt = ::testing::AddGlobalTestEnvironment(new QtApplication);

std::vector<std::string> shown_entries(QFileDialog& chooser) {
  std::vector<std::string> shown;
  auto* types = chooser.findChild<QComboBox*>("fileTypeCombo");
  EXPECT_NE(types, nullptr);
  for (int i = 0; types != nullptr && i < types->count(); ++i)
    shown.push_back(types->itemText(i).toStdString());
  return shown;
}

TEST(FileFilters, show_each_label_once_and_filter_by_its_patterns) {
  const std::vector<platform::FileFilter> filters{
      {"MP4 视频 (*.mp4)", {"*.mp4"}},
      {"音乐 (*.mp3;*.wav;*.m4a;*.ogg;*.flac)", {"*.mp3", "*.wav", "*.m4a", "*.ogg", "*.flac"}},
      {"所有文件 (*.*)", {"*"}},
      {"素材文件", {"*.mp4", "*.srt"}},
  };
  QFileDialog chooser;
  chooser.setOption(QFileDialog::DontUseNativeDialog, true);
  apply_file_filters(chooser, filters);

  std::vector<std::string> labels;
  for (const auto& filter : filters)
    labels.push_back(filter.label);
  EXPECT_EQ(shown_entries(chooser), labels);

  auto* files = chooser.findChild<QFileSystemModel*>();
  ASSERT_NE(files, nullptr);
  const QStringList entries = chooser.nameFilters();
  ASSERT_EQ(entries.size(), static_cast<qsizetype>(filters.size()));
  for (std::size_t i = 0; i < filters.size(); ++i) {
    SCOPED_TRACE(filters[i].label);
    chooser.selectNameFilter(entries[static_cast<qsizetype>(i)]);
    QStringList patterns;
    for (const auto& pattern : filters[i].patterns)
      patterns << QString::fromStdString(pattern);
    EXPECT_EQ(files->nameFilters(), patterns);
  }
}

} // namespace
} // namespace kavro::app
