/*
 * Checks the drawing of physics bodies in two ways: by the colour of single pixels in grabbed
 * frames, and by the OpenGL state that the drawing calls leave behind. For the pixel checks, a
 * Scene registers bodies, a ShownView renders them, and project turns each probe's world point
 * into the pixel whose hue is tested. The state checks call the drawing functions directly, so
 * they make the view's context current first and release it afterwards. Bodies live in the shared
 * physics world and registry until the Scene of that test is destroyed.
 */
#include "ViewTestSupport.h"

#include "simulator/gui/CameraViewManager.h"
#include "simulator/gui/WorldDrawing.h"

#include <GL/gl.h>
#include <GL/glu.h>
#include <cstdlib>
#include <vector>

using tolm::Angle;
using tolm::CameraViewManager;
using tolm::ModelEntry;
using tolm_test::Camera;
using tolm_test::Scene;
using tolm_test::ShownView;

namespace
{
  // The order matters: hueName uses these values as indexes into its list of names.
  enum Hue { Red, Green, Blue, Magenta, FloorGrey };

  // Channels from 80 to 180 count as neither high nor low, so a washed-out colour matches none of
  // the four pure hues. (200, 40, 200) is Magenta but not Red, because Red also needs a low blue.
  // The background grey of 192 lies above the light floor's limit of 187, so a missing floor does
  // not pass as FloorGrey.
  bool hasHue(const QColor& c, Hue hue)
  {
    const int hi = 180;
    const int lo = 80;
    switch (hue) {
    case Red:
      return c.red() > hi && c.green() < lo && c.blue() < lo;
    case Green:
      return c.green() > hi && c.red() < lo && c.blue() < lo;
    case Blue:
      return c.blue() > hi && c.red() < lo && c.green() < lo;
    case Magenta:
      return c.red() > hi && c.blue() > hi && c.green() < lo;
    case FloorGrey:
      return tolm_test::isLightFloor(c) || tolm_test::isDarkFloor(c);
    }
    return false;
  }

  const char* hueName(Hue hue)
  {
    static const char* names[] = {"red", "green", "blue", "magenta", "floor grey"};
    return names[hue];
  }

  // The point lies on the surface expected when filled. With wireframe on, the same pixel is
  // tested, and the line of sight passes on through the open shape to the floor.
  struct Probe
  {
    const char* what;
    double x, y, z;  // world point, metres
    Hue filled;      // seen with wireframe off
    Hue wireframe;   // seen with wireframe on
  };

  // From the default camera (5 m above the origin): a red box, a green upright cylinder, a
  // blue sphere and a magenta bar turned by 30 degrees about z.
  const Probe probes[] = {
    {"box top centre", -1.5, 0.8, 0.6, Red, FloorGrey},
    {"box top near its -x edge", -1.75, 0.8, 0.6, Red, FloorGrey},
    {"floor beside the box (on the side facing the camera)", -1.0, 0.8, 0.0, FloorGrey, FloorGrey},
    {"cylinder top centre", 1.5, -0.8, 0.5, Green, FloorGrey},
    {"cylinder top near its rim", 1.5, -0.48, 0.5, Green, FloorGrey},
    {"floor beside the cylinder", 1.5, -0.3, 0.0, FloorGrey, FloorGrey},
    {"sphere top", 0.0, 0.0, 0.8, Blue, Blue},
    {"sphere off centre", 0.2, -0.1, 0.7, Blue, Blue},
    {"floor beside the sphere", 0.0, 0.55, 0.0, FloorGrey, FloorGrey},
    {"bar along its turned axis", 1.5 + 0.4 * 0.8660254, 0.8 + 0.4 * 0.5, 0.2, Magenta, FloorGrey},
    {"bar's mirror point (a transposed rotation)", 1.5 + 0.4 * 0.8660254, 0.8 - 0.4 * 0.5, 0.0,
     FloorGrey, FloorGrey},
  };

  // Positions are centres, so the box at z 0.3 with edge 0.6 has its top at 0.6, and the cylinder
  // at 0.25 with length 0.5 has its top at 0.5. The probes rely on these heights; change both
  // together.
  void buildScene(Scene& scene)
  {
    scene.box(-1.5, 0.8, 0.3, 0.6f, 0.6f, 0.6f, 1.0f, 0.0f, 0.0f);
    scene.cylinder(1.5, -0.8, 0.25, 0.4f, 0.5f, 0.0f, 1.0f, 0.0f);
    scene.sphere(0.0, 0.0, 0.4, 0.4f, 0.0f, 0.0f, 1.0f);
    ModelEntry* bar = scene.box(1.5, 0.8, 0.1, 1.0f, 0.2f, 0.2f, 1.0f, 0.0f, 1.0f);
    dMatrix3 r;
    // ODE takes the angle in radians. The probe 0.4 m along the turned axis is at about (1.85,
    // 1.0); a transposed rotation would put the bar at (1.85, 0.6) instead, where the mirror probe
    // expects floor.
    dRFromAxisAndAngle(r, 0, 0, 1, 30.0 * 3.14159265358979323846 / 180.0);
    dBodySetRotation(bar->body, r);
  }

  // Holds only while the view still has the default camera. In a 320 x 240 frame the box's top
  // centre has depth 5 - 0.6 = 4.4 and lands near pixel (72, 73). A failed ASSERT here leaves this
  // helper only, not the calling test.
  void expectProbes(const QImage& image, bool wireframe)
  {
    const Camera camera;
    for (const Probe& p : probes) {
      QPointF at;
      ASSERT_TRUE(tolm_test::project(camera, image.width(), image.height(), p.x, p.y, p.z, &at));
      const QColor c = image.pixelColor(at.toPoint());
      const Hue hue = wireframe ? p.wireframe : p.filled;
      EXPECT_TRUE(hasHue(c, hue)) << p.what << (wireframe ? " (wireframe)" : "") << " at pixel ("
                                  << at.x() << ", " << at.y() << "): expected " << hueName(hue)
                                  << ", got " << tolm_test::describe(c).toStdString();
    }
  }

  struct MatrixState
  {
    GLint depth;
    GLdouble matrix[16];
  };

  // Reads the current context, so call it between makeCurrent and doneCurrent.
  MatrixState modelviewState()
  {
    MatrixState s;
    glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &s.depth);
    glGetDoublev(GL_MODELVIEW_MATRIX, s.matrix);
    return s;
  }
}

TEST(WorldDrawing, BodiesAppearInTheirColoursAtTheirPoses)
{
  TOLM_REQUIRE_DISPLAY();
  Scene scene;
  buildScene(scene);
  ShownView shown;
  ASSERT_TRUE(shown.exposed);

  const QImage image = shown.frame();
  tolm_test::saveArtifact(image, "world_filled");
  expectProbes(image, false);
}

TEST(WorldDrawing, WireframeTurnsBoxesAndCylindersIntoLinesOnly)
{
  TOLM_REQUIRE_DISPLAY();
  Scene scene;
  buildScene(scene);
  ShownView shown;
  ASSERT_TRUE(shown.exposed);

  // The filled frame comes first, so that the later change can be put down to the wireframe
  // switch.
  expectProbes(shown.frame(), false);
  shown.view.setWireframe(true);
  const QImage lines = shown.frame();
  tolm_test::saveArtifact(lines, "world_wireframe");
  expectProbes(lines, true);

  // The box's outline is still drawn, in its colour: some reddish pixels remain around it.
  QPointF corner;
  // x is the box's centre less half its width, -1.5 - 0.3 = -1.8: the middle of the top edge on
  // the -x side.
  ASSERT_TRUE(tolm_test::project(Camera(), lines.width(), lines.height(), -1.8, 0.8, 0.6, &corner));
  int reddish = 0;
  // Seven pixels across the edge allow for a thin line that lands slightly beside the computed
  // point.
  for (int dx = -3; dx <= 3; ++dx) {
    const QColor c = lines.pixelColor(corner.toPoint() + QPoint(dx, 0));
    // Looser than hasHue, since a line's pixel may be dimmed or blended: (120, 70, 70) counts.
    if (c.red() > c.green() + 40 && c.red() > c.blue() + 40) {
      ++reddish;
    }
  }
  EXPECT_GT(reddish, 0) << "no outline at the box's -x edge";

  shown.view.setWireframe(false);
  expectProbes(shown.frame(), false);
}

TEST(WorldDrawing, UnknownShapeDrawsNothing)
{
  TOLM_REQUIRE_DISPLAY();
  ShownView shown;
  ASSERT_TRUE(shown.exposed);
  // Taken before the odd entry exists, as the reference for an exact comparison of images.
  const QImage empty = shown.frame();

  Scene scene;
  ModelEntry* odd = scene.add(7, scene.body(0, 0, 0.5), 1.0f, 0.0f, 0.0f);
  const float size[3] = {2.0f, 2.0f, 2.0f};
  tolm::ModelRegistry().addBox(odd, size);
  // Set again so that the entry has shape 7 whatever addBox stores in it.
  odd->shape = 7;
  EXPECT_TRUE(shown.frame() == empty);
}

TEST(WorldDrawing, EachEntryLeavesTheMatrixStackAsItFoundIt)
{
  TOLM_REQUIRE_DISPLAY();
  ShownView shown;
  ASSERT_TRUE(shown.exposed);
  shown.frame();

  Scene scene;
  ModelEntry* entries[] = {
    scene.box(1, 2, 3, 0.5f, 0.5f, 0.5f, 1, 0, 0),
    scene.cylinder(-1, 0, 1, 0.2f, 0.4f, 0, 1, 0),
    scene.sphere(0, -1, 2, 0.3f, 0, 0, 1),
    scene.add(-1, scene.body(4, 4, 4), 1, 1, 1),
    scene.add(3, scene.body(4, 4, 4), 1, 1, 1),
  };
  shown.view.makeCurrent();
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  // A matrix other than identity exposes drawing code that resets the matrix instead of restoring
  // it.
  glTranslated(0.5, -0.25, 2.0);
  for (ModelEntry* entry : entries) {
    for (bool wireframe : {false, true}) {
      const MatrixState before = modelviewState();
      tolm::drawModelEntry(*entry, wireframe);
      const MatrixState after = modelviewState();
      EXPECT_EQ(after.depth, before.depth) << "shape " << entry->shape;
      for (int k = 0; k < 16; ++k) {
        EXPECT_DOUBLE_EQ(after.matrix[k], before.matrix[k]) << "shape " << entry->shape;
      }
    }
  }
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  shown.view.doneCurrent();
}

TEST(WorldDrawing, BodyTransformIsThePoseInColumnOrder)
{
  TOLM_REQUIRE_DISPLAY();
  ShownView shown;
  ASSERT_TRUE(shown.exposed);
  Scene scene;
  dBodyID body = scene.body(1.0, -2.0, 3.5);
  dMatrix3 r;
  // An oblique axis makes the matrix unsymmetrical, so swapped rows and columns show up.
  dRFromAxisAndAngle(r, 0.3, -0.5, 0.8, 0.7);
  dBodySetRotation(body, r);

  shown.view.makeCurrent();
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  tolm::applyBodyTransform(body);
  GLdouble m[16];
  glGetDoublev(GL_MODELVIEW_MATRIX, m);
  glPopMatrix();
  shown.view.doneCurrent();

  const dReal* rot = dBodyGetRotation(body);
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      // OpenGL stores columns one after another, while ODE stores rows with a stride of four: row
      // 0, column 1 is m[4] here and rot[1] there.
      EXPECT_NEAR(m[column * 4 + row], rot[row * 4 + column], 1e-6) << row << ", " << column;
    }
    EXPECT_DOUBLE_EQ(m[row * 4 + 3], 0.0);
  }
  // OpenGL keeps its matrices in single precision.
  EXPECT_DOUBLE_EQ(m[12], 1.0);
  EXPECT_DOUBLE_EQ(m[13], -2.0);
  EXPECT_DOUBLE_EQ(m[14], 3.5);
  EXPECT_DOUBLE_EQ(m[15], 1.0);
}

TEST(WorldDrawing, EachSphereBodyKeepsOneQuadric)
{
  TOLM_REQUIRE_DISPLAY();
  Scene scene;
  ModelEntry* first = scene.sphere(-1, 0, 0.3, 0.3f, 0, 0, 1);
  ModelEntry* second = scene.sphere(1, 0, 0.3, 0.3f, 0, 1, 0);
  ModelEntry* box = scene.box(0, 1, 0.3, 0.3f, 0.3f, 0.3f, 1, 0, 0);
  // No quadric exists until a frame has drawn the sphere.
  EXPECT_EQ(tolm::sphereQuadric(first->body), nullptr);

  ShownView shown;
  ASSERT_TRUE(shown.exposed);
  shown.frame();
  GLUquadric* a = tolm::sphereQuadric(first->body);
  GLUquadric* b = tolm::sphereQuadric(second->body);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(tolm::sphereQuadric(box->body), nullptr);

  shown.frame();
  shown.view.setWireframe(true);
  shown.frame();
  // The same pointers after a filled and a wireframe frame show that the quadrics are reused, not
  // created anew.
  EXPECT_EQ(tolm::sphereQuadric(first->body), a);
  EXPECT_EQ(tolm::sphereQuadric(second->body), b);
}

// The warm-up runs in the view's resize, before a frame: it must leave nothing to see and
// nothing changed for the frame that follows.
TEST(WorldDrawing, WarmUpLeavesAClearFrameAndTheMatrixAsItFoundIt)
{
  TOLM_REQUIRE_DISPLAY();
  ShownView shown;
  ASSERT_TRUE(shown.exposed);
  shown.frame();

  shown.view.makeCurrent();
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glTranslated(0.5, -0.25, -2.0);
  const MatrixState before = modelviewState();
  // Differs from the view's own light grey, so pixels left from the earlier frame are counted as
  // wrong.
  glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
  tolm::warmUpDrawing();
  const MatrixState after = modelviewState();
  // The matrix mode is checked separately because modelviewState does not record it.
  GLint mode = 0;
  glGetIntegerv(GL_MATRIX_MODE, &mode);
  EXPECT_EQ(mode, GL_MODELVIEW);
  EXPECT_EQ(after.depth, before.depth);
  for (int k = 0; k < 16; ++k) {
    EXPECT_DOUBLE_EQ(after.matrix[k], before.matrix[k]);
  }

  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  ASSERT_GT(viewport[2], 0);
  ASSERT_GT(viewport[3], 0);
  std::vector<GLubyte> pixels(static_cast<size_t>(viewport[2]) * viewport[3] * 4);
  glReadPixels(viewport[0], viewport[1], viewport[2], viewport[3], GL_RGBA, GL_UNSIGNED_BYTE,
               pixels.data());
  size_t other = 0;
  for (size_t i = 0; i < pixels.size(); i += 4) {
    // The clear colour scaled to bytes is 63.75, 127.5 and 191.25; the tolerance of 1 covers
    // either way of rounding.
    const bool clear = std::abs(pixels[i] - 64) <= 1 && std::abs(pixels[i + 1] - 128) <= 1 &&
                       std::abs(pixels[i + 2] - 191) <= 1;
    other += clear ? 0 : 1;
  }
  EXPECT_EQ(other, 0u) << "pixels other than the clear colour";
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  shown.view.doneCurrent();
}
