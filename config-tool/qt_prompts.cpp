/*
 * Answers the program's prompt interface with modal Qt boxes and converts text between stored
 * bytes and QString. Plain settings text goes through ToQt and FromQt, while paths and messages
 * take the platform's stored-name conversions. SetUpBox turns kind and button mask into a box,
 * which MessageBox runs and maps back to an answer.
 */
#include "config-tool/qt_prompts.h"

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>

#include "platform/os/paths.h"

namespace cfg {

// Each byte becomes the character of the same number, so FromQt gives back exactly the same bytes
// for unedited text.
QString ToQt(const std::string& text) { return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())); }

std::string FromQt(const QString& text) {
  const QByteArray bytes = text.toLatin1();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QString MessageToQt(const std::string& text) { return QString::fromStdString(plat::StoredPathToUtf8(text)); }

QString PathToQt(const std::string& storedPath) { return QString::fromStdString(plat::StoredPathToUtf8(storedPath)); }

std::string PathFromQt(const QString& path) { return plat::NativeNameToStored(path.toStdString()); }

void QtPrompts::SetUpBox(QMessageBox& box, plat::MsgKind kind, const std::string& text, unsigned buttons) {
  box.setWindowTitle(QApplication::applicationName());
  box.setText(MessageToQt(text));
  switch (kind) {
    case plat::MsgKind::kInformation: box.setIcon(QMessageBox::Information); break;
    case plat::MsgKind::kWarning: box.setIcon(QMessageBox::Warning); break;
    case plat::MsgKind::kError: box.setIcon(QMessageBox::Critical); break;
    case plat::MsgKind::kConfirmation: box.setIcon(QMessageBox::Question); break;
  }
  QMessageBox::StandardButtons standard;
  if (buttons & plat::kButtonOk) standard |= QMessageBox::Ok;
  if (buttons & plat::kButtonCancel) standard |= QMessageBox::Cancel;
  if (buttons & plat::kButtonYes) standard |= QMessageBox::Yes;
  if (buttons & plat::kButtonNo) standard |= QMessageBox::No;
  if (buttons & plat::kButtonAll) standard |= QMessageBox::YesToAll;
  // A mask with no known bit still gets an OK button.
  box.setStandardButtons(standard ? standard : QMessageBox::Ok);
  // The button exists only once setStandardButtons has run. YesToAll carries the "All" answer
  // under a new label, and MessageBox maps it back to kAll.
  if (buttons & plat::kButtonAll) box.button(QMessageBox::YesToAll)->setText(QObject::tr("All"));
  if (box.button(QMessageBox::Ok)) box.setDefaultButton(QMessageBox::Ok);
}

plat::MsgAnswer QtPrompts::MessageBox(plat::MsgKind kind, const std::string& text, unsigned buttons) {
  QMessageBox box(parent_);
  SetUpBox(box, kind, text, buttons);
  switch (box.exec()) {
    case QMessageBox::Ok: return plat::MsgAnswer::kOk;
    case QMessageBox::Cancel: return plat::MsgAnswer::kCancel;
    case QMessageBox::Yes: return plat::MsgAnswer::kYes;
    case QMessageBox::No: return plat::MsgAnswer::kNo;
    case QMessageBox::YesToAll: return plat::MsgAnswer::kAll;
    default: return plat::MsgAnswer::kNone;
  }
}

// The value is the starting text on entry. Cancel empties it and returns false, so a caller that
// needs the old value must keep a copy.
bool QtPrompts::InputBox(const std::string& caption, const std::string& prompt, std::string& value) {
  bool ok = false;
  const QString answer =
      QInputDialog::getText(parent_, MessageToQt(caption), MessageToQt(prompt), QLineEdit::Normal, PathToQt(value), &ok);
  // The answer is a place (what the wildcard stands for): kept as a path.
  value = ok ? PathFromQt(answer) : std::string();
  return ok;
}

// Qt stacks override cursors, so each call with true needs a matching one with false.
void QtPrompts::SetBusyCursor(bool busy) {
  if (busy)
    QApplication::setOverrideCursor(Qt::WaitCursor);
  else
    QApplication::restoreOverrideCursor();
}

void QtPrompts::Beep() { QApplication::beep(); }

// Handlers for waiting clicks and keys run inside this call, before it returns to the caller.
void QtPrompts::ProcessEvents() { QApplication::processEvents(); }

}  // namespace cfg
