/*
 * Sets up a scroll area with no frame or background of its own and with bars that appear only when
 * the content does not fit. The constructor does all the styling and gives each bar its own sheet.
 */
#include "orvo_guest/uikit/customscrollarea.h"

#include <QScrollBar>

namespace UiKit {

namespace {
// The handle is a 2 px line with 4 px margins, 4 + 2 + 4 = 10, and on hover it fills the same 10
// px, so it widens without the bar changing size. min-height keeps it long enough to grab when the
// content is very tall.
const char kVerticalBarStyle[] =
    "QScrollBar:vertical{margin:10px 2px 10px 2px;background:transparent;width:10px;border-radius:3px;padding:0px;}"
    "QScrollBar:vertical:hover{background:rgba(252,252,252,217);}"
    "QScrollBar::handle:vertical{width:2px;background:rgba(0,0,0,115);margin:0px 4px 0px 4px;border-radius:1px;"
    "min-height:50px;}"
    "QScrollBar::handle:vertical:hover{background:rgba(0,0,0,115);width:10px;border-radius:3px;margin:0px;}"
    "QScrollBar::add-line:vertical{border:none;}QScrollBar::sub-line:vertical{border:none;}"
    "QScrollBar::add-page:vertical{background:transparent;}QScrollBar::sub-page:vertical{background:transparent;}";
const char kHorizontalBarStyle[] =
    "QScrollBar:horizontal{margin:2px 10px 2px 10px;background:transparent;height:10px;border-radius:3px;"
    "padding:0px;}"
    "QScrollBar:horizontal:hover{background:rgba(252,252,252,217);}"
    "QScrollBar::handle:horizontal{height:2px;background:rgba(0,0,0,115);margin:4px 0px 4px 0px;border-radius:1px;"
    "min-width:50px;}"
    "QScrollBar::handle:horizontal:hover{background:rgba(0,0,0,115);height:10px;border-radius:3px;margin:0px;}"
    "QScrollBar::add-line:horizontal{border:none;}QScrollBar::sub-line:horizontal{border:none;}"
    "QScrollBar::add-page:horizontal{background:transparent;}QScrollBar::sub-page:horizontal{background:transparent;}";
} // namespace

CustomScrollArea::CustomScrollArea(bool widgetResizable, QWidget *parent) : QScrollArea(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setWidgetResizable(widgetResizable);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFrameShape(QFrame::NoFrame);
    // A sheet without a selector also reaches child widgets, so the widget set on the area gets a
    // transparent background and zero margins unless its own rules override them.
    viewport()->setStyleSheet("background-color:transparent; margin:0px 0px 0px 0px;");
    verticalScrollBar()->setStyleSheet(kVerticalBarStyle);
    horizontalScrollBar()->setStyleSheet(kHorizontalBarStyle);
    setViewportMargins(0, 0, 0, 0);
}

void CustomScrollArea::onTimerOut() {
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

} // namespace UiKit
