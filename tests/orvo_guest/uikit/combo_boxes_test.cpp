/*
 * Exercises three drop-down widgets: ComboBox, whose list opens inside the box, EditComboBox,
 * whose suggestions are a separate window closed through a mouse event source, and ComboBox2, a
 * QComboBox with an animated popup. Clicks, pastes and signals drive them, and the tests check
 * sizes, text, reported deletions and lifetimes. A fake source stands in for the global mouse
 * input and records which windows are registered. Closed windows and removed entries go away
 * through deferred deletion, so those deletes are flushed before a test checks that something is
 * gone.
 */
#include <algorithm>
#include <memory>
#include <vector>

#include <QAbstractAnimation>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QParallelAnimationGroup>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include "orvo_guest/common/register_consumer.h"
#include "orvo_guest/uikit/newui/combo_box.h"
#include "orvo_guest/uikit/newui/combo_box2.h"
#include "orvo_guest/uikit/newui/combox_content.h"
#include "orvo_guest/uikit/newui/combox_content_item.h"
#include "orvo_guest/uikit/newui/editcombobox.h"
#include "orvo_guest/uikit/newui/editcombosuggestcontent.h"
#include "orvo_guest/uikit/newui/editcomboxcontentitem.h"
#include "orvo_guest/uikit/newui/input_field_helpers.h"
#include "orvo_guest/uikit/newui/svg_push_button.h"
#include "support/log_capture.h"

namespace {

using namespace UiKit;

// deleteLater only posts an event, and the test body runs outside an event loop that would deliver
// it. Call this after closing a window and before expecting its pointer to be null.
void flushComboDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void clickButton(SvgPushButton *button) {
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
}

// Makes distinct digit strings that end in their index: numbers(3) gives 100000000, 100000001 and
// 100000002. The tests can therefore tell from the text which entry was chosen or removed.
QStringList numbers(int n) {
    QStringList out;
    for (int i = 0; i < n; ++i) {
        out << QString("10000000%1").arg(i);
    }
    return out;
}

// ---- ComboBox ----

TEST(ComboBox, PasteKeepsOnlyDigits) {
    struct Case {
        const char *clipboard;
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        const char *shown;
    } cases[] = {
        {"123-456-789", Qt::Key_V, Qt::ControlModifier, "123456789"},
        {"12a3", Qt::Key_V, Qt::ControlModifier, "123"},
        {"98 76", Qt::Key_Insert, Qt::ShiftModifier, "9876"},
        {"1234567890123", Qt::Key_V, Qt::ControlModifier, ""}, // too long for the validator: refused whole
    };
    // Each case uses a new box, so text left by one paste cannot affect the next. Both paste
    // shortcuts are covered, and separators or letters are dropped before the text is accepted.
    for (const Case &c : cases) {
        ComboBox box;
        box.init(300, 0, "code");
        QGuiApplication::clipboard()->setText(c.clipboard);
        QTest::keyClick(box.input(), c.key, c.mods);
        EXPECT_EQ(box.getText(), c.shown) << c.clipboard;
    }
}

TEST(ComboBox, ListHeightFollowsEntries) {
    // The height is 20 px plus 32 per entry, with at most five entries counted: 20 + 3 * 32 = 116,
    // and both five and six entries give 180.
    const int expected[] = {52, 84, 116, 148, 180, 180};
    for (int n = 1; n <= 6; ++n) {
        ComboBox box;
        box.init(300, 0, "");
        box.setItemList(numbers(n));
        ASSERT_NE(box.list(), nullptr);
        EXPECT_EQ(box.list()->height(), expected[n - 1]) << n;
        EXPECT_EQ(box.list()->count(), n);
    }
}

TEST(ComboBox, OpenChooseAndRemove) {
    ComboBox box;
    box.init(300, 0, "");
    EXPECT_EQ(box.size(), QSize(330, 32));
    box.show();
    box.setItemList(numbers(3));
    EXPECT_FALSE(box.dropBtn()->isHidden());
    clickButton(box.dropBtn());
    EXPECT_TRUE(box.list()->isVisible());
    // The list is part of the box, so the box grows with it: 116 for three entries plus 30.
    EXPECT_EQ(box.height(), 116 + 30);
    EXPECT_EQ(box.dropBtn()->shownImage(), ":/OrvoGuest/resource/images/remoteassist/hide_combox_normal.svg");

    QSignalSpy deleted(&box, &ComboBox::sigDeleteItem);
    auto items = box.list()->findChildren<ComboxContentItem *>();
    ASSERT_EQ(items.size(), 3);
    clickButton(items[1]->removeButton);
    // Removing an entry takes 26 px off the current height, so 116 becomes 90 and not the 84 of a
    // list newly filled with two entries. The box follows with 90 + 30 = 120.
    EXPECT_EQ(box.list()->height(), 90);
    EXPECT_EQ(box.height(), 120);
    ASSERT_EQ(deleted.count(), 1);
    EXPECT_EQ(deleted.at(0).at(0).toString(), "100000001");

    // A press on an entry chooses it.
    QTest::mousePress(items[2], Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    EXPECT_EQ(box.getText(), "100000002");

    // An empty list leaves the earlier one as it is.
    box.setItemList({});
    EXPECT_TRUE(box.dropBtn()->isHidden());
    // Two of the three entries are left after the removal above, and the empty list must not clear
    // them even though the drop button is hidden.
    EXPECT_EQ(box.list()->count(), 2);
    // Setting an empty text is ignored, so the chosen number stays.
    box.setText("");
    EXPECT_EQ(box.getText(), "100000002");
}

TEST(ComboBox, RemovingTheOnlyEntryHidesTheDropButton) {
    ComboBox box;
    box.init(300, 0, "");
    box.show();
    box.setItemList({"123456789"});
    box.showContent(true);
    QSignalSpy deleted(&box, &ComboBox::sigDeleteItem);
    clickButton(box.list()->findChild<ComboxContentItem *>()->removeButton);
    // With no entry left the list collapses to 0 and the box returns to its closed height of 32,
    // instead of keeping the frame of an open list.
    EXPECT_EQ(box.list()->height(), 0);
    EXPECT_EQ(box.height(), 32);
    EXPECT_TRUE(box.dropBtn()->isHidden());
    ASSERT_EQ(deleted.count(), 1);
    EXPECT_EQ(deleted.at(0).at(0).toString(), "123456789");
    // The count is read only after pending deletes have run, since the removed entry may still
    // exist until then.
    flushComboDeletes();
    EXPECT_EQ(box.list()->count(), 0);
}

TEST(ComboBox, DisabledBoxIgnoresPointer) {
    ComboBox box;
    box.init(300, 0, "");
    box.setItemList({"1"});
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(&box, &enter);
    EXPECT_EQ(box.visualState(), InputHover);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&box, &leave);
    EXPECT_EQ(box.visualState(), InputNormal);
    box.setEditEnabled(false);
    QApplication::sendEvent(&box, &enter);
    // The disabled look wins over hover. The entry is kept meanwhile, so enabling the box brings
    // the drop button back.
    EXPECT_EQ(box.visualState(), InputDisabled);
    EXPECT_TRUE(box.dropBtn()->isHidden());
    box.setEditEnabled(true);
    EXPECT_FALSE(box.dropBtn()->isHidden());
}

// ---- EditComboBox ----

// Plays the global mouse source: delivers presses and close requests.
class FakeSource : public Common::IRegisterSource {
public:
    // Stores the bare pointer without owning it, so a consumer has to remove itself before it is
    // destroyed.
    void addConsumer(Common::IRegisterConsumer *c) override { consumers.push_back(c); }
    void removeConsumer(Common::IRegisterConsumer *c) override {
        consumers.erase(std::remove(consumers.begin(), consumers.end(), c), consumers.end());
    }
    void activate() override { ++activations; }
    // Sends event 1 with the global point. The loop runs over a copy of the list because a
    // consumer may close and remove itself inside onEvent, which would invalidate the iterators of
    // the list being walked. The point lives only for the duration of the call.
    void press(QPoint global) {
        for (auto *c : std::vector<Common::IRegisterConsumer *>(consumers)) {
            c->onEvent(1, &global);
        }
    }
    // Sends event 5, the close request, which carries no data. It loops over a copy for the same
    // reason as press.
    void closeAll() {
        for (auto *c : std::vector<Common::IRegisterConsumer *>(consumers)) {
            c->onEvent(5, nullptr);
        }
    }
    std::vector<Common::IRegisterConsumer *> consumers;
    int activations = 0;
};

class EditComboFixture : public ::testing::Test {
protected:
    void SetUp() override {
        source = std::make_unique<FakeSource>();
        box = std::make_unique<EditComboBox>();
        box->resize(300, 32);
        box->init(0, "address", source.get());
        box->move(100, 100);
        box->show();
    }
    // Clicks the drop button and returns the window, or null if none opened. The same click closes
    // an open window, so call it only while the box is closed.
    EditComboSuggestContent *open() {
        clickButton(box->dropBtn());
        return box->suggestions();
    }
    // Members are destroyed in reverse order, so the box goes first and the source outlives it.
    std::unique_ptr<FakeSource> source;
    std::unique_ptr<EditComboBox> box;
};

TEST_F(EditComboFixture, KeepsTenEntries) {
    quillon::test::LogCapture log;
    box->addItems(numbers(12));
    EXPECT_EQ(box->entries(), numbers(10));
    EXPECT_EQ(log.count("Data size is too large, only show 10 items"), 1);
    box->addItems({});
    EXPECT_TRUE(box->dropBtn()->isHidden());
    // The click is sent directly to the button, so its handler runs even though the button is
    // hidden. It has to log and open nothing.
    clickButton(box->dropBtn());
    EXPECT_TRUE(log.has("info", "Data is null"));
    EXPECT_EQ(box->suggestions(), nullptr);
}

TEST_F(EditComboFixture, WindowHeightsAndPlace) {
    // A window is 27 px plus 30 per row, with at most five rows: 27 + 2 * 30 = 87, and from five
    // rows on 177.
    const int heights[] = {57, 87, 117, 147, 177, 177, 177};
    for (int n = 1; n <= 7; ++n) {
        box->addItems(numbers(n));
        EditComboSuggestContent *window = open();
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->height(), heights[n - 1]) << n;
        EXPECT_EQ(window->width(), 328);
        // The window is 14 px wider than the 300 px box on each side, hence the width 328 and the
        // offset -14. It starts 30 px down, overlapping the last 2 px of the box.
        EXPECT_EQ(window->pos(), box->mapToGlobal(QPoint(-14, 30)));
        EXPECT_TRUE(box->isExpanded());
        EXPECT_EQ(source->activations, n);
        // A second click closes the window. After that it must have left the source's list, or
        // later presses would reach a destroyed object.
        clickButton(box->dropBtn());
        flushComboDeletes();
        EXPECT_EQ(box->suggestions(), nullptr);
        EXPECT_FALSE(box->isExpanded());
        EXPECT_TRUE(source->consumers.empty());
    }
}

TEST_F(EditComboFixture, EmptyEntriesCountTowardsTheFirstFive) {
    box->addItems({"a", "", "b", "c", "d", "e"});
    EditComboSuggestContent *window = open();
    // The empty entry gets no row of its own, but it still uses up one of the first five indexes.
    ASSERT_EQ(window->rows().size(), 5);
    // Indexes 0, 2, 3, 4 are shown; "e" at index 5 is not.
    EXPECT_EQ(window->height(), 27 + 30 * 4);
    EXPECT_TRUE(window->rows()[4]->isHidden());
}

TEST_F(EditComboFixture, PressOutsideClosesPressOnDropButtonDoesNot) {
    box->addItems(numbers(3));
    EditComboSuggestContent *window = open();
    ASSERT_NE(window, nullptr);
    // If this press closed the window, the click that follows on the drop button would find it
    // closed and open it again.
    source->press(box->dropBtn()->mapToGlobal(QPoint(5, 5)));
    EXPECT_TRUE(window->isVisible());
    source->press(window->mapToGlobal(QPoint(20, 20)));
    EXPECT_TRUE(window->isVisible());
    source->press(QPoint(5000, 5000));
    flushComboDeletes();
    EXPECT_EQ(box->suggestions(), nullptr);
    EXPECT_FALSE(box->isExpanded());

    open();
    // The close request needs no position and closes the window whatever the pointer does.
    source->closeAll();
    flushComboDeletes();
    EXPECT_EQ(box->suggestions(), nullptr);
}

TEST_F(EditComboFixture, ChoosingARowFillsTheInput) {
    box->addItems(numbers(2));
    EditComboSuggestContent *window = open();
    // Choosing a row copies its text to the input and also closes the window.
    QTest::mouseClick(window->rows()[1], Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    EXPECT_EQ(box->getText(), "100000001");
    flushComboDeletes();
    EXPECT_EQ(box->suggestions(), nullptr);
}

TEST_F(EditComboFixture, RemovingRows) {
    box->addItems(numbers(7));
    EditComboSuggestContent *window = open();
    QSignalSpy windowDeleted(window, &EditComboSuggestContent::sigDeleteItem);
    QSignalSpy boxDeleted(box.get(), &EditComboBox::sigDeleteItem);
    auto *sixth = window->rows()[5];
    ASSERT_TRUE(sixth->isHidden());
    // Six of seven entries remain, so five are still shown and the height stays 177. The former
    // sixth row moves into the last visible slot at y = 5 + 30 * 4 = 125.
    clickButton(window->rows()[1]->removeButton);
    EXPECT_EQ(window->height(), 177);
    EXPECT_FALSE(sixth->isHidden());
    EXPECT_EQ(sixth->y(), 5 + 30 * 4);
    EXPECT_EQ(windowDeleted.count(), 1);
    EXPECT_EQ(boxDeleted.count(), 1);
    EXPECT_EQ(box->entries().size(), 6);
    // Closes the window before new entries are set, so that open() below opens a new one.
    clickButton(box->dropBtn());
    flushComboDeletes();

    box->addItems(numbers(3));
    window = open();
    clickButton(window->rows()[0]->removeButton);
    EXPECT_EQ(window->height(), 87);
}

TEST_F(EditComboFixture, RemovingTheLastRowClosesTheWindow) {
    box->addItems({"100000000"});
    // QPointer becomes null when the window is destroyed, which lets the test check the deletion
    // itself.
    QPointer<EditComboSuggestContent> window = open();
    QSignalSpy windowDeleted(window.data(), &EditComboSuggestContent::sigDeleteItem);
    QSignalSpy boxDeleted(box.get(), &EditComboBox::sigDeleteItem);
    clickButton(window->rows()[0]->removeButton);
    // The signals are counted before the flush, so both must be sent while the window still
    // exists.
    ASSERT_EQ(windowDeleted.count(), 1);
    ASSERT_EQ(boxDeleted.count(), 1);
    EXPECT_EQ(boxDeleted.at(0).at(0).toString(), "100000000");
    flushComboDeletes();
    EXPECT_TRUE(window.isNull());
    EXPECT_TRUE(box->dropBtn()->isHidden());
    EXPECT_FALSE(box->isExpanded());
}

TEST(EditComboBox, WithoutSourceOpensNothing) {
    quillon::test::LogCapture log;
    EditComboBox box;
    box.resize(300, 32);
    box.init(0, "", nullptr);
    box.addItems({"1"});
    box.show();
    clickButton(box.dropBtn());
    // An entry is present, so the missing source alone is what prevents the window from opening.
    EXPECT_EQ(box.suggestions(), nullptr);
    EXPECT_FALSE(box.isExpanded());
    EXPECT_TRUE(log.has("info", "no event source"));
}

TEST(EditComboBox, WindowOutlivingItsSourceDoesNotCallIt) {
    auto source = std::make_unique<FakeSource>();
    EditComboBox box;
    box.resize(300, 32);
    box.init(0, "", source.get());
    box.addItems({"1"});
    box.show();
    clickButton(box.dropBtn());
    ASSERT_NE(box.suggestions(), nullptr);
    // The window registered with this source when it opened, and closing it normally removes it
    // there. Here the source goes first, so that step has to be skipped.
    source.reset();
    // Under ASan a call into the destroyed source fails here.
    box.suggestions()->close();
    flushComboDeletes();
    EXPECT_EQ(box.suggestions(), nullptr);
}

TEST_F(EditComboFixture, PasteKeepsDigitsOnlyWithAValidator) {
    QGuiApplication::clipboard()->setText("12-34");
    // The pattern takes up to nine digits, so "12-34" would not match as it stands. With the
    // hyphen removed, 1234 does.
    box->setValidatorPattern("\\d{0,9}");
    QTest::keyClick(box->input(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(box->getText(), "1234");
}

// ---- ComboBox2 ----

int expectedWidth(const QString &text) {
    QFont font("Microsoft YaHei UI");
    font.setPointSize(12);
    return std::max(QFontMetrics(font).horizontalAdvance(text) + 16, 120);
}

TEST(ComboBox2, WidthFollowsTheCurrentText) {
    const QString longText = "A rather long entry text for the box";
    // Makes sure the text really exceeds the minimum with the fonts at hand; otherwise both rows
    // would be 120 wide and the test would show nothing.
    ASSERT_GT(expectedWidth(longText), 120);
    ComboBox2 box;
    box.addItem("Hi");
    box.addItem(longText);
    // Attached after the entries are added, so only the two selections are counted.
    QSignalSpy sized(&box, &ComboBox2::sizeChange);
    box.selectRow(0);
    EXPECT_EQ(box.width(), 120);
    box.selectRow(1);
    EXPECT_EQ(box.width(), expectedWidth(longText));
    EXPECT_EQ(sized.count(), 2);
    EXPECT_EQ(box.list()->selectedRow(), 1);
    box.selectRow(-1);
    EXPECT_EQ(box.currentItemText(), box.currentText());
}

// Looks through all descendants of the owner. An owner without animation groups counts as stopped
// too.
bool animationsStopped(const QObject &owner) {
    for (auto *group : owner.findChildren<QParallelAnimationGroup *>()) {
        if (group->state() != QAbstractAnimation::Stopped) {
            return false;
        }
    }
    return true;
}

TEST(ComboBox2, PopupGrowsOverTheBoxAndClosesBeforeReporting) {
    QWidget window;
    window.setGeometry(200, 400, 400, 100);
    auto *box = new ComboBox2(&window);
    // A short animation keeps the waits below brief.
    box->setAnimationDuration(20);
    for (int i = 0; i < 5; ++i) {
        box->addItem(QString("Entry %1").arg(i));
    }
    box->selectRow(2);
    box->move(10, 20);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    box->showPopup();
    QWidget *container = box->view()->parentWidget();
    ASSERT_TRUE(QTest::qWaitFor([&] { return animationsStopped(*box); }, 2000));
    const QPoint g = box->mapToGlobal(QPoint(0, 0));
    // Row 2 is the middle one of five. The popup's middle, 83 - 67 = 16 px below the top of the
    // box, therefore keeps the list centred over the box instead of hanging under it.
    EXPECT_EQ(container->geometry(), QRect(g.x(), g.y() - 67, box->width(), 166));
    EXPECT_EQ(box->list()->hoverRow(), -1);

    // The spies are created after the first selection, so they record only the choice made in the
    // popup.
    QSignalSpy activated(box, qOverload<int>(&QComboBox::activated));
    QSignalSpy changed(box, qOverload<int>(&ComboBox2::currentIndexChanged));
    emit box->list()->pressed(box->list()->model()->index(4, 0));
    // The choice shows at once; the report waits for the popup to close.
    EXPECT_EQ(box->currentIndex(), 4);
    EXPECT_EQ(changed.count(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() == 1; }, 2000));
    EXPECT_EQ(changed.at(0).at(0).toInt(), 4);
    ASSERT_EQ(activated.count(), 1);
    EXPECT_EQ(activated.at(0).at(0).toInt(), 4);
    EXPECT_FALSE(container->isVisible());
}

TEST(ComboBox2, WheelChangesNothing) {
    ComboBox2 box;
    for (int i = 0; i < 3; ++i) {
        box.addItem(QString::number(i));
    }
    box.selectRow(1);
    // A delta of -120 is one notch down, which would move a plain QComboBox from row 1 to row 2.
    QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&box, &wheel);
    // An event left unaccepted can go on to the parent, so a surrounding area can still scroll.
    EXPECT_FALSE(wheel.isAccepted());
    EXPECT_EQ(box.currentIndex(), 1);
}

} // namespace
