/*
 * Fills a widget edge to edge with one web view and holds a close request until the operator
 * answers Yes through the desktop interface; only then does the closing callback run and the event
 * get accepted.
 */
#include "app/main_window.hpp"

#include <QCloseEvent>
#include <QVBoxLayout>
#include <QWebEngineView>
#include <utility>

namespace kavro::app {

MainWindow::MainWindow(const MainWindowEntry& entry, QWebEnginePage* page,
                       platform::Desktop& desktop, std::function<void()> on_closing)
    : desktop_(desktop), on_closing_(std::move(on_closing)) {
  setObjectName(QString::fromUtf8(entry.label.data(), static_cast<qsizetype>(entry.label.size())));
  setWindowTitle(QString::fromUtf8(entry.title.data(), static_cast<qsizetype>(entry.title.size())));
  resize(entry.width, entry.height);
  setMinimumSize(entry.min_width, entry.min_height);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new QWebEngineView(this);
  // setPage does not take ownership; the page still belongs to its own QObject parent.
  view_->setPage(page);
  layout->addWidget(view_);
}

void MainWindow::bring_forward() {
  show();
  // Clears just the minimised bit, so a maximised window comes back maximised.
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  raise();
  activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  const platform::MessageBox question{std::string(kExitCaption), std::string(kExitQuestion),
                                      platform::MessageIcon::information};
  if (desktop_.ask_yes_no(question)) {
    // An empty callback is allowed; calling it without this test would throw.
    if (on_closing_)
      on_closing_();
    event->accept();
  } else {
    event->ignore();
  }
}

} // namespace kavro::app
