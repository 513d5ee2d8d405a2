#pragma once

// A padded card that hosts a form inside the kit's shadowed light box, 40 px
// around it, and grows with the form. With a footer height the form's body is
// white and its footer band light grey with a hairline between.
//
//   auto *box = new UiKit::CommonContentBox(form->size());
//   box->setContent(form, 64);
//
// GUI thread only.

#include <QSize>

#include "orvo_guest/uikit/newui/message_content_widget.h"

namespace UiKit {

class CommonContentBox : public MessageContentWidget {
    Q_OBJECT
public:
    explicit CommonContentBox(const QSize &contentSize, QWidget *parent = nullptr);

    void setContent(QWidget *widget, int footerHeight);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *e) override;

private:
    QSize contentSize_;
    int footerHeight_ = 0;
    QWidget *content_ = nullptr;
};

} // namespace UiKit
