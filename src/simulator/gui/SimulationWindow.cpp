#include "simulator/gui/SimulationWindow.h"

#include "ui_SimulationWindowForm.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QKeySequence>
#include <QMessageBox>
#include <QPixmap>
#include <QSettings>
#include <QShortcut>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "monitor/MonitorModeManager.h"
#include "monitor/Options.h"
#include "simulator/DeviceManager.h"
#include "simulator/SimulationScheduler.h"
#include "simulator/gui/DrawEnvironmentWidget.h"
#include "simulator/gui/SimulationMain.h"
#include "simulator/gui/TicksControlWidget.h"

namespace tolm
{
  namespace
  {
    const char* const Organization = "Varteson soft.";
    const char* const Application = "TOLM Simulator";
    const char* const WindowGeometryKey = "window_geometry";
    const char* const TicksGeometryKey = "ticks_geometry";
    const char* const TicksShowKey = "ticks_control_show";
    const char* const WireframeKey = "wireframe_view";

    const int RedrawMsec = 20;
    // How long the close waits for the program thread, holding the simulation lock.
    const int EndProgramMsec = 100;
    // How long the destructor waits for a thread that was told to end but was at no
    // cancellation point yet (it may have been waiting for the lock the close held).
    const int ReapProgramMsec = 3000;

    const int ScreenshotWidth = 800;
    const int ScreenshotHeight = 600;

    const char* const BugAddress = "bugs@tolm.invalid";

    // Run by exit once the window has given up a program thread that would not end: that
    // thread may still use the process-wide objects (the markers, the physics world, the
    // simulation lock), so the exit handlers and static destructors registered before are not
    // run. The C streams are flushed (each log line is flushed as it is written anyway) and the
    // status given to exit stays the process's.
    void exitAroundARunningThread(int status, void*)
    {
      std::fflush(nullptr);
      std::_Exit(status);
    }

    void leaveProcessStateToTheThread()
    {
      static bool registered = false;
      if (!registered) {
        registered = true;
        on_exit(exitAroundARunningThread, nullptr);
      }
    }

    // Test aids (see the header); empty when unset.
    std::string testAid(const char* name)
    {
      const char* value = std::getenv(name);
      return value ? std::string(value) : std::string();
    }

    // One entry of TOLM_TEST_PAUSE.
    struct TestHold
    {
      int at;      // simulated ms
      int msec;    // real ms until time goes on
      int slower;  // presses of "slower"; none presses "pause"
    };

    std::vector<TestHold> testHolds()
    {
      std::vector<TestHold> holds;
      const std::string text = testAid("TOLM_TEST_PAUSE");
      size_t begin = 0;
      while (begin < text.size()) {
        size_t end = text.find(',', begin);
        if (end == std::string::npos) {
          end = text.size();
        }
        TestHold hold{0, 0, 0};
        if (std::sscanf(text.substr(begin, end - begin).c_str(), "%d:%d:%d", &hold.at, &hold.msec,
                        &hold.slower) >= 2) {
          holds.push_back(hold);
        }
        begin = end + 1;
      }
      return holds;
    }
  }

  struct SimulationWindow::pImpl
  {
    SimulationWindow* window;
    std::unique_ptr<DrawEnvironmentWidget> view;
    std::unique_ptr<TicksControlWidget> ticks;
    DeviceManager devices;
    // Released, not deleted, when the thread refuses to end or was parked by the close:
    // deleting a running QThread aborts the process.
    std::unique_ptr<SimulationMain> program;
    QTimer timer;

    bool closing = false;
    // Set when a test aid waits for the robot program's return.
    bool watchReturn = false;
    bool returnHandled = false;
    // The TOLM_TEST_PAUSE aid: its entries, the next one due, and whether time is held now.
    std::vector<TestHold> holds;
    size_t nextHold = 0;
    bool holding = false;

    pImpl(SimulationWindow* parent, ProgramMain main, int argc, char** argv)
      : window(parent), view(new DrawEnvironmentWidget(nullptr)),
        ticks(new TicksControlWidget(nullptr)), program(new SimulationMain(main, argc, argv))
    {
    }

    ~pImpl()
    {
      // A window destroyed without being closed still must not leave the thread running.
      if (program && program->isRunning()) {
        endProgramThread();
        if (!program->wait(QDeadlineTimer(ReapProgramMsec))) {
          // Left running to the end of the process, which then destroys nothing it may use;
          // a script that came back just before this is given the close's time to finish.
          program->abandon();
          if (!program->wait(QDeadlineTimer(EndProgramMsec))) {
            (void)program.release();
            leaveProcessStateToTheThread();
          }
        }
      }
      // Asleep for good, holding nothing: the process ends around it the normal way.
      if (program && program->isParked()) {
        (void)program.release();
      }
    }

    // Stops simulated time (waking a program in delay), then ends the program thread while
    // holding the simulation lock. A stop acts only at the thread's next stop point outside
    // every Lock (see StopPoint); one that has not acted within the wait stays pending. Nothing is created from then on, so a script
    // that outlives this builds nothing that the deleteAll after it would miss.
    void endProgramThread()
    {
      SimulationScheduler scheduler;
      scheduler.stop();
      scheduler.lock();
      DeviceManager::beginClose();
      program->terminate();
      program->wait(QDeadlineTimer(EndProgramMsec));
      scheduler.unlock();
    }

    // Looked at in each redraw: holds simulated time once it reaches the next entry's time,
    // and lets it go on after the entry's real time.
    void holdTime()
    {
      if (holding || closing || nextHold >= holds.size()) {
        return;
      }
      SimulationScheduler scheduler;
      const TestHold hold = holds[nextHold];
      if (scheduler.now() < hold.at) {
        return;
      }
      ++nextHold;
      holding = true;
      for (int i = 0; i < hold.slower; ++i) {
        window->moreSlowerPressed();
      }
      if (hold.slower <= 0) {
        window->pausePressed();
      }
      std::fprintf(stderr, "test %s at %d.\n", hold.slower > 0 ? "slower" : "pause", scheduler.now());
      QTimer::singleShot(hold.msec, window, [this, hold]() {
        holding = false;
        if (closing) {
          return;
        }
        for (int i = 0; i < hold.slower; ++i) {
          window->moreFasterPressed();
        }
        if (hold.slower <= 0) {
          window->playPressed();
        }
        std::fprintf(stderr, "test %s at %d.\n", hold.slower > 0 ? "faster" : "play",
                     SimulationScheduler().now());
      });
    }

    // Test aids that act when the robot program has returned.
    void programReturned()
    {
      if (returnHandled || closing) {
        return;
      }
      returnHandled = true;
      const std::string screenshot = testAid("TOLM_TEST_SCREENSHOT");
      if (!screenshot.empty() && window->isVisible()) {
        // A fixed size, so that the picture does not depend on a stored geometry.
        window->resize(ScreenshotWidth, ScreenshotHeight);
        QCoreApplication::processEvents();
        view->redraw();
        window->grab().save(QString::fromLocal8Bit(screenshot.c_str()), "PNG");
      }
      if (!testAid("TOLM_EXIT_AT_END").empty()) {
        const int result = program->programResult();
        window->close();
        // After the close, which quits the loop with 0 as the last window goes.
        QCoreApplication::exit(result);
      } else if (!testAid("TOLM_TEST_CLOSE_AT_END").empty()) {
        window->close();
      }
    }
  };

  SimulationWindow::SimulationWindow(ProgramMain program, int argc, char** argv)
    : QMainWindow(nullptr, Qt::WindowFlags()), ui(new Ui::SimulationWindowForm),
      pimpl(new pImpl(this, program, argc, argv))
  {
    Options options;
    if (!parseOptions(&options, argc, argv)) {
      // main has handled help and version before building the window; this is a guard.
      std::exit(0);
    }
    MonitorModeManager::object()->setMode(options.simulation ? Simulation : options.mode);

    pimpl->program->waitForWindow();
    pimpl->program->start(QThread::InheritPriority);

#if defined(__SANITIZE_THREAD__)
    // A menu bar asks Qt's D-Bus thread for a global menu, and that thread hands strings of its
    // own to this one through a lock the sanitizer cannot see. scripts/tsan.supp names no frame
    // of Qt's strings (a rule there would hide the program's races on them), so the menus stay
    // in the window.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeMenuBar);
#endif
    ui->setupUi(this);
    ui->dummy_label_->hide();
    ui->main_layout_->addWidget(pimpl->view.get(), 0, Qt::Alignment());

    TicksControlWidget* ticks = pimpl->ticks.get();
    connect(ticks, SIGNAL(play()), this, SLOT(playPressed()));
    connect(ticks, SIGNAL(pause()), this, SLOT(pausePressed()));
    connect(ticks, SIGNAL(moreFaster()), this, SLOT(moreFasterPressed()));
    connect(ticks, SIGNAL(moreSlower()), this, SLOT(moreSlowerPressed()));
    connect(ticks, SIGNAL(quit()), this, SLOT(quitHandler()));
    connect(ui->action_quit_, SIGNAL(triggered()), this, SLOT(quitHandler()));
    connect(ui->action_about_, SIGNAL(triggered()), this, SLOT(aboutApplication()));
    connect(ticks, SIGNAL(closed()), this, SLOT(ticksControlClosed()));
    connect(ui->action_ticks_control_, SIGNAL(toggled(bool)), this, SLOT(ticksControlChecked(bool)));
    connect(ui->action_wire_frame_, SIGNAL(toggled(bool)), this, SLOT(wireframeChecked(bool)));
    connect(&pimpl->timer, SIGNAL(timeout()), this, SLOT(redraw()));

    pimpl->timer.setInterval(RedrawMsec);
    pimpl->timer.setSingleShot(false);
    pimpl->timer.start();

    loadSettings();

    QShortcut* altF4 = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_F4), this);
    altF4->setContext(Qt::WindowShortcut);
    connect(altF4, SIGNAL(activated()), this, SLOT(close()));
    QShortcut* ctrlW = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
    ctrlW->setContext(Qt::WindowShortcut);
    connect(ctrlW, SIGNAL(activated()), this, SLOT(close()));

    // Test aids; nothing here runs unless the environment asks for it.
    const int faster = std::atoi(testAid("TOLM_TEST_FASTER").c_str());
    for (int i = 0; i < faster && i < 16; ++i) {
      moreFasterPressed();
    }
    pimpl->holds = testHolds();
    if (!testAid("TOLM_TEST_SCREENSHOT").empty() || !testAid("TOLM_TEST_CLOSE_AT_END").empty() ||
        !testAid("TOLM_EXIT_AT_END").empty()) {
      // Looked for at each redraw rather than told by the thread's finished signal: the event
      // that signal queues is made on the program thread and handed over inside Qt, where
      // ThreadSanitizer cannot see it, while isFinished orders the thread's end before what
      // follows. A thread ended by the close does not count.
      pimpl->watchReturn = true;
    }
    pimpl->program->windowBuilt();
  }

  SimulationWindow::~SimulationWindow()
  {
    pimpl.reset();
  }

  void SimulationWindow::loadSettings()
  {
    QSettings settings(Organization, Application);
    // restoreGeometry leaves the geometry alone for absent or unreadable bytes.
    restoreGeometry(settings.value(WindowGeometryKey).toByteArray());
    pimpl->ticks->restoreGeometry(settings.value(TicksGeometryKey).toByteArray());

    const bool show_ticks = settings.value(TicksShowKey, false).toBool();
    pimpl->ticks->setVisible(show_ticks);
    ui->action_ticks_control_->setChecked(show_ticks);

    const bool wireframe = settings.value(WireframeKey, false).toBool();
    pimpl->view->setWireframe(wireframe);
    ui->action_wire_frame_->setChecked(wireframe);
  }

  void SimulationWindow::quitHandler()
  {
    close();
  }

  void SimulationWindow::closeEvent(QCloseEvent* event)
  {
    event->accept();
    if (pimpl->closing) {
      return;
    }
    pimpl->closing = true;

    {
      QSettings settings(Organization, Application);
      settings.setValue(WindowGeometryKey, saveGeometry());
      settings.setValue(TicksGeometryKey, pimpl->ticks->saveGeometry());
      settings.setValue(TicksShowKey, pimpl->ticks->isVisible());
      settings.setValue(WireframeKey, ui->action_wire_frame_->isChecked());
      settings.sync();
    }

    pimpl->endProgramThread();
    pimpl->devices.deleteAll();
    pimpl->ticks->close();
  }

  void SimulationWindow::playPressed()
  {
    SimulationScheduler().play();
  }

  void SimulationWindow::pausePressed()
  {
    SimulationScheduler().pause();
  }

  void SimulationWindow::moreFasterPressed()
  {
    SimulationScheduler().moreFaster();
  }

  void SimulationWindow::moreSlowerPressed()
  {
    SimulationScheduler().moreSlower();
  }

  void SimulationWindow::redraw()
  {
    pimpl->view->redraw();
    pimpl->holdTime();
    if (pimpl->watchReturn && !pimpl->closing && pimpl->program->isFinished()) {
      pimpl->programReturned();
    }
  }

  void SimulationWindow::aboutApplication()
  {
    QMessageBox::about(this, tr("About TOLM Simulator"),
                       tr("<h2>TOLM Simulator</h2>"
                          "<p>TOLM Robot & Sensor simulator</p>"
                          "<p>Report bugs to &lt;%1&gt;</p>")
                           .arg(QString::fromLatin1(BugAddress)));
  }

  void SimulationWindow::ticksControlClosed()
  {
    ui->action_ticks_control_->setChecked(false);
  }

  void SimulationWindow::ticksControlChecked(bool checked)
  {
    pimpl->ticks->setVisible(checked);
  }

  void SimulationWindow::wireframeChecked(bool checked)
  {
    pimpl->view->setWireframe(checked);
  }
}
