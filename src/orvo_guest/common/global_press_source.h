#pragma once

// Stands in for the host's global mouse hook: reports every mouse press in the
// application's windows, with its global position, to the subscribed
// consumers (kind 1), and counts the application losing activation (another
// program took the focus) as a press outside all of them, at a point no
// window of ours covers.
//
//   Common::GlobalPressSource source;               // lives longer than the menus, or not:
//   auto *menu = new UiKit::TriangleMenuWidget(true, &source, window);   // consumers check aliveToken()
//
// GUI thread only. One object serves both consumer interfaces.

#include <QList>
#include <QObject>
#include <QPoint>

#include "orvo_guest/common/register_consumer.h"

namespace Common {

class GlobalPressSource : public QObject, public IRegisterProducer, public IRegisterSource {
    Q_OBJECT
public:
    // Where a deactivation is reported: far outside any screen.
    static const QPoint kOutsidePoint;

    explicit GlobalPressSource(QObject *parent = nullptr);
    ~GlobalPressSource() override;

    void install() override;
    void uninstall() override;
    void registerConsumer(IRegisterConsumer *consumer) override;
    void unregisterConsumer(IRegisterConsumer *consumer) override;
    void start() override;
    void addConsumer(IRegisterConsumer *consumer) override { registerConsumer(consumer); }
    void removeConsumer(IRegisterConsumer *consumer) override { unregisterConsumer(consumer); }
    void activate() override { start(); }

    bool isInstalled() const { return installed_; }
    int consumerCount() const { return consumers_.size(); }
    // Delivers one press to every consumer, as the filter does.
    void reportPress(const QPoint &globalPos);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void onApplicationStateChanged(Qt::ApplicationState state);

private:
    QList<IRegisterConsumer *> consumers_;
    bool installed_ = false;
};

} // namespace Common
