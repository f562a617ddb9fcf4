#include "simulator/gui/DrawEnvironmentWidget.h"

#include "geometry/Angle.h"
#include "simulator/ModelRegistry.h"
#include "simulator/SimulationScheduler.h"
#include "simulator/gui/CameraViewManager.h"
#include "simulator/gui/WorldDrawing.h"

#include <QColor>
#include <QWheelEvent>
#include <GL/gl.h>
#include <GL/glu.h>

namespace tolm
{
  namespace
  {
    const int MinimumWidth = 320;
    const int MinimumHeight = 240;
    const double FieldOfViewDeg = 50.0;
    const double NearPlane = 0.1;
    const double FarPlane = 100.0;
    const double ZoomIn = 1.05;
    const double ZoomOut = 0.95;
  }

  struct DrawEnvironmentWidget::pImpl
  {
    ModelRegistry registry;
    DrawEnvironmentWidget* widget;
    QColor clearColor;
    CameraViewManager camera;
    bool wireframe;
    bool painted;  // set by each frame, so redraw can tell whether its repaint ran
    bool warmUpPending;  // set by each new context, done by the first resize in it
    int width;
    int height;
    double viewX;
    double viewY;
    double viewZ;
    Angle viewAx;
    Angle viewAy;
    Angle viewAz;

    explicit pImpl(DrawEnvironmentWidget* parent)
      : widget(parent), clearColor(Qt::lightGray), wireframe(false), painted(false),
        warmUpPending(false),
        width(MinimumWidth), height(MinimumHeight), viewX(0.0), viewY(0.0), viewZ(0.0)
    {
    }

    void applyClearColor()
    {
      glClearColor(static_cast<GLfloat>(clearColor.redF()),
                   static_cast<GLfloat>(clearColor.greenF()),
                   static_cast<GLfloat>(clearColor.blueF()),
                   static_cast<GLfloat>(clearColor.alphaF()));
    }

    // Viewport and projection from the stored size and view position; ends in modelview mode.
    void applyProjection()
    {
      // The framebuffer counts device pixels; Qt reports the size in logical ones.
      const qreal ratio = widget->devicePixelRatioF();
      glViewport(0, 0, static_cast<GLsizei>(width * ratio), static_cast<GLsizei>(height * ratio));
      glMatrixMode(GL_MODELVIEW);
      glLoadIdentity();
      glMatrixMode(GL_PROJECTION);
      glLoadIdentity();
      // A collapsed widget would divide by zero.
      const double aspect = static_cast<double>(width) / static_cast<double>(height > 0 ? height : 1);
      gluPerspective(FieldOfViewDeg, aspect, NearPlane, FarPlane);
      glTranslatef(static_cast<GLfloat>(-viewX), static_cast<GLfloat>(-viewY),
                   static_cast<GLfloat>(-viewZ));
      glMatrixMode(GL_MODELVIEW);
    }
  };

  DrawEnvironmentWidget::DrawEnvironmentWidget(QWidget* parent)
    : QOpenGLWidget(parent), pimpl(new pImpl(this))
  {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  }

  DrawEnvironmentWidget::~DrawEnvironmentWidget()
  {
  }

  QSize DrawEnvironmentWidget::minimumSizeHint() const
  {
    return QSize(MinimumWidth, MinimumHeight);
  }

  void DrawEnvironmentWidget::setWireframe(bool on)
  {
    pimpl->wireframe = on;
  }

  void DrawEnvironmentWidget::redraw()
  {
    // Qt paints at once unless the window's last frame is still being presented (more often on
    // a loaded machine). Then the frame is painted into the widget's framebuffer here all the
    // same, and the window shows it with the next pass of the event loop. A view never shown
    // has no context yet and paints once it is.
    pimpl->painted = false;
    repaint();
    if (!pimpl->painted) {
      if (isVisible() && isValid()) {
        makeCurrent();
        paintGL();
        doneCurrent();
      }
      update();
    }
  }

  void DrawEnvironmentWidget::wheelEvent(QWheelEvent* event)
  {
    // Eighths of a degree; a standard notch is 120. A horizontal wheel counts like a vertical one.
    const QPoint angle = event->angleDelta();
    const int delta = angle.y() != 0 ? angle.y() : angle.x();
    const int steps = (delta / 8) / 15;
    {
      SimulationLockGuard guard;
      const double factor = steps >= 1 ? ZoomIn : ZoomOut;
      pimpl->camera.setScale(pimpl->camera.scale() * factor);
    }
    event->accept();
  }

  void DrawEnvironmentWidget::initializeGL()
  {
    pimpl->applyClearColor();

    // Placed under the identity modelview, so the light stays fixed relative to the eye.
    const GLfloat position[4] = {0.0f, 0.0f, 100.0f, 1.0f};
    const GLfloat diffuse[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    const GLfloat specular[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glLightfv(GL_LIGHT0, GL_POSITION, position);
    glLightfv(GL_LIGHT0, GL_DIFFUSE, diffuse);
    glLightfv(GL_LIGHT0, GL_SPECULAR, specular);

    glEnable(GL_LIGHTING);
    glEnable(GL_LIGHT0);
    glEnable(GL_CULL_FACE);
    glEnable(GL_DEPTH_TEST);
    // The zoom scales the modelview, and with it the normals: without this the scene would
    // darken when zooming in and saturate when zooming out.
    glEnable(GL_NORMALIZE);
    pimpl->warmUpPending = true;
  }

  void DrawEnvironmentWidget::resizeGL(int width, int height)
  {
    pimpl->width = width;
    pimpl->height = height;
    pimpl->applyProjection();
    // Not in initializeGL: Qt binds the widget's own framebuffer only from here on, and the
    // driver's code depends on the framebuffer drawn into.
    if (pimpl->warmUpPending) {
      pimpl->warmUpPending = false;
      warmUpDrawing();
    }
  }

  void DrawEnvironmentWidget::paintGL()
  {
    // The whole frame under the lock: the worker cannot move a body halfway through it.
    SimulationLockGuard guard;
    pimpl->painted = true;

    pimpl->applyClearColor();
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();

    CameraViewManager& camera = pimpl->camera;
    if (camera.takeChanged()) {
      camera.combinedView(pimpl->viewX, pimpl->viewY, pimpl->viewZ,
                          pimpl->viewAx, pimpl->viewAy, pimpl->viewAz);
      pimpl->applyProjection();
    }

    // Whole degrees, truncated toward zero.
    glRotatef(static_cast<GLfloat>(pimpl->viewAx.toDeg()), 1.0f, 0.0f, 0.0f);
    glRotatef(static_cast<GLfloat>(pimpl->viewAy.toDeg()), 0.0f, 1.0f, 0.0f);
    glRotatef(static_cast<GLfloat>(pimpl->viewAz.toDeg()), 0.0f, 0.0f, 1.0f);
    const GLfloat scale = static_cast<GLfloat>(camera.scale());
    glScalef(scale, scale, scale);

    drawFloor();
    const std::set<ModelEntry*> entries = pimpl->registry.entries();
    for (ModelEntry* entry : entries) {
      if (entry) {
        drawModelEntry(*entry, pimpl->wireframe);
      }
    }
  }
}
