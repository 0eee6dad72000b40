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

}  // namespace cfg
