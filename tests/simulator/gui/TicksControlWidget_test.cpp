/*
 * Checks a small button window of the simulator GUI from outside: its form, and the signals it
 * emits for clicks, shortcuts and close events. Each interaction test shows the widget, attaches a
 * set of signal spies, sends input and compares the whole vector of counts with the expected one,
 * so a missing, repeated or extra signal fails alike. The tables of buttons and signal names drive
 * both the checks and the spies. Spies are attached after the widget is shown, so only what
 * follows is counted.
 */
#include "GuiTestApp.h"

#include "simulator/gui/TicksControlWidget.h"

#include <QFile>
#include <QIcon>
#include <QLayout>
#include <QMetaMethod>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <vector>

using tolm::TicksControlWidget;

namespace
{
  struct ButtonCase
  {
    const char* objectName;
    const char* toolTip;
    const char* signal;  // the one signal its click emits
    const char* iconPath;
  };

  const ButtonCase buttons[] = {
    {"play_button_", ">", "play", ":/icons/play_icon"},
    {"pause_button_", "| |", "pause", ":/icons/pause_icon"},
    {"speed_up_button_", ">>", "moreFaster", ":/icons/speed_up_icon"},
    {"speed_down_button_", "<<", "moreSlower", ":/icons/speed_down_icon"},
  };

  // The order matters: it fixes the positions in counts() and only(), and must match the order in
  // which the widget declares its signals.
  const char* const signalNames[] = {"quit", "closed", "play", "pause", "moreFaster", "moreSlower"};

  // A spy on each of the widget's six signals, by name.
  class Spies
  {
  public:
    // Looks signals up by signature at run time, such as "play()". A missing one gives index -1
    // and a recorded failure, while the loop goes on to the next name.
    explicit Spies(TicksControlWidget* widget)
    {
      const QMetaObject* meta = widget->metaObject();
      for (const char* name : signalNames) {
        const int index = meta->indexOfSignal(QByteArray(name) + "()");
        EXPECT_GE(index, 0) << name;
        // Held by pointer because QSignalSpy is a QObject and cannot be copied or moved into a
        // vector; the destructor deletes them.
        spies_.emplace_back(new QSignalSpy(widget, meta->method(index)));
      }
    }
    ~Spies()
    {
      for (QSignalSpy* spy : spies_) {
        delete spy;
      }
    }
    // Each signal's count, in the order of signalNames.
    std::vector<int> counts() const
    {
      std::vector<int> result;
      for (QSignalSpy* spy : spies_) {
        result.push_back(static_cast<int>(spy->count()));
      }
      return result;
    }
    void clear()
    {
      for (QSignalSpy* spy : spies_) {
        spy->clear();
      }
    }

  private:
    std::vector<QSignalSpy*> spies_;
  };

  // Expected counts when one signal fires once: only("pause") gives {0, 0, 0, 1, 0, 0}. The
  // QByteArray makes == compare text, not pointers.
  std::vector<int> only(const char* signal)
  {
    std::vector<int> result;
    for (const char* name : signalNames) {
      result.push_back(QByteArray(name) == signal ? 1 : 0);
    }
    return result;
  }

  // Key shortcuts need an active window, not just an exposed one. Returns false if activation
  // takes over 5 seconds.
  bool showActive(QWidget& widget)
  {
    widget.show();
    widget.raise();
    widget.activateWindow();
    return QTest::qWaitForWindowActive(&widget, 5000);
  }
}

TEST(TicksControlWidget, FormHasTitleButtonsAndIcons)
{
  TOLM_REQUIRE_DISPLAY();
  TicksControlWidget widget;
  EXPECT_EQ(widget.parentWidget(), nullptr);
  EXPECT_TRUE(widget.isWindow());
  EXPECT_FALSE(widget.isVisible());
  EXPECT_EQ(widget.objectName(), QString("TicksControlWidgetForm"));
  EXPECT_EQ(widget.windowTitle(), QString("Time Control"));
  EXPECT_STREQ(widget.metaObject()->className(), "tolm::TicksControlWidget");

  // Signal indices follow the declaration order that the main window's wiring names.
  const QMetaObject* meta = widget.metaObject();
  // methodOffset() skips inherited methods, and moc lists signals first, so k = 3 must be "pause".
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(meta->method(meta->methodOffset() + k).name(), QByteArray(signalNames[k]));
  }

  for (const ButtonCase& b : buttons) {
    SCOPED_TRACE(b.objectName);
    QPushButton* button = widget.findChild<QPushButton*>(b.objectName);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->toolTip(), QString(b.toolTip));
    EXPECT_TRUE(button->text().isEmpty());
    EXPECT_TRUE(QFile::exists(b.iconPath));
    EXPECT_FALSE(button->icon().isNull());
    // QIcon loads a file on demand, so rendering a pixmap proves that the image can be decoded.
    EXPECT_FALSE(QIcon(b.iconPath).pixmap(16, 16).isNull());
  }
  EXPECT_NE(widget.findChild<QLayout*>("verticalLayout"), nullptr);
  EXPECT_NE(widget.findChild<QLayout*>("horizontalLayout"), nullptr);
}

TEST(TicksControlWidget, EachButtonEmitsItsOwnSignalOnce)
{
  TOLM_REQUIRE_DISPLAY();
  TicksControlWidget widget;
  widget.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget, 5000));
  Spies spies(&widget);

  for (const ButtonCase& b : buttons) {
    SCOPED_TRACE(b.objectName);
    QPushButton* button = widget.findChild<QPushButton*>(b.objectName);
    ASSERT_NE(button, nullptr);
    // Without this reset the second click would give {0, 0, 1, 1, 0, 0}, with "play" left over.
    spies.clear();
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(spies.counts(), only(b.signal));
  }
  EXPECT_TRUE(widget.isVisible());
}

TEST(TicksControlWidget, CtrlWHidesAndReportsClosedOnce)
{
  TOLM_REQUIRE_DISPLAY();
  TicksControlWidget widget;
  ASSERT_TRUE(showActive(widget));
  Spies spies(&widget);

  QTest::keyClick(&widget, Qt::Key_W, Qt::ControlModifier);
  EXPECT_EQ(spies.counts(), only("closed"));
  EXPECT_FALSE(widget.isVisible());

  // Closing only hides: it can be shown again and closed the same way.
  spies.clear();
  ASSERT_TRUE(showActive(widget));
  // close() returns true only if the widget accepts the close event.
  EXPECT_TRUE(widget.close());
  EXPECT_EQ(spies.counts(), only("closed"));
  EXPECT_FALSE(widget.isVisible());
}

TEST(TicksControlWidget, CloseEventFromTheWindowSystemReportsClosed)
{
  TOLM_REQUIRE_DISPLAY();
  TicksControlWidget widget;
  widget.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget, 5000));
  Spies spies(&widget);

  // What the title bar's close button delivers.
  QCloseEvent event;
  // Events start out accepted; clearing the flag makes the later check prove that the widget
  // accepted this one.
  event.ignore();
  QCoreApplication::sendEvent(&widget, &event);
  EXPECT_TRUE(event.isAccepted());
  EXPECT_EQ(spies.counts(), only("closed"));
}

TEST(TicksControlWidget, CtrlQAsksToQuitButStaysOpen)
{
  TOLM_REQUIRE_DISPLAY();
  TicksControlWidget widget;
  ASSERT_TRUE(showActive(widget));
  Spies spies(&widget);

  QTest::keyClick(&widget, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(spies.counts(), only("quit"));
  EXPECT_TRUE(widget.isVisible());
}

TEST(TicksControlWidget, ShortcutsActOnlyInTheirOwnWindow)
{
  TOLM_REQUIRE_DISPLAY();
  TicksControlWidget widget;
  widget.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget, 5000));
  QWidget other;
  other.resize(100, 100);
  // Activated last, so the widget stays visible but is not the active window when the keys arrive.
  ASSERT_TRUE(showActive(other));
  Spies spies(&widget);

  QTest::keyClick(&other, Qt::Key_Q, Qt::ControlModifier);
  QTest::keyClick(&other, Qt::Key_W, Qt::ControlModifier);
  // One zero for each entry in signalNames; an application-wide shortcut would raise "quit" or
  // "closed" here.
  EXPECT_EQ(spies.counts(), std::vector<int>(6, 0));
  EXPECT_TRUE(widget.isVisible());
}
