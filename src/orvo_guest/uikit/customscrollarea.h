#pragma once

// A transparent, frameless scroll area with the kit's thin scroll bars.
//
//   auto *area = new UiKit::CustomScrollArea(true, page);
//   area->setWidget(list);
//
// GUI thread only.

#include <QScrollArea>

namespace UiKit {

class CustomScrollArea : public QScrollArea {
    Q_OBJECT
public:
    explicit CustomScrollArea(bool widgetResizable, QWidget *parent = nullptr);
    void setResizable(bool resizable) { setWidgetResizable(resizable); }

private slots:
    void onTimerOut();
};

} // namespace UiKit
