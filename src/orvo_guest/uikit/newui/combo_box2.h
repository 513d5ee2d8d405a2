#pragma once

// A read-only choice box whose popup grows out of the box with a short
// animation, so that the current entry lies over the box, and shrinks back
// before the choice is reported. Rows highlight under the mouse, the current
// row carries a marker, and the box's width follows the current text.
//
//   auto *quality = new UiKit::ComboBox2(settingsPage);
//   for (const QString &name : names) quality->addItem(name);
//   quality->selectRow(1);
//   connect(quality, qOverload<int>(&UiKit::ComboBox2::currentIndexChanged), page, &Page::onQuality);
//
// GUI thread only.

#include <functional>

#include <QComboBox>
#include <QListView>
#include <QStringList>
#include <QStyledItemDelegate>

class QStandardItemModel;

namespace UiKit {

class ComboBox2List : public QListView {
    Q_OBJECT
public:
    explicit ComboBox2List(QWidget *parent = nullptr);
    ~ComboBox2List() override;

    int selectedRow() const { return selectedRow_; }
    void setSelectedRow(int row);
    int hoverRow() const { return hoverRow_; }
    void setHoverRow(int row) { hoverRow_ = row; }

signals:
    void focusOut();

protected:
    void mouseMoveEvent(QMouseEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    int hoverRow_ = -1;
    int selectedRow_ = -1;
};

class ComboBox2ListDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    ~ComboBox2ListDelegate() override;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

class ComboBox2 : public QComboBox {
    Q_OBJECT
public:
    explicit ComboBox2(QWidget *parent = nullptr);
    ~ComboBox2() override;

    void addItem(const QString &text);
    QString currentItemText() const;
    void adjustWidth();
    void selectRow(int row);
    void setMinWidth(int width) { minWidth = width; }
    // Tests shorten the animations; the product keeps 150 ms.
    void setAnimationDuration(int ms) { animationDuration = ms; }
    ComboBox2List *list() const { return listView; }

    void hidePopup(const std::function<void()> &callback);
    void hidePopup() override;
    void showPopup() override;

signals:
    void currentIndexChanged(int index);
    void sizeChange();

protected:
    void wheelEvent(QWheelEvent *event) override;

private slots:
    void onItemPressed(const QModelIndex &index);

private:
    void initAttributes();
    void initStyleSheet();
    void initListView();

    ComboBox2List *listView = nullptr;
    QStandardItemModel *model = nullptr;
    QStringList items;
    int animationDuration = 150;
    int minWidth = 120;
};

} // namespace UiKit
