#ifndef TOLM_TICKS_CONTROL_WIDGET_H
#define TOLM_TICKS_CONTROL_WIDGET_H

// The "Time Control" tool window: four buttons (play, pause, faster, slower) and two shortcuts
// turned into signals. It knows nothing of the scheduler; the main window wires the signals.
// Closing it only hides it, and says so through closed().

#include <QWidget>
#include <memory>

class QCloseEvent;

namespace Ui
{
  class TicksControlWidgetForm;
}

namespace tolm
{
  class TicksControlWidget : public QWidget
  {
    Q_OBJECT

  public:
    explicit TicksControlWidget(QWidget* parent = nullptr);
    ~TicksControlWidget() override;
    TicksControlWidget(const TicksControlWidget&) = delete;
    TicksControlWidget& operator=(const TicksControlWidget&) = delete;

  signals:
    // Ctrl+Q in this window: the main window quits.
    void quit();
    // The window was closed (close button, Ctrl+W or close()).
    void closed();
    void play();
    void pause();
    void moreFaster();
    void moreSlower();

  protected slots:
    void closeEvent(QCloseEvent* event) override;

  private:
    std::unique_ptr<Ui::TicksControlWidgetForm> ui;
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
