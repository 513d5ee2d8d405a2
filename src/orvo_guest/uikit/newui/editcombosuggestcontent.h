#pragma once

// The suggestion window of `UiKit::EditComboBox`: a frameless top-level window
// under the box listing its entries, each with a remove button. It closes (and
// deletes itself) when a row is chosen, when its last row is removed, and when
// the event source reports a press outside it or asks it to close.
//
// GUI thread only. It subscribes to the source in its constructor and
// unsubscribes in its destructor while the source still exists.

#include <memory>

#include <QList>
#include <QSize>
#include <QStringList>
#include <QWidget>

#include "orvo_guest/common/register_consumer.h"

namespace UiKit {

class EditComboxContentItem;

class EditComboSuggestContent : public QWidget, public Common::IRegisterConsumer {
    Q_OBJECT
public:
    EditComboSuggestContent(const QStringList &items, Common::IRegisterSource *registry, QWidget *parent);
    ~EditComboSuggestContent() override;

    void showAt(const QPoint &globalPos);
    void onEvent(int kind, void *data) override;

    const QList<EditComboxContentItem *> &rows() const { return itemWidgets; }
    QPixmap createBackgroundPixmap(double ratio) const;

signals:
    void sizeChanged(const QSize &newSize);
    void sigDeleteItem(const QString &text);
    void sigItemChanged(bool empty);
    void sigItemChoose(const QString &text);

protected:
    void paintEvent(QPaintEvent *e) override;

private slots:
    void onItemRemove();

private:
    int contentWidth = 0;
    int contentHeight = 0;
    Common::IRegisterSource *registry = nullptr;
    std::weak_ptr<const void> registryAlive;
    QStringList items;
    QList<EditComboxContentItem *> itemWidgets;
};

} // namespace UiKit
