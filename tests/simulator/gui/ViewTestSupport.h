#ifndef TOLM_TEST_VIEW_TEST_SUPPORT_H
#define TOLM_TEST_VIEW_TEST_SUPPORT_H

// Helpers for frames of the 3D view: a shown view of a known size, bodies placed in the
// physics world and registered for drawing, the pixel where a world point lands for a given
// camera, and colour classes of the lit floor and the background.

#include "GuiTestApp.h"

#include "geometry/Angle.h"
#include "simulator/ModelRegistry.h"
#include "simulator/OdeWorld.h"
#include "simulator/gui/DrawEnvironmentWidget.h"

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QTest>
#include <cmath>
#include <list>
#include <ode/ode.h>

namespace tolm_test
{
  // Where the view looks from, as the frame applies it.
  struct Camera
  {
    double x = 0.0;
    double y = 0.0;
    double z = 5.0;
    int axDeg = 0;
    int ayDeg = 0;
    int azDeg = 0;
    double scale = 1.0;
  };

  // Pixel (column, row from the top) of world point (x, y, z) in a frame of w x h pixels:
  // projection(50 deg) . translate(-camera) . Rx . Ry . Rz . scale.
  inline bool project(const Camera& c, int w, int h, double x, double y, double z, QPointF* pixel)
  {
    const double pi = 3.14159265358979323846;
    double v[3] = {x * c.scale, y * c.scale, z * c.scale};
    auto rotate = [&](int a, int b, int degrees) {
      const double t = degrees * pi / 180.0;
      const double va = v[a] * std::cos(t) - v[b] * std::sin(t);
      const double vb = v[a] * std::sin(t) + v[b] * std::cos(t);
      v[a] = va;
      v[b] = vb;
    };
    rotate(0, 1, c.azDeg);  // about z: x, y
    rotate(2, 0, c.ayDeg);  // about y: z, x
    rotate(1, 2, c.axDeg);  // about x: y, z
    const double ex = v[0] - c.x;
    const double ey = v[1] - c.y;
    const double depth = c.z - v[2];
    if (depth <= 0.2) {
      return false;
    }
    const double t = std::tan(25.0 * pi / 180.0);
    const double aspect = static_cast<double>(w) / h;
    const double nx = ex / (depth * t * aspect);
    const double ny = ey / (depth * t);
    pixel->setX((nx + 1.0) / 2.0 * w);
    pixel->setY((1.0 - ny) / 2.0 * h);
    return true;
  }

  inline bool near(int value, int expected, int tolerance)
  {
    return std::abs(value - expected) <= tolerance;
  }

  inline bool isGrey(const QColor& c, int tolerance = 3)
  {
    return near(c.red(), c.green(), tolerance) && near(c.green(), c.blue(), tolerance);
  }

  // Qt::lightGray, the clear colour.
  inline bool isBackground(const QColor& c)
  {
    return isGrey(c, 2) && near(c.red(), 192, 2);
  }

  // Floor squares lit from above: 0.6 (light) or 0.4 (dark) of diffuse plus 0.2 of that as
  // ambient, a little less where the light falls obliquely.
  inline bool isLightFloor(const QColor& c)
  {
    return isGrey(c) && c.red() >= 150 && c.red() <= 187;
  }

  inline bool isDarkFloor(const QColor& c)
  {
    return isGrey(c) && c.red() >= 95 && c.red() <= 135;
  }

  inline QString describe(const QColor& c)
  {
    return QString("(%1, %2, %3)").arg(c.red()).arg(c.green()).arg(c.blue());
  }

  // Bodies and registry entries that exist for one test.
  class Scene
  {
  public:
    ~Scene()
    {
      tolm::ModelRegistry registry;
      for (tolm::ModelEntry& entry : entries_) {
        registry.remove(&entry);
        dBodyDestroy(entry.body);
      }
    }

    dBodyID body(double x, double y, double z)
    {
      dBodyID b = dBodyCreate(tolm::OdeWorld().world());
      dBodySetPosition(b, x, y, z);
      return b;
    }

    tolm::ModelEntry* add(int shape, dBodyID body, float r, float g, float b)
    {
      entries_.emplace_back();
      tolm::ModelEntry* e = &entries_.back();
      e->shape = shape;
      e->body = body;
      e->size[0] = e->size[1] = e->size[2] = 0.0f;
      e->color[0] = r;
      e->color[1] = g;
      e->color[2] = b;
      e->color[3] = 1.0f;
      e->collidable = false;
      return e;
    }

    tolm::ModelEntry* box(double x, double y, double z, float sx, float sy, float sz,
                          float r, float g, float b)
    {
      tolm::ModelEntry* e = add(tolm::BoxShape, body(x, y, z), r, g, b);
      const float size[3] = {sx, sy, sz};
      tolm::ModelRegistry().addBox(e, size);
      return e;
    }

    tolm::ModelEntry* cylinder(double x, double y, double z, float radius, float length,
                               float r, float g, float b)
    {
      tolm::ModelEntry* e = add(tolm::CylinderShape, body(x, y, z), r, g, b);
      tolm::ModelRegistry().addCylinder(e, radius, length);
      return e;
    }

    tolm::ModelEntry* sphere(double x, double y, double z, float radius, float r, float g, float b)
    {
      tolm::ModelEntry* e = add(tolm::SphereShape, body(x, y, z), r, g, b);
      tolm::ModelRegistry().addSphere(e, radius);
      return e;
    }

  private:
    std::list<tolm::ModelEntry> entries_;
  };

  // A view shown at a fixed size, ready to give frames.
  class ShownView
  {
  public:
    explicit ShownView(int w = 320, int h = 240)
    {
      view.resize(w, h);
      view.show();
      exposed = QTest::qWaitForWindowExposed(&view, 5000);
    }

    QImage frame()
    {
      QCoreApplication::processEvents();
      return view.grabFramebuffer();
    }

    tolm::DrawEnvironmentWidget view;
    bool exposed = false;
  };

  // Keeps a frame next to the test executable, for a look when a check fails.
  inline void saveArtifact(const QImage& image, const QString& name)
  {
    const QString dir = QCoreApplication::applicationDirPath() + "/screenshots";
    QDir().mkpath(dir);
    image.save(dir + "/" + name + ".png");
  }
}

#endif
