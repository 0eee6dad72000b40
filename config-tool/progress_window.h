// The thumbnail build's progress window: a message, a bar and Cancel, which
// asks first and then only raises the build's cancel flag.
#pragma once

#include <QDialog>

#include "platform/ui/user_prompts.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace cfg {

class Tdlginsertinfo : public QDialog {
  Q_OBJECT

 public:
  Tdlginsertinfo(bool& cancelFlag, plat::UserPrompts& prompts, QWidget* parent = nullptr);

  QLabel* lblmessage = nullptr;
  QProgressBar* ProgressBar = nullptr;
  QPushButton* CancelButton = nullptr;

  void CancelClicked();

 protected:
  void reject() override;  // Esc and the window's close go through Cancel

 private:
  bool& cancel_;
  plat::UserPrompts& prompts_;
};

inline constexpr const char* kCancelQuestion = "Are you sure you want to cancel?";

}  // namespace cfg
