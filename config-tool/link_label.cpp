/*
 * Draws a label as a link and sends a left click through Click, which opens the link under a wait
 * cursor and then emits clicked. The signal comes even when no link is set, so the label also
 * serves as a plain button.
 */
#include "config-tool/link_label.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QUrl>

namespace cfg {

TLinkLabel::TLinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  QFont f = font();
  f.setUnderline(true);
  setFont(f);
  QPalette p = palette();
  p.setColor(QPalette::WindowText, Qt::blue);
  setPalette(p);
}

void TLinkLabel::SetLink(const QString& link) {
  link_ = link;
  setToolTip(link);
}

std::function<void(const QString&)>& TLinkLabel::Opener() {
  static std::function<void(const QString&)> opener = [](const QString& link) {
    QDesktopServices::openUrl(QUrl::fromUserInput(link));
  };
  return opener;
}

void TLinkLabel::Click() {
  if (!link_.isEmpty()) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    if (Opener()) Opener()(link_);
    QApplication::restoreOverrideCursor();
  }
  emit clicked();
}

void TLinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  // The release must fall inside the label, so pressing and then dragging off cancels the click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) Click();
  QLabel::mouseReleaseEvent(event);
}

}  // namespace cfg
