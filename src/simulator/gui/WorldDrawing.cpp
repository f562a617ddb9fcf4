/*
 * Turns registry entries into immediate-mode OpenGL calls: drawModelEntry saves the matrix, sets
 * the colour, moves to the body's pose and hands the sizes to a shape routine that draws around
 * the origin. The floor is drawn in the caller's coordinates and must come before the bodies,
 * which show the ambient material it leaves behind. Apart from OpenGL's own state, only the table
 * of sphere quadrics lasts between calls, and it has no lock of its own.
 */
#include "simulator/gui/WorldDrawing.h"

#include "simulator/ModelRegistry.h"

#include <GL/gl.h>
#include <GL/glu.h>
#include <cmath>
#include <map>

namespace tolm
{
  namespace
  {
    const int CylinderSegments = 32;
    const int SphereSlices = 20;
    const int SphereStacks = 20;
    const double Pi = 3.14159265358979323846;

    // One quadric per body ever drawn as a sphere; GLU quadrics are plain memory, so they may
    // outlive any GL context and are freed at exit.
    class SphereQuadrics
    {
    public:
      ~SphereQuadrics()
      {
        for (auto& item : quadrics) {
          gluDeleteQuadric(item.second);
        }
      }
      // Keyed by the handle's value alone. Entries stay until exit, so a later body with the same
      // handle value gets the same quadric.
      std::map<dBodyID, GLUquadric*> quadrics;
    };

    SphereQuadrics sphereQuadrics;
  }

  void drawFloor()
  {
    const GLfloat light[4] = {0.6f, 0.6f, 0.6f, 1.0f};
    const GLfloat dark[4] = {0.4f, 0.4f, 0.4f, 1.0f};

    glNormal3f(0.0f, 0.0f, 1.0f);
    for (int i = -10; i < 10; ++i) {
      for (int j = -10; j < 10; ++j) {
        // i + j may be negative: test evenness without the sign of %.
        const bool even = ((i + j) & 1) == 0;
        // Bodies later replace only the diffuse part. The last square, i = 9 and j = 9, has the
        // even sum 18, so the ambient left behind is that of light, 0.6.
        glMaterialfv(GL_FRONT, GL_AMBIENT_AND_DIFFUSE, even ? light : dark);
        glBegin(GL_QUADS);
        glVertex3f(static_cast<GLfloat>(j), static_cast<GLfloat>(i + 1), 0.0f);
        glVertex3f(static_cast<GLfloat>(j), static_cast<GLfloat>(i), 0.0f);
        glVertex3f(static_cast<GLfloat>(j + 1), static_cast<GLfloat>(i), 0.0f);
        glVertex3f(static_cast<GLfloat>(j + 1), static_cast<GLfloat>(i + 1), 0.0f);
        glEnd();
      }
    }
  }

  void setMaterialColor(const float rgba[4])
  {
    glMaterialfv(GL_FRONT, GL_DIFFUSE, rgba);
  }

  void applyBodyTransform(dBodyID body)
  {
    const dReal* position = dBodyGetPosition(body);
    // Translating first makes the rotation multiplied in below turn the body about its own
    // position, not about the world origin.
    glTranslated(position[0], position[1], position[2]);

    // ODE stores the rotation row by row, four values per row (the fourth is padding);
    // OpenGL takes the matrix column by column.
    const dReal* r = dBodyGetRotation(body);
    GLdouble matrix[16];
    for (int row = 0; row < 3; ++row) {
      for (int column = 0; column < 3; ++column) {
        // Row 0, column 1 is read from r[1] and written to matrix[4].
        matrix[column * 4 + row] = r[row * 4 + column];
      }
      matrix[12 + row] = 0.0;
      matrix[row * 4 + 3] = 0.0;
    }
    matrix[15] = 1.0;
    glMultMatrixd(matrix);
  }

  void drawBox(const float size[3], bool wireframe)
  {
    const float hx = 0.5f * size[0];
    const float hy = 0.5f * size[1];
    const float hz = 0.5f * size[2];
    const GLfloat c[8][3] = {
      {-hx, -hy, -hz}, {hx, -hy, -hz}, {hx, hy, -hz}, {-hx, hy, -hz},
      {-hx, -hy, hz},  {hx, -hy, hz},  {hx, hy, hz},  {-hx, hy, hz},
    };
    struct Face
    {
      GLfloat normal[3];
      int corners[4];
    };
    // Corners counter-clockwise seen from outside, so back-face culling keeps the outer side.
    const Face faces[6] = {
      {{0.0f, 0.0f, -1.0f}, {3, 2, 1, 0}},
      {{1.0f, 0.0f, 0.0f}, {2, 6, 5, 1}},
      {{0.0f, 0.0f, 1.0f}, {6, 7, 4, 5}},
      {{-1.0f, 0.0f, 0.0f}, {7, 3, 0, 4}},
      {{0.0f, -1.0f, 0.0f}, {0, 1, 5, 4}},
      {{0.0f, 1.0f, 0.0f}, {7, 6, 2, 3}},
    };
    const GLenum mode = wireframe ? GL_LINE_LOOP : GL_QUADS;
    for (const Face& face : faces) {
      glBegin(mode);
      glNormal3fv(face.normal);
      for (int k : face.corners) {
        glVertex3fv(c[k]);
      }
      glEnd();
    }
  }

  void drawCylinder(const float size[3], bool wireframe)
  {
    const double r = size[0];
    const double h = 0.5 * size[1];
    const double step = 2.0 * Pi / CylinderSegments;

    // The fan needs no centre vertex: the cap is convex, so its first rim point serves as the hub
    // and 32 points give 30 triangles.
    const GLenum capMode = wireframe ? GL_LINE_LOOP : GL_TRIANGLE_FAN;
    glBegin(capMode);
    glNormal3d(0.0, 0.0, 1.0);
    for (int k = 0; k < CylinderSegments; ++k) {
      const double a = k * step;
      glVertex3d(r * std::cos(a), r * std::sin(a), h);
    }
    glEnd();

    glBegin(capMode);
    glNormal3d(0.0, 0.0, -1.0);
    // Runs the angles backwards so that this cap is counter-clockwise when seen from below, its
    // outer side.
    for (int k = CylinderSegments - 1; k >= 0; --k) {
      const double a = k * step;
      glVertex3d(r * std::cos(a), r * std::sin(a), -h);
    }
    glEnd();

    glBegin(wireframe ? GL_LINES : GL_QUAD_STRIP);
    // The extra step at k = 32 repeats the first angle and closes the strip: 33 vertex pairs make
    // 32 quads. As GL_LINES, each pair is one upright edge.
    for (int k = 0; k <= CylinderSegments; ++k) {
      const double a = k * step;
      const double cs = std::cos(a);
      const double sn = std::sin(a);
      glNormal3d(cs, sn, 0.0);
      glVertex3d(r * cs, r * sn, h);
      glVertex3d(r * cs, r * sn, -h);
    }
    glEnd();
  }

  void drawSphere(dBodyID body, const float size[3], bool /*wireframe*/)
  {
    // A new body gets a null entry here, filled in below. If GLU has no memory, the entry is
    // erased so that no null stays in the table, and the next call tries again; the reference is
    // dead after that.
    GLUquadric*& quadric = sphereQuadrics.quadrics[body];
    if (!quadric) {
      quadric = gluNewQuadric();
      if (!quadric) {
        sphereQuadrics.quadrics.erase(body);
        return;
      }
      gluQuadricDrawStyle(quadric, GLU_FILL);
    }
    gluSphere(quadric, size[0], SphereSlices, SphereStacks);
  }

  void drawModelEntry(const ModelEntry& entry, bool wireframe)
  {
    glPushMatrix();
    setMaterialColor(entry.color);
    // A body-less entry has no pose to draw at; ODE would abort on it.
    const int shape = entry.body ? entry.shape : -1;
    switch (shape) {
    case BoxShape:
      applyBodyTransform(entry.body);
      drawBox(entry.size, wireframe);
      break;
    case CylinderShape:
      applyBodyTransform(entry.body);
      drawCylinder(entry.size, wireframe);
      break;
    case SphereShape:
      applyBodyTransform(entry.body);
      drawSphere(entry.body, entry.size, wireframe);
      break;
    default:
      break;
    }
    glPopMatrix();
  }

  void warmUpDrawing()
  {
    const float size[3] = {0.5f, 0.5f, 0.5f};
    glPushMatrix();
    glTranslatef(0.0f, 0.0f, -3.0f);
    glRotatef(-30.0f, 1.0f, 0.0f, 0.0f);
    drawFloor();
    for (bool wireframe : {false, true}) {
      drawBox(size, wireframe);
      drawCylinder(size, wireframe);
    }
    glPopMatrix();
    // Waits until the drawing has really been carried out, so its first-use cost is paid before
    // this returns. The clear then wipes the trial shapes.
    glFinish();
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }

  GLUquadric* sphereQuadric(dBodyID body)
  {
    // Uses find because operator[] would add a null entry for a body never drawn as a sphere. The
    // table keeps ownership of the quadric returned.
    auto found = sphereQuadrics.quadrics.find(body);
    return found == sphereQuadrics.quadrics.end() ? nullptr : found->second;
  }
}
