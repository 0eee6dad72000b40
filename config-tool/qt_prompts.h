// The user prompts of the shared program code, answered with Qt boxes.
#pragma once

#include <QMessageBox>
#include <QWidget>

#include "platform/ui/user_prompts.h"

namespace cfg {

class QtPrompts final : public plat::UserPrompts {
 public:
  explicit QtPrompts(QWidget* parent = nullptr) : parent_(parent) {}
  void SetParent(QWidget* parent) { parent_ = parent; }
  plat::MsgAnswer MessageBox(plat::MsgKind kind, const std::string& text, unsigned buttons) override;
  bool InputBox(const std::string& caption, const std::string& prompt, std::string& value) override;
  void SetBusyCursor(bool busy) override;
  void Beep() override;
  void ProcessEvents() override;

  // The box MessageBox shows, set up but not run: OK is the default button
  // wherever it is offered, so Enter never picks "All" or "Yes" by accident.
  static void SetUpBox(QMessageBox& box, plat::MsgKind kind, const std::string& text, unsigned buttons);

 private:
  QWidget* parent_;
};

// Texts cross into Qt as Latin-1: the catalogue's strings are Windows-1252
// bytes and the settings file keeps them so.
QString ToQt(const std::string& text);
// A message for the operator: the system's own words with names in them,
// which come as the disk spells them (UTF-8) or as stored (Windows-1252).
// Each name between separators is read as UTF-8 when it is valid UTF-8 and
// as Windows-1252 otherwise, so both show as the letters they are.
QString MessageToQt(const std::string& text);
std::string FromQt(const QString& text);
// Paths cross as the file system spells them: stored Windows-1252 names
// (or names already in UTF-8) are shown as the letters they are, and a path
// from Qt becomes stored text again (UTF-8 kept where 1252 has no letter).
QString PathToQt(const std::string& storedPath);
std::string PathFromQt(const QString& path);

}  // namespace cfg
