#include "app/window_layout.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMargins>
#include <QScreen>
#include <QStyle>
#include <algorithm>

namespace qvx {

namespace {

void Stretch(int& pos, int& len, int delta, bool nearSide, bool farSide) {
  if (nearSide && farSide)
    len += delta;
  else if (farSide)
    pos += delta;
  else if (!nearSide)
    pos += delta / 2;
}

// Moves [pos, pos + len) into [low, high) as far as it fits, the start first.
int Within(int pos, int len, int low, int high) {
  return std::max(low, std::min(pos, high - len));
}

}  // namespace

TAnchorKeeper::TAnchorKeeper(QWidget* parent)
    : QObject(parent), parent_(parent), design_(parent->size()) {
  parent->installEventFilter(this);
}

bool TAnchorKeeper::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parent_ && event->type() == QEvent::Resize) Apply();
  return false;
}

void TAnchorKeeper::Apply() {
  const int dw = parent_->width() - design_.width();
  const int dh = parent_->height() - design_.height();
  for (const TItem& item : items_) {
    if (item.Widget.isNull()) continue;
    int x = item.Design.x(), y = item.Design.y();
    int w = item.Design.width(), h = item.Design.height();
    Stretch(x, w, dw, item.Anchors & akLeft, item.Anchors & akRight);
    Stretch(y, h, dh, item.Anchors & akTop, item.Anchors & akBottom);
    item.Widget->setGeometry(x, y, std::max(w, 0), std::max(h, 0));
  }
}

void FitToScreen(QWidget* window, QSize design, bool centre) {
  const QScreen* screen = window->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  // Known once the window manager has framed the window; none before it is shown.
  const QRect inner = window->geometry();
  const QRect outer = window->frameGeometry();
  const QMargins frame(
      std::max(inner.left() - outer.left(), 0), std::max(inner.top() - outer.top(), 0),
      std::max(outer.right() - inner.right(), 0), std::max(outer.bottom() - inner.bottom(), 0));
  const QRect room = area.marginsRemoved(frame);
  const QSize least = design.boundedTo(room.size()).expandedTo(QSize(1, 1));
  window->setMinimumSize(least);
  const QSize size = centre ? least : inner.size().expandedTo(least).boundedTo(room.size());
  QRect placed = centre ? QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size, room)
                        : QRect(inner.topLeft(), size);
  placed.moveTo(Within(placed.x(), size.width(), room.left(), room.right() + 1),
                Within(placed.y(), size.height(), room.top(), room.bottom() + 1));
  if (placed != inner) window->setGeometry(placed);
}

}  // namespace qvx
