#pragma once

// The list of a `UiKit::ComboBox`: entries stacked under the field, each with
// its remove button, on a shadowed frame. Its height follows the number of
// visible entries (five at most are shown without scrolling).
//
// GUI thread only.

#include <QSize>
#include <QStringList>
#include <QWidget>

class QVBoxLayout;

namespace UiKit {

class ComboxContent : public QWidget {
    Q_OBJECT
public:
    ComboxContent(int width, QWidget *parent = nullptr);
    ~ComboxContent() override;

    void addItem(const QString &text);
    void setItems(const QStringList &items);
    void clear();
    int count() const;

    QPixmap createBackgroundPixmap(double ratio) const;

signals:
    void sizeChanged(const QSize &newSize);
    void sigDeleteItem(const QString &text);
    // True while at least one visible entry remains.
    void sigItemChanged(bool empty);
    void sigItemChoose(const QString &text);

protected:
    void paintEvent(QPaintEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;

private slots:
    void onItemRemove();

private:
    QVBoxLayout *layout = nullptr;
};

} // namespace UiKit
