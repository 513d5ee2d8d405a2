/*
 * Checks the fixed layout of the status toast, the text-dependent card of the loading toast, and
 * that toast's single timeout report. Expected text widths are measured with
 * Common::getTextAdvance, so they follow the fonts of the machine. The timing tests pump the Qt
 * event loop themselves, because its timers fire only while events are processed.
 */
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "orvo_guest/common/url_config.h"
#include "orvo_guest/uikit/newui/desktop_status_toast.h"
#include "orvo_guest/uikit/newui/loading_toast_widget.h"
#include "orvo_guest/uikit/newui/spin_icon_widget.h"

namespace {

using namespace UiKit;

TEST(Toasts, StatusToastSize) {
    DesktopStatusToast toast("Connecting");
    EXPECT_EQ(toast.size(), QSize(164, 120));
    // Centres the 28 pixel icon in a 124 pixel card that starts 20 pixels in: 48 + 20 = 68. The
    // same margin on both sides gives the width of 164.
    EXPECT_EQ(toast.spinIcon()->pos(), QPoint((124 - 28) / 2 + 20, 36));
    EXPECT_TRUE(toast.spinIcon()->isSpinning());
    toast.show();
    toast.stopAndHide();
    EXPECT_FALSE(toast.spinIcon()->isSpinning());
    EXPECT_FALSE(toast.isVisible());
    EXPECT_EQ(DesktopStatusToast::textWidth("abc"), Common::getTextAdvance(
                                                        [] {
                                                            QFont f("Microsoft YaHei UI");
                                                            f.setPixelSize(16);
                                                            f.setWeight(50);
                                                            return f;
                                                        }(),
                                                        "abc"));
}

TEST(Toasts, LoadingToastCardAndTimeoutOnce) {
    LoadingToastWidget toast(QSize(680, 480), nullptr, 20);
    QFont font = Common::getDefaultFont();
    font.setPixelSize(14);
    // No string table loaded: the key itself is the text.
    EXPECT_EQ(toast.textLabel()->text(), "TOAST_REFRESH_CONNECTING");
    const int tw = Common::getTextAdvance(font, "TOAST_REFRESH_CONNECTING");
    EXPECT_EQ(toast.cardWidth(), tw + 96);
    // The 96 extra pixels of the card are 48 on each side of the text. Vertically, (480 - 140) / 2
    // + 76 puts the label at 246.
    EXPECT_EQ(toast.textLabel()->geometry(), QRect((680 - (tw + 96)) / 2 + 48, (480 - 140) / 2 + 76, tw, 24));
    QSignalSpy timeout(&toast, &LoadingToastWidget::sendTimerOut);
    EXPECT_TRUE(timeout.wait(2000));
    // It reports once and then stays quiet.
    QElapsedTimer waited;
    waited.start();
    // Pumping events for five times the timeout of 20 lets a repeating timer show itself as a
    // second report.
    while (waited.elapsed() < 100) {
        QApplication::processEvents();
    }
    EXPECT_EQ(timeout.count(), 1);
}

TEST(Toasts, DeletedLoadingToastNeverReports) {
    int reports = 0;
    {
        auto *toast = new LoadingToastWidget(QSize(100, 50), nullptr, 1);
        QObject::connect(toast, &LoadingToastWidget::sendTimerOut, [&reports] { ++reports; });
        // No events are processed between construction and deletion, so the report cannot have
        // arrived before the toast goes.
        delete toast; // a smaller overlay than the card is fine too
    }
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 50) {
        QApplication::processEvents();
    }
    EXPECT_EQ(reports, 0);
}

} // namespace
