#pragma once

// The main window: the web view with the application's page, the fixed title and sizes, the
// question asked before it closes, and bringing it to the front when a second start hands over.

#include "app/app_config.hpp"
#include "platform/desktop.hpp"

#include <QWidget>
#include <functional>

class QWebEngineView;
class QWebEnginePage;

namespace kavro::app {

inline constexpr std::string_view kExitCaption = "确认退出？";
inline constexpr std::string_view kExitQuestion =
    "确定要退出程序？退出后当前正在执行的操作将停止。";

class MainWindow final : public QWidget {
  Q_OBJECT

public:
  // `on_closing` runs once the operator has agreed to close, before the window goes.
  MainWindow(const MainWindowEntry& entry, QWebEnginePage* page, platform::Desktop& desktop,
             std::function<void()> on_closing);

  // Shows the window, restores it from the minimised state and gives it the keyboard focus.
  void bring_forward();

  [[nodiscard]] QWebEngineView* view() const { return view_; }

protected:
  // Closes only when the operator answers Yes to the exit question.
  void closeEvent(QCloseEvent* event) override;

private:
  platform::Desktop& desktop_;
  std::function<void()> on_closing_;
  QWebEngineView* view_ = nullptr;
};

} // namespace kavro::app
