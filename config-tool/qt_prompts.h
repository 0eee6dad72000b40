// The user prompts of the shared program code, answered with Qt boxes.
#pragma once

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

 private:
  QWidget* parent_;
};

// Texts cross into Qt as Latin-1: the catalogue's strings are Windows-1252
// bytes and the settings file keeps them so.
QString ToQt(const std::string& text);
std::string FromQt(const QString& text);
// Paths cross as the file system spells them: stored Windows-1252 names
// (or names already in UTF-8) are shown as the letters they are, and a path
// from Qt becomes stored text again (UTF-8 kept where 1252 has no letter).
QString PathToQt(const std::string& storedPath);
std::string PathFromQt(const QString& path);

}  // namespace cfg
