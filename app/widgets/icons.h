#pragma once
// The few line icons the kit draws itself (no icon font is shipped): back arrow, close, lock,
// chevron and check mark, in any colour and size.

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace kivo {

enum class KitIcon { ArrowBack, Close, Lock, ChevronRight, Check };

QPixmap kitPixmap(KitIcon icon, const QColor& color, int size);
QIcon kitIcon(KitIcon icon, const QColor& color, int size);

// An empty, transparent pixmap to draw an icon of `size` pixels on: twice that many device
// pixels, so that it stays sharp on high-density screens.
QPixmap iconCanvas(int size);

}  // namespace kivo
