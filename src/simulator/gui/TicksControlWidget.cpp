/*
 * Turns button clicks and window shortcuts into the widget's own signals, which a listener
 * connects to real actions. The constructor does all the wiring, and a close by any route passes
 * through closeEvent, which announces it.
 */
#include "simulator/gui/TicksControlWidget.h"

#include "ui_TicksControlWidget.h"

#include <QCloseEvent>
#include <QKeySequence>
#include <QPushButton>
#include <QShortcut>

// The icons live in this static library; naming the resource keeps the linker from dropping it.
static void initIconResource()
{
  // Called from a function at global scope because Q_INIT_RESOURCE cannot be used inside a
  // namespace.
  Q_INIT_RESOURCE(icons);
}

namespace tolm
{
  struct TicksControlWidget::pImpl
  {
    TicksControlWidget* widget;

    explicit pImpl(TicksControlWidget* parent) : widget(parent)
    {
    }
  };

  TicksControlWidget::TicksControlWidget(QWidget* parent)
    : QWidget(parent), ui(new Ui::TicksControlWidgetForm), pimpl(new pImpl(this))
  {
    initIconResource();
    ui->setupUi(this);

    // Signal joined to signal: the click is passed straight on, and its checked argument is
    // dropped.
    connect(ui->play_button_, &QPushButton::clicked, this, &TicksControlWidget::play);
    connect(ui->pause_button_, &QPushButton::clicked, this, &TicksControlWidget::pause);
    connect(ui->speed_up_button_, &QPushButton::clicked, this, &TicksControlWidget::moreFaster);
    connect(ui->speed_down_button_, &QPushButton::clicked, this, &TicksControlWidget::moreSlower);

    QShortcut* closeKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
    closeKey->setContext(Qt::WindowShortcut);
    connect(closeKey, &QShortcut::activated, this, &QWidget::close);

    QShortcut* quitKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    quitKey->setContext(Qt::WindowShortcut);
    connect(quitKey, &QShortcut::activated, this, &TicksControlWidget::quit);
  }

  TicksControlWidget::~TicksControlWidget()
  {
  }

  void TicksControlWidget::closeEvent(QCloseEvent* event)
  {
    // The main window's slot unchecks its menu action here, before the event is accepted.
    emit closed();
    event->accept();
  }
}
