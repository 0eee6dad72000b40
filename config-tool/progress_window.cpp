/*
 * Shows a running job's message and percentage bar, and turns a confirmed Cancel into a flag in
 * the caller's variable, which must outlive the window.
 */
#include "config-tool/progress_window.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace cfg {

Tdlginsertinfo::Tdlginsertinfo(bool& cancelFlag, plat::UserPrompts& prompts, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), cancel_(cancelFlag),
      prompts_(prompts) {
  setWindowTitle(tr("File Insertion Progress"));
  lblmessage = new QLabel;
  ProgressBar = new QProgressBar;
  ProgressBar->setRange(0, 100);
  CancelButton = new QPushButton(tr("Cancel"));
  CancelButton->setDefault(true);
  connect(CancelButton, &QPushButton::clicked, this, &Tdlginsertinfo::CancelClicked);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lblmessage);
  layout->addWidget(ProgressBar);
  layout->addWidget(CancelButton, 0, Qt::AlignHCenter);
  setMinimumWidth(360);
}

void Tdlginsertinfo::CancelClicked() {
  // The flag is only ever raised here; any answer but Yes leaves it alone.
  if (prompts_.MessageBox(plat::MsgKind::kConfirmation, kCancelQuestion, plat::kButtonYes | plat::kButtonNo) ==
      plat::MsgAnswer::kYes)
    cancel_ = true;
}

// Does not call QDialog::reject, so the window stays up until its owner closes it.
void Tdlginsertinfo::reject() { CancelClicked(); }

}  // namespace cfg
