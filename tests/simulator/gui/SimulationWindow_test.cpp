// The main window: its form and menus, the stored settings, the time controls, the About box
// and the close, also while the robot program sleeps in delay or holds the simulation lock.
// Each test runs in a process of its own with its settings and home in a fresh directory.

#include "GuiTestApp.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaMethod>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "OutputCapture.h"
#include "TempDir.h"
#include "monitor/MonitorModeManager.h"
#include "simulator/DeviceManager.h"
#include "simulator/MarkerDrawer.h"
#include "simulator/ModelRegistry.h"
#include "simulator/SimulationScheduler.h"
#include "simulator/gui/DrawEnvironmentWidget.h"
#include "simulator/gui/SimulationWindow.h"
#include "simulator/gui/TicksControlWidget.h"
#include "system/realTicks.h"
#include "system/system_delay.h"

using tolm::SimulationWindow;

namespace
{
  const int WaitMsec = 5000;

  // The command line the window parses: a simulation run.
  char programName[] = "tolm";
  char simulationFlag[] = "-s";
  char* simulationArgv[] = {programName, simulationFlag, nullptr};
  const int simulationArgc = 2;

  // Settings, home and working directory of one test.
  class WindowTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      if (!tolm_test::hasDisplay()) {
        GTEST_SKIP() << "no DISPLAY: window tests need an X server (e.g. Xvfb)";
      }
      setenv("HOME", dir.path().c_str(), 1);
      setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
      tolm_test::guiApp();
    }

    tolm_test::TempDir dir;
  };

  int returnAtOnce(int, char**)
  {
    return 0;
  }

  bool waitFor(const std::function<bool()>& condition, int msec = WaitMsec)
  {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
      if (timer.elapsed() > msec) {
        return false;
      }
      QTest::qWait(5);
    }
    return true;
  }

  template <class T>
  T* child(QWidget& window, const char* name)
  {
    return window.findChild<T*>(QString::fromLatin1(name));
  }

  tolm::TicksControlWidget* ticksWindow()
  {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (tolm::TicksControlWidget* ticks = qobject_cast<tolm::TicksControlWidget*>(w)) {
        return ticks;
      }
    }
    return nullptr;
  }

  QSettings storedSettings()
  {
    return QSettings("Varteson soft.", "TOLM Simulator");
  }
}

TEST_F(WindowTest, FormHasItsMenusActionsAndSlots)
{
  SimulationWindow window(returnAtOnce, simulationArgc, simulationArgv);
  EXPECT_EQ(tolm::MonitorModeManager::object()->mode(), tolm::Simulation);
  EXPECT_STREQ(window.metaObject()->className(), "tolm::SimulationWindow");
  EXPECT_EQ(window.objectName(), QString("SimulationWindowForm"));
  EXPECT_EQ(window.windowTitle(), QString("Simulator"));
  EXPECT_EQ(window.size(), QSize(367, 308));
  EXPECT_EQ(window.parentWidget(), nullptr);
  EXPECT_FALSE(window.isVisible());

  // Menus from left to right, each with its one entry.
  struct MenuCase
  {
    const char* menu;
    const char* title;
    const char* action;
    const char* text;
    bool checkable;
  };
  const MenuCase menus[] = {
    {"menu_File", "&File", "action_quit_", "&Quit", false},
    {"menu_View", "&View", "action_wire_frame_", "&Wire frame", true},
    {"menu_Window", "&Window", "action_ticks_control_", "Time Control", true},
    {"menu_Help", "&Help", "action_about_", "&About", false},
  };
  QMenuBar* bar = window.menuBar();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->objectName(), QString("menubar"));
  const QList<QAction*> entries = bar->actions();
  ASSERT_EQ(entries.size(), 4);
  for (int i = 0; i < 4; ++i) {
    const MenuCase& m = menus[i];
    SCOPED_TRACE(m.menu);
    EXPECT_EQ(entries[i]->text(), QString(m.title));
    QMenu* menu = child<QMenu>(window, m.menu);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(entries[i]->menu(), menu);
    ASSERT_EQ(menu->actions().size(), 1);
    QAction* action = menu->actions().front();
    EXPECT_EQ(action->objectName(), QString(m.action));
    EXPECT_EQ(action->text(), QString(m.text));
    EXPECT_EQ(action->isCheckable(), m.checkable);
  }
  EXPECT_EQ(child<QAction>(window, "action_quit_")->shortcut(), QKeySequence("Ctrl+Q"));

  // The view replaces the hidden dummy label in main_layout_.
  QLabel* dummy = child<QLabel>(window, "dummy_label_");
  ASSERT_NE(dummy, nullptr);
  EXPECT_EQ(dummy->text(), QString("dummy"));
  EXPECT_TRUE(dummy->isHidden());
  EXPECT_EQ(dummy->alignment(), Qt::AlignCenter);
  EXPECT_EQ(dummy->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
  EXPECT_EQ(dummy->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
  QVBoxLayout* mainLayout = child<QVBoxLayout>(window, "main_layout_");
  ASSERT_NE(mainLayout, nullptr);
  tolm::DrawEnvironmentWidget* view = window.findChild<tolm::DrawEnvironmentWidget*>();
  ASSERT_NE(view, nullptr);
  EXPECT_GE(mainLayout->indexOf(view), 0);
  EXPECT_NE(child<QWidget>(window, "centralwidget"), nullptr);
  EXPECT_EQ(window.centralWidget(), child<QWidget>(window, "centralwidget"));
  EXPECT_NE(child<QVBoxLayout>(window, "verticalLayout"), nullptr);
  EXPECT_EQ(window.statusBar()->objectName(), QString("statusbar"));

  // The slots in the order of their indices.
  const char* const slotNames[] = {"quitHandler()",       "closeEvent(QCloseEvent*)",
                               "playPressed()",       "pausePressed()",
                               "moreFasterPressed()", "moreSlowerPressed()",
                               "redraw()",            "aboutApplication()",
                               "ticksControlClosed()", "ticksControlChecked(bool)",
                               "wireframeChecked(bool)"};
  const QMetaObject* meta = window.metaObject();
  ASSERT_EQ(meta->methodCount() - meta->methodOffset(), 11);
  for (int k = 0; k < 11; ++k) {
    const QMetaMethod method = meta->method(meta->methodOffset() + k);
    EXPECT_EQ(method.methodSignature(), QByteArray(slotNames[k]));
    EXPECT_EQ(method.methodType(), QMetaMethod::Slot);
  }
}

// No stored settings: the time-control window stays hidden and both checks end unchecked.
TEST_F(WindowTest, FirstRunHidesTheTimeControlAndDrawsSolid)
{
  SimulationWindow window(returnAtOnce, simulationArgc, simulationArgv);
  tolm::TicksControlWidget* ticks = ticksWindow();
  ASSERT_NE(ticks, nullptr);
  EXPECT_FALSE(ticks->isVisible());
  EXPECT_FALSE(child<QAction>(window, "action_ticks_control_")->isChecked());
  EXPECT_FALSE(child<QAction>(window, "action_wire_frame_")->isChecked());
}

// The check of "Time Control" follows the tool window, whichever side changes it.
TEST_F(WindowTest, TimeControlEntryFollowsTheToolWindow)
{
  SimulationWindow window(returnAtOnce, simulationArgc, simulationArgv);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, WaitMsec));
  QAction* entry = child<QAction>(window, "action_ticks_control_");
  tolm::TicksControlWidget* ticks = ticksWindow();
  ASSERT_NE(ticks, nullptr);

  entry->setChecked(true);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ticks, WaitMsec));
  ticks->move(150, 120);
  QTest::qWait(50);
  const QPoint placed = ticks->pos();

  ticks->close();
  EXPECT_FALSE(ticks->isVisible());
  EXPECT_FALSE(entry->isChecked());

  entry->setChecked(true);
  EXPECT_TRUE(ticks->isVisible());
  QTest::qWait(50);
  EXPECT_EQ(ticks->pos(), placed);

  entry->setChecked(false);
  EXPECT_FALSE(ticks->isVisible());
}

// Closing stores the four keys; the next window restores them.
TEST_F(WindowTest, SettingsSurviveTheNextStart)
{
  {
    SimulationWindow window(returnAtOnce, simulationArgc, simulationArgv);
    window.resize(520, 410);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, WaitMsec));
    child<QAction>(window, "action_ticks_control_")->setChecked(true);
    child<QAction>(window, "action_wire_frame_")->setChecked(true);
    ASSERT_TRUE(ticksWindow()->isVisible());
    window.close();
    // The close hides the tool window after storing that it was shown.
    EXPECT_FALSE(ticksWindow()->isVisible());
    EXPECT_FALSE(child<QAction>(window, "action_ticks_control_")->isChecked());
  }
  {
    QSettings settings = storedSettings();
    EXPECT_TRUE(settings.value("ticks_control_show").toBool());
    EXPECT_TRUE(settings.value("wireframe_view").toBool());
    EXPECT_FALSE(settings.value("window_geometry").toByteArray().isEmpty());
    EXPECT_FALSE(settings.value("ticks_geometry").toByteArray().isEmpty());
  }

  SimulationWindow again(returnAtOnce, simulationArgc, simulationArgv);
  EXPECT_EQ(again.size(), QSize(520, 410));
  EXPECT_TRUE(ticksWindow()->isVisible());
  EXPECT_TRUE(child<QAction>(again, "action_ticks_control_")->isChecked());
  EXPECT_TRUE(child<QAction>(again, "action_wire_frame_")->isChecked());
}

// The unreadable value of a key leaves its default.
TEST_F(WindowTest, UnreadableGeometryKeepsTheFormSize)
{
  {
    QSettings settings = storedSettings();
    settings.setValue("window_geometry", QByteArray("not a geometry"));
    settings.setValue("ticks_control_show", false);
  }
  SimulationWindow window(returnAtOnce, simulationArgc, simulationArgv);
  EXPECT_EQ(window.size(), QSize(367, 308));
  EXPECT_FALSE(ticksWindow()->isVisible());
}

TEST_F(WindowTest, AboutBoxNamesTheSimulatorAndTheBugAddress)
{
  SimulationWindow window(returnAtOnce, simulationArgc, simulationArgv);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, WaitMsec));
  QString title;
  QString text;
  bool seen = false;
  // The box is modal: read and close it from the event loop it runs.
  std::function<void()> look;
  look = [&]() {
    QMessageBox* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) {
      QTimer::singleShot(20, look);
      return;
    }
    seen = true;
    title = box->windowTitle();
    text = box->text();
    box->accept();
  };
  QTimer::singleShot(20, look);
  QTimer::singleShot(WaitMsec, []() {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      modal->close();
    }
  });
  child<QAction>(window, "action_about_")->trigger();
  ASSERT_TRUE(seen);
  EXPECT_EQ(title, QString("About TOLM Simulator"));
  EXPECT_EQ(text, QString("<h2>TOLM Simulator</h2><p>TOLM Robot & Sensor simulator</p>"
                          "<p>Report bugs to &lt;bugs@tolm.invalid&gt;</p>"));
}

namespace
{
  std::atomic<bool> stopTicking{false};

  // Keeps simulated time in use until told to stop.
  int tickUntilStopped(int, char**)
  {
    while (!stopTicking) {
      tolm::delay(5);
    }
    return 0;
  }

  // Simulated milliseconds per real one, over about msec real ones.
  double rateDuring(int msec)
  {
    tolm::SimulationScheduler scheduler;
    QElapsedTimer timer;
    const int before = scheduler.now();
    timer.start();
    QTest::qWait(msec);
    const int after = scheduler.now();
    return static_cast<double>(after - before) / static_cast<double>(timer.elapsed());
  }
}

// The four buttons of the tool window reach the simulation clock.
TEST_F(WindowTest, TimeControlButtonsDriveTheClock)
{
  SimulationWindow window(tickUntilStopped, simulationArgc, simulationArgv);
  window.show();
  child<QAction>(window, "action_ticks_control_")->setChecked(true);
  tolm::TicksControlWidget* ticks = ticksWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ticks, WaitMsec));
  ASSERT_TRUE(waitFor([]() { return tolm::SimulationScheduler().now() > 50; }));
  auto click = [&](const char* name) {
    QPushButton* button = ticks->findChild<QPushButton*>(name);
    ASSERT_NE(button, nullptr) << name;
    QTest::mouseClick(button, Qt::LeftButton);
  };

  click("pause_button_");
  QTest::qWait(50);
  EXPECT_EQ(rateDuring(300), 0.0);

  click("play_button_");
  EXPECT_GT(rateDuring(300), 0.3);

  // Four times slower. The worker can lag the clock, never lead it.
  for (int i = 0; i < 2; ++i) {
    click("speed_down_button_");
  }
  EXPECT_LT(rateDuring(400), 0.5);

  // Back to 1, then four times faster.
  for (int i = 0; i < 4; ++i) {
    click("speed_up_button_");
  }
  EXPECT_GT(rateDuring(400), 1.5);

  stopTicking = true;
  window.close();
}

namespace
{
  std::atomic<bool> inDelay{false};
  std::atomic<bool> holdingLock{false};
  std::atomic<bool> unwound{false};
  std::atomic<bool> returned{false};
  std::atomic<int> passes{0};

  // Set when the stack of the program thread is unwound or the program returns: neither may
  // happen once the close has ended the thread.
  struct UnwindMark
  {
    ~UnwindMark() { unwound = true; }
  };

  int sleepInDelay(int, char**)
  {
    UnwindMark mark;
    for (;;) {
      ++passes;
      inDelay = true;
      // Far beyond any test: only the close ends this.
      tolm::delay(10000000);
    }
    returned = true;
    return 0;
  }

  // Holds the simulation lock through the marker drawer for 200 ms at a time, with no
  // cancellation point inside, then sleeps a millisecond of simulated time.
  int holdTheMarkerLock(int, char**)
  {
    UnwindMark mark;
    tolm::MarkerDrawer drawer;
    for (;;) {
      drawer.lock();
      holdingLock = true;
      const int until = tolm::realTicks() + 200;
      while (tolm::realTicks() < until) {
      }
      drawer.remove("spot");
      drawer.addPoint("spot", tolm::Point<tolm::long32>(0, 0), tolm::Color{1, 0, 0, 1}, 100, 10);
      holdingLock = false;
      drawer.unlock();
      ++passes;
      tolm::delay(1);
    }
    returned = true;
    return 0;
  }

  void writeScript(const char* text)
  {
    std::ofstream("simulation_settings.lua") << text;
  }

  const char* const DeviceScript =
      "DeviceManager():createDevice('/dev/ttyUSB0', 'TuvakDrive', 'drive')\n"
      "DeviceManager():device('drive'):activate()\n";

  // After a close: the program thread ended without running any more of the program, its
  // destructors included, the lock free, the devices gone and the tool window closed.
  void expectShutDown(qint64 closeMsec)
  {
    EXPECT_LT(closeMsec, 2000);
    const int seen = passes;
    QTest::qWait(200);
    EXPECT_EQ(passes.load(), seen) << "the program thread still runs";
    EXPECT_FALSE(unwound) << "the program's own destructors ran";
    EXPECT_FALSE(returned);
    tolm::SimulationScheduler scheduler;
    EXPECT_TRUE(scheduler.isTerminating());
    ASSERT_NE(scheduler.tryLock(), nullptr) << "the simulation lock was left held";
    scheduler.unlock();
    tolm::DeviceManager devices;
    EXPECT_EQ(devices.device("drive"), devices.device("no such device"));
    EXPECT_FALSE(ticksWindow()->isVisible());
  }
}

TEST_F(WindowTest, CloseWhileTheProgramSleepsInDelay)
{
  writeScript(DeviceScript);
  SimulationWindow window(sleepInDelay, simulationArgc, simulationArgv);
  window.show();
  child<QAction>(window, "action_ticks_control_")->setChecked(true);
  ASSERT_TRUE(waitFor([]() { return inDelay.load(); }));
  tolm::DeviceManager devices;
  ASSERT_NE(devices.device("drive"), devices.device("no such device"));
  QTest::qWait(50);

  QElapsedTimer timer;
  timer.start();
  window.close();
  expectShutDown(timer.elapsed());
}

TEST_F(WindowTest, CloseWhileTheProgramHoldsTheMarkerLock)
{
  writeScript(DeviceScript);
  SimulationWindow window(holdTheMarkerLock, simulationArgc, simulationArgv);
  window.show();
  // Looked at without running the event loop: a repaint would wait for the lock through the
  // whole section and miss it.
  QElapsedTimer waited;
  waited.start();
  while (!holdingLock && waited.elapsed() < WaitMsec) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(holdingLock);

  QElapsedTimer timer;
  timer.start();
  window.close();
  expectShutDown(timer.elapsed());
  EXPECT_FALSE(holdingLock) << "ended inside the locked section";
}

// Quit in the menu, Ctrl+W and Alt+F4 close the window like its close button.
TEST_F(WindowTest, QuitAndShortcutsCloseTheWindow)
{
  const std::vector<std::function<void(SimulationWindow&)>> ways = {
    [](SimulationWindow& w) { child<QAction>(w, "action_quit_")->trigger(); },
    [](SimulationWindow& w) { QTest::keyClick(&w, Qt::Key_W, Qt::ControlModifier); },
    [](SimulationWindow& w) { QTest::keyClick(&w, Qt::Key_F4, Qt::AltModifier); },
    [](SimulationWindow& w) { QTest::keyClick(&w, Qt::Key_Q, Qt::ControlModifier); },
  };
  for (size_t i = 0; i < ways.size(); ++i) {
    SCOPED_TRACE(i);
    SimulationWindow window(returnAtOnce, simulationArgc, simulationArgv);
    window.show();
    window.activateWindow();
    if (!QTest::qWaitForWindowActive(&window, WaitMsec)) {
      GTEST_SKIP() << "the window did not become active (no window manager?)";
    }
    ways[i](window);
    EXPECT_TRUE(waitFor([&]() { return !window.isVisible(); }));
  }
}

namespace
{
  std::atomic<bool> programCalled{false};

  int noteTheCall(int, char**)
  {
    programCalled = true;
    return 0;
  }

  struct ScriptCase
  {
    const char* name;
    const char* script;
  };

  void PrintTo(const ScriptCase& c, std::ostream* os)
  {
    *os << c.name;
  }

  class CloseDuringTheScript : public WindowTest, public ::testing::WithParamInterface<ScriptCase>
  {
  };
}

// The settings script runs before simulated time starts, so a delay in it lasts until the
// close; a script that never ends is ended by the close, and the robot program never starts.
TEST_P(CloseDuringTheScript, EndsTheScriptAndTheThread)
{
  writeScript(GetParam().script);
  std::unique_ptr<SimulationWindow> window(
      new SimulationWindow(noteTheCall, simulationArgc, simulationArgv));
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), WaitMsec));
  QTest::qWait(300);
  EXPECT_EQ(tolm::SimulationScheduler().now(), 0);

  QElapsedTimer timer;
  timer.start();
  window->close();
  EXPECT_LT(timer.elapsed(), 2000);

  // The script was ended with an error, and the thread with it: the window's destructor
  // finds nothing to wait for, and the robot program never started.
  EXPECT_TRUE(waitFor([]() {
    return tolm_test::fileText("error_log.txt").find("simulation stopped.") != std::string::npos;
  }));
  timer.restart();
  window.reset();
  EXPECT_LT(timer.elapsed(), 1000);
  EXPECT_FALSE(programCalled);
  tolm::SimulationScheduler scheduler;
  ASSERT_NE(scheduler.tryLock(), nullptr) << "the simulation lock was left held";
  scheduler.unlock();
}

INSTANTIATE_TEST_SUITE_P(
    WindowTest, CloseDuringTheScript,
    ::testing::Values(ScriptCase{"delay_loop", "while true do delay(1000) end\n"},
                      ScriptCase{"busy_loop", "local n = 0\nwhile true do n = n + 1 end\n"},
                      ScriptCase{"one_long_delay", "delay(100000000)\nwhile true do end\n"},
                      // The stop's error is caught every time, inside the loop's own call.
                      ScriptCase{"catching_loop",
                                 "while true do pcall(function() while true do end end) end\n"}),
    [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

namespace
{
  // Whether this process has a TCP socket listening on the port (other programs on the
  // machine may use the same numbers, so a connection attempt would not tell).
  bool listensHere(int port)
  {
    std::vector<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const size_t colon = local.find(':');
      if (state == "0A" && colon != std::string::npos &&
          std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
        inodes.push_back("socket:[" + inode + "]");
      }
    }
    DIR* fds = opendir("/proc/self/fd");
    bool found = false;
    while (dirent* entry = fds ? readdir(fds) : nullptr) {
      char target[64] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) > 0) {
        for (const std::string& inode : inodes) {
          found = found || inode == target;
        }
      }
    }
    if (fds) {
      closedir(fds);
    }
    return found;
  }

  size_t registryEntries()
  {
    tolm::SimulationLockGuard guard;
    return tolm::ModelRegistry().entries().size();
  }

  bool logged(const char* text)
  {
    return tolm_test::fileText("error_log.txt").find(text) != std::string::npos;
  }

  // The script blocks in opening the fifo "gate" for reading, where the close cannot end its
  // thread, until release() opens it for writing.
  void makeGate()
  {
    ASSERT_EQ(mkfifo("gate", 0600), 0);
  }

  bool releaseGate()
  {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
      // Fails with ENXIO until the script waits in its open.
      const int fd = open("gate", O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      if (errno != ENXIO || timer.elapsed() > WaitMsec) {
        return false;
      }
      QTest::qWait(5);
    }
  }
}

// A script that catches every error goes on building after the close began: it makes no box,
// event or device from then on, and every device it made before has stopped listening.
TEST_F(WindowTest, CloseWhileTheScriptKeepsBuilding)
{
  writeScript("made = 0\n"
              "kept = {}\n"
              "while true do\n"
              "  pcall(function()\n"
              "    made = made + 1\n"
              "    kept[made] = Box(100, 100, 100, 1)\n"
              "    DeviceManager():createEvent(function() end, 'event' .. made)\n"
              "    DeviceManager():createDevice('/dev/ttyACM' .. made, 'UrgDevice', 'urg' .. made)\n"
              "    local pause = os.clock() + 0.002\n"
              "    while os.clock() < pause do end\n"
              "  end)\n"
              "end\n");
  std::unique_ptr<SimulationWindow> window(
      new SimulationWindow(noteTheCall, simulationArgc, simulationArgv));
  window->show();
  tolm::DeviceManager devices;
  ASSERT_TRUE(waitFor([&]() { return devices.port("/dev/ttyACM3") != 0; }));

  window->close();
  const size_t entries = registryEntries();
  std::vector<int> ports;
  for (int n = 1; devices.port(("/dev/ttyACM" + std::to_string(n)).c_str()) != 0; ++n) {
    ports.push_back(devices.port(("/dev/ttyACM" + std::to_string(n)).c_str()));
  }
  ASSERT_GE(ports.size(), 3u);

  EXPECT_TRUE(waitFor([]() { return logged("simulation stopped."); }));
  QTest::qWait(100);
  EXPECT_EQ(registryEntries(), entries);
  const std::string next = "/dev/ttyACM" + std::to_string(ports.size() + 1);
  EXPECT_EQ(devices.port(next.c_str()), 0) << "a device was made after the close";
  for (size_t i = 0; i < ports.size(); ++i) {
    EXPECT_FALSE(listensHere(ports[i])) << ports[i];
    EXPECT_EQ(devices.device(("urg" + std::to_string(i + 1)).c_str()), devices.device("none"));
  }

  // The script ended and its thread with it: nothing is left to wait for.
  QElapsedTimer timer;
  timer.start();
  window.reset();
  EXPECT_LT(timer.elapsed(), 1000);
  EXPECT_FALSE(programCalled);
}

// The script sits in a blocking call when the window closes, holding a device that the close
// deletes. When it comes back it builds nothing and does not reach the deleted device.
TEST_F(WindowTest, CloseWhileTheScriptIsBlockedOutsideLua)
{
  makeGate();
  writeScript("local manager = DeviceManager()\n"
              "manager:createDevice('/dev/ttyACM0', 'UrgDevice', 'urg')\n"
              "manager:createEvent(function() end, 'event')\n"
              "held = manager:device('urg')\n"
              "kept = Box(100, 100, 100, 1)\n"
              "io.open('blocked.txt', 'w'):close()\n"
              "io.open('gate', 'r')\n"
              "held:activate()\n"
              "held:setPosition(Position(100, 0, deg(0)), nil, false)\n"
              "late = Box(100, 100, 100, 1)\n"
              "manager:createDevice('/dev/ttyACM1', 'UrgDevice', 'late')\n");
  std::unique_ptr<SimulationWindow> window(
      new SimulationWindow(noteTheCall, simulationArgc, simulationArgv));
  window->show();
  ASSERT_TRUE(waitFor([]() { return std::ifstream("blocked.txt").good(); }));
  tolm::DeviceManager devices;
  const int port = devices.port("/dev/ttyACM0");
  ASSERT_NE(port, 0);

  QElapsedTimer timer;
  timer.start();
  window->close();
  EXPECT_LT(timer.elapsed(), 2000);
  EXPECT_FALSE(listensHere(port));
  const size_t entries = registryEntries();

  ASSERT_TRUE(releaseGate());
  ASSERT_TRUE(waitFor([]() { return logged("simulation stopped."); }));
  QTest::qWait(50);
  EXPECT_EQ(registryEntries(), entries);
  EXPECT_EQ(devices.port("/dev/ttyACM1"), 0);
  timer.restart();
  window.reset();
  EXPECT_LT(timer.elapsed(), 1000);
  tolm::SimulationScheduler scheduler;
  ASSERT_NE(scheduler.tryLock(), nullptr) << "the simulation lock was left held";
  scheduler.unlock();
}

// The script is still blocked when the window is destroyed, which then leaves its thread to
// process exit. Coming back afterwards, the script goes no further: it neither runs on nor
// reports an error while the process-wide objects are torn down. (This test process then
// exits with that thread still there, which must end cleanly.)
TEST_F(WindowTest, AScriptLeftToProcessExitGoesNoFurther)
{
  makeGate();
  writeScript("io.open('blocked.txt', 'w'):close()\n"
              "io.open('gate', 'r')\n"
              "io.open('came_back.txt', 'w'):close()\n");
  std::unique_ptr<SimulationWindow> window(
      new SimulationWindow(noteTheCall, simulationArgc, simulationArgv));
  window->show();
  ASSERT_TRUE(waitFor([]() { return std::ifstream("blocked.txt").good(); }));
  window->close();
  window.reset();

  ASSERT_TRUE(releaseGate());
  QTest::qWait(300);
  EXPECT_FALSE(std::ifstream("came_back.txt").good());
  EXPECT_FALSE(logged("simulation stopped."));
  EXPECT_FALSE(programCalled);
}
