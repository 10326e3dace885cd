/*
 * Asks the current style, from the tab widget's own state, where the contents of a page go.
 */
#include "ui/OptionsPages.h"

#include <QStyle>
#include <QStyleOptionTabWidgetFrame>

namespace tarvello {

QRect OptionsPages::pageRect() const {
  QStyleOptionTabWidgetFrame option;
  initStyleOption(&option);
  return style()->subElementRect(QStyle::SE_TabWidgetTabContents, &option, this);
}

}  // namespace tarvello
