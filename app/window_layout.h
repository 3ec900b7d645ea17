#pragma once

// The window's geometry: children kept at their design distance from the edges they are
// anchored to, and the window kept inside its screen's available area.

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>
#include <vector>

namespace qvx {

enum TAnchor { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };

// Keeps the children of one parent at their design distance from the edges they are anchored
// to, as the parent grows or shrinks from its design size (its size when the keeper is made).
class TAnchorKeeper : public QObject {
 public:
  explicit TAnchorKeeper(QWidget* parent);
  void Add(QWidget* child, int anchors) { items_.push_back({child, child->geometry(), anchors}); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct TItem {
    QPointer<QWidget> Widget;
    QRect Design;
    int Anchors;
  };
  void Apply();

  QWidget* parent_;
  QSize design_;
  std::vector<TItem> items_;
};

// Sizes `window` to `design`, cut to its screen's available area less the frame the window
// manager draws around it (title bar included), makes that its minimum size as well, and moves
// it so the frame lies inside the area: centred there when `centre`, else moved no further than
// needed. A window whose design does not fit shows it in a scroll area (see TForm1).
void FitToScreen(QWidget* window, QSize design, bool centre);

}  // namespace qvx
