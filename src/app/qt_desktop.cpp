/*
 * Carries out desktop requests with Qt widgets and services, which belong to the GUI thread. Each
 * public method wraps its Qt calls in a lambda and gives it to on_gui_thread, together with
 * closed_ and the answer to use once the desktop is closed: false for the message boxes, a
 * kDesktopClosed error for the others. The helpers at the top convert texts, icons and paths
 * between the two sides. A cancelled file or folder dialog is a successful answer with nothing
 * chosen, not an error.
 */
#include "app/qt_desktop.hpp"

#include "app/file_filters.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QThread>
#include <QUrl>
#include <chrono>
#include <future>
#include <memory>
#include <type_traits>

namespace kavro::app {
namespace {

QString to_qt(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QMessageBox::Icon to_qt(platform::MessageIcon icon) {
  switch (icon) {
  case platform::MessageIcon::warning:
    return QMessageBox::Warning;
  case platform::MessageIcon::error:
    return QMessageBox::Critical;
  // Shares the final return, which also covers a value outside the enumeration; without a default
  // label the compiler can still warn about a new enumerator.
  case platform::MessageIcon::information:
    break;
  }
  return QMessageBox::Information;
}

std::filesystem::path to_path(const QString& file) {
  return std::filesystem::path(file.toStdString());
}

// Runs `work` on the GUI thread and hands back its value. From another thread the caller waits
// until the GUI thread has run it, or gets `closed_value` once the event loop is gone.
template <class F>
std::invoke_result_t<F&> on_gui_thread(const std::atomic<bool>& closed, F work,
                                       std::invoke_result_t<F&> closed_value) {
  using R = std::invoke_result_t<F&>;
  QCoreApplication* application = QCoreApplication::instance();
  // On the GUI thread the work runs directly: queueing it and then waiting would block the very
  // loop that has to run it. This test comes before the one for closed, so the GUI thread can
  // still show a message after close().
  if (application != nullptr && QThread::currentThread() == application->thread())
    return work();
  if (application == nullptr || closed.load())
    return closed_value;
  // Owned by both the caller and the queued lambda, so the promise lasts as long as either of them
  // still holds it.
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> answer = promise->get_future();
  QMetaObject::invokeMethod(
      application, [promise, work = std::move(work)]() mutable { promise->set_value(work()); },
      Qt::QueuedConnection);
  // Waits in steps of 50 ms and not without limit, because a queued call may never run once the
  // loop has ended; the caller notices close() within about one step. While a dialog stays open,
  // the caller simply keeps waiting here.
  while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (closed.load())
      return closed_value;
  }
  return answer.get();
}

} // namespace

void QtDesktop::show_message(const platform::MessageBox& message) {
  on_gui_thread(
      closed_,
      [&message] {
        QMessageBox box(to_qt(message.icon), to_qt(message.title), to_qt(message.text),
                        QMessageBox::Ok);
        box.exec();
        return true;
      },
      false);
}

bool QtDesktop::ask_yes_no(const platform::MessageBox& question) {
  return on_gui_thread(
      closed_,
      [&question] {
        QMessageBox box(QMessageBox::Question, to_qt(question.title), to_qt(question.text),
                        QMessageBox::Yes | QMessageBox::No);
        // Any result other than Yes, such as closing the box, counts as No.
        return box.exec() == QMessageBox::Yes;
      },
      false);
}

Result<std::vector<std::filesystem::path>>
QtDesktop::pick_files(const platform::OpenFileDialog& dialog) {
  using Answer = Result<std::vector<std::filesystem::path>>;
  return on_gui_thread(
      closed_,
      [&dialog]() -> Answer {
        QFileDialog chooser(nullptr, to_qt(dialog.title));
        chooser.setFileMode(dialog.multiple ? QFileDialog::ExistingFiles
                                            : QFileDialog::ExistingFile);
        apply_file_filters(chooser, dialog.filters);
        if (!dialog.default_extension.empty()) {
          chooser.setDefaultSuffix(to_qt(dialog.default_extension));
        }
        std::vector<std::filesystem::path> chosen;
        // On cancel the loop is skipped and the empty list goes back as a success.
        if (chooser.exec() == QDialog::Accepted) {
          for (const QString& file : chooser.selectedFiles())
            chosen.push_back(to_path(file));
        }
        return chosen;
      },
      fail(kDesktopClosed));
}

Result<std::optional<std::filesystem::path>>
QtDesktop::pick_save_file(const platform::SaveFileDialog& dialog) {
  using Answer = Result<std::optional<std::filesystem::path>>;
  return on_gui_thread(
      closed_,
      [&dialog]() -> Answer {
        QFileDialog chooser(nullptr, to_qt(dialog.title));
        chooser.setAcceptMode(QFileDialog::AcceptSave);
        chooser.setFileMode(QFileDialog::AnyFile);
        // Qt words the option the other way round, hence the negation: confirm_overwrite true
        // leaves Qt's own overwrite question on.
        chooser.setOption(QFileDialog::DontConfirmOverwrite, !dialog.confirm_overwrite);
        apply_file_filters(chooser, dialog.filters);
        // Qt adds this suffix to a name typed without one: with "png", "cat" becomes "cat.png".
        if (!dialog.default_extension.empty())
          chooser.setDefaultSuffix(to_qt(dialog.default_extension));
        if (!dialog.initial_name.empty())
          chooser.selectFile(to_qt(dialog.initial_name));
        if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty())
          return std::optional<std::filesystem::path>();
        return std::optional<std::filesystem::path>(to_path(chooser.selectedFiles().front()));
      },
      fail(kDesktopClosed));
}

Result<std::optional<std::filesystem::path>>
QtDesktop::pick_folder(const platform::FolderDialog& dialog) {
  using Answer = Result<std::optional<std::filesystem::path>>;
  return on_gui_thread(
      closed_,
      [&dialog]() -> Answer {
        const QString folder = QFileDialog::getExistingDirectory(nullptr, to_qt(dialog.title));
        // getExistingDirectory returns an empty string on cancel, which becomes an empty optional.
        if (folder.isEmpty())
          return std::optional<std::filesystem::path>();
        return std::optional<std::filesystem::path>(to_path(folder));
      },
      fail(kDesktopClosed));
}

Result<std::string> QtDesktop::clipboard_text() {
  return on_gui_thread(
      closed_,
      []() -> Result<std::string> { return QGuiApplication::clipboard()->text().toStdString(); },
      fail(kDesktopClosed));
}

Status QtDesktop::set_clipboard_text(const std::string& text) {
  return on_gui_thread(
      closed_,
      [&text]() -> Status {
        QGuiApplication::clipboard()->setText(to_qt(text));
        return {};
      },
      fail(kDesktopClosed));
}

Status QtDesktop::open_url(const std::string& url) {
  return on_gui_thread(
      closed_,
      [&url]() -> Status {
        if (!QDesktopServices::openUrl(QUrl(to_qt(url)))) {
          return fail(kBrowserNotStarted);
        }
        return {};
      },
      fail(kDesktopClosed));
}

Status QtDesktop::open_path(const std::filesystem::path& path) {
  return on_gui_thread(
      closed_,
      [&path]() -> Status {
        // fromLocalFile keeps characters such as # and % as part of the file name, where parsing
        // the path as an address would give them a meaning.
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(to_qt(path.string())))) {
          return fail(kBrowserNotStarted);
        }
        return {};
      },
      fail(kDesktopClosed));
}

} // namespace kavro::app
