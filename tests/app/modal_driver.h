#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace pkgflash::test {

// What a message box showed when it came up, and what the window showed then.
struct SeenMessage {
  QString text;
  QString caption;
  int icon = -1;  // QMessageBox::Icon
  QStringList buttons;
  bool application_modal = false;
  QString package_label;  // LabelPkgDesc while the box was up
  QString files_label;    // LabelFiles while the box was up
};

// Plays the user at modal dialogs: each expected dialog is handled by the
// next action in the queue, from a timer that runs inside the dialog's own
// event loop, so the product shows and execs its dialogs as it does for a user.
class ModalDriver {
 public:
  // Returns false to be called again at the next poll (the dialog is not ready yet).
  using Action = std::function<bool(QWidget* modal)>;

  explicit ModalDriver(QWidget* window);
  ~ModalDriver();

  // The file dialog: notes its folder and filter, types `path` as the file
  // name and presses "Open"; `force` confirms `path` even where the dialog
  // itself would refuse it (a folder).
  void ChooseFile(const QString& path, bool force = false);
  // The file dialog: cancels it.
  void CancelDialog();
  // A message box: records it (and the window's labels), runs `while_up`
  // (checks of the window while the box is on the screen), then presses its button.
  void AcknowledgeMessage(std::function<void()> while_up = {});
  void Then(Action action);

  bool AllHandled() const { return actions_.empty(); }
  // Modal widgets that came up with no action waiting (closed at once).
  const QStringList& unexpected() const { return unexpected_; }
  const std::vector<SeenMessage>& messages() const { return messages_; }
  // The folder each file dialog showed when it came up.
  const QStringList& dialog_folders() const { return dialog_folders_; }
  const QStringList& dialog_filters() const { return dialog_filters_; }

 private:
  void Poll();

  QPointer<QWidget> window_;
  QTimer poll_;
  std::deque<Action> actions_;
  QStringList unexpected_;
  std::vector<SeenMessage> messages_;
  QStringList dialog_folders_;
  QStringList dialog_filters_;
};

}  // namespace pkgflash::test
