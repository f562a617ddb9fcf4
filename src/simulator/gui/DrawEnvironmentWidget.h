#ifndef TOLM_DRAW_ENVIRONMENT_WIDGET_H
#define TOLM_DRAW_ENVIRONMENT_WIDGET_H

// The simulator's 3D view: draws the floor and every body of the model registry from the shared
// camera, while holding the simulation lock so that no body moves during a frame. The mouse
// wheel zooms; the camera translation lives in the projection and is rebuilt only when the
// camera changed or the widget was resized.

#include <QOpenGLWidget>
#include <memory>

namespace tolm
{
  class DrawEnvironmentWidget : public QOpenGLWidget
  {
  public:
    explicit DrawEnvironmentWidget(QWidget* parent = nullptr);
    ~DrawEnvironmentWidget() override;
    DrawEnvironmentWidget(const DrawEnvironmentWidget&) = delete;
    DrawEnvironmentWidget& operator=(const DrawEnvironmentWidget&) = delete;

    QSize minimumSizeHint() const override;

    // Boxes and cylinders as lines from the next frame on; spheres stay filled.
    void setWireframe(bool on);
    // Paints a frame now (nothing while the widget is not visible).
    void redraw();

  protected:
    void wheelEvent(QWheelEvent* event) override;
    void initializeGL() override;
    void resizeGL(int width, int height) override;
    void paintGL() override;

  private:
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
