// A text that looks and acts like a web link: the hand cursor, blue and
// underlined, no tab stop. A click opens Link (when set) and then signals.
#pragma once

#include <functional>

#include <QLabel>

namespace cfg {

class TLinkLabel : public QLabel {
  Q_OBJECT

 public:
  explicit TLinkLabel(const QString& text = {}, QWidget* parent = nullptr);
  const QString& Link() const { return link_; }
  void SetLink(const QString& link);  // also the hint
  void Click();

  // Opens a link; the desktop's handler unless a test replaces it.
  static std::function<void(const QString&)>& Opener();

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QString link_;
};

}  // namespace cfg
