// Helpers for the configuration tool's tests: one offscreen application,
// prompts answered from a script, and screenshots kept as artefacts.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <deque>
#include <string>
#include <vector>

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "platform/ui/user_prompts.h"
#include "tests/support/process_state.h"

namespace cfg::test {

inline QApplication& App() {
  static int argc = 1;
  static char name[] = "lumoracfg-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto* a = new QApplication(argc, argv);
    QApplication::setApplicationName("Lumora");
    return a;
  }();
  return *app;
}

// Answers boxes from a queue (kOk when it runs dry) and records every text.
class ScriptedPrompts final : public plat::UserPrompts {
 public:
  std::deque<plat::MsgAnswer> Answers;
  std::deque<std::string> Inputs;  // an empty string cancels
  std::vector<std::string> Texts;
  int BusyDepth = 0;
  int Beeps = 0;

  plat::MsgAnswer MessageBox(plat::MsgKind, const std::string& text, unsigned) override {
    Texts.push_back(text);
    if (Answers.empty()) return plat::MsgAnswer::kOk;
    const plat::MsgAnswer a = Answers.front();
    Answers.pop_front();
    return a;
  }
  bool InputBox(const std::string& caption, const std::string& prompt, std::string& value) override {
    Texts.push_back(caption + ": " + prompt + " [" + value + "]");
    if (Inputs.empty()) return true;
    value = Inputs.front();
    Inputs.pop_front();
    return !value.empty();
  }
  void SetBusyCursor(bool busy) override { BusyDepth += busy ? 1 : -1; }
  void Beep() override { ++Beeps; }
  void ProcessEvents() override { QApplication::processEvents(); }
};

// Keeps a picture of the window beside the test program (CI keeps it).
inline void SaveScreenshot(QWidget& widget, const std::string& name) {
  widget.adjustSize();
  const std::string folder = std::string(LUMORA_TOOLS_DIR) + "/../screenshots";
  std::filesystem::create_directories(folder);
  widget.grab().save(QString::fromStdString(folder + "/" + name + ".png"));
}

// Root bound by file modes while it lives (tests/support/process_state.h).
using FilePermissionsBind = lumora_test::FilePermissionsBind;

// Answers the real Qt boxes as an operator would while the code under test
// waits in them: each box's text and default button are kept, then the next
// answer is clicked; an answer of NoButton presses Enter instead.
class BoxAnswerer {
 public:
  struct Box {
    QString Text;
    QString DefaultButton;
  };
  std::deque<QMessageBox::StandardButton> Answers;
  std::vector<Box> Boxes;

  BoxAnswerer() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start();
  }

 private:
  void Poll() {
    QPointer<QMessageBox> box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || box->property("answered").toBool()) return;
    box->setProperty("answered", true);
    Boxes.push_back({box->text(), box->defaultButton() ? box->defaultButton()->text() : QString()});
    const QMessageBox::StandardButton answer = Answers.empty() ? QMessageBox::Ok : Answers.front();
    if (!Answers.empty()) Answers.pop_front();
    if (answer == QMessageBox::NoButton) {
      QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
      QApplication::sendEvent(box, &enter);
    } else if (QAbstractButton* button = box->button(answer)) {
      button->click();
    } else {
      box->reject();
    }
  }
  QTimer timer_;
};

}  // namespace cfg::test
