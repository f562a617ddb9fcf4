#ifndef TOLM_WORLD_DRAWING_H
#define TOLM_WORLD_DRAWING_H

// Immediate-mode OpenGL drawing of the floor and of the model registry's bodies, lengths in
// metres. Called by the 3D view on the GUI thread with its context current, the modelview
// matrix selected and the simulation lock held (body poses are read here).

#include <ode/ode.h>

struct GLUquadric;

namespace tolm
{
  struct ModelEntry;

  // A 20 x 20 checkerboard of 1 m squares in the plane z = 0, from -10 to +10 m, facing up.
  void drawFloor();
  // Front-face diffuse material only: the ambient part keeps what the floor left.
  void setMaterialColor(const float rgba[4]);
  // Multiplies the current matrix by the body's position and rotation.
  void applyBodyTransform(dBodyID body);
  // Edge lengths x, y, z, centred on the origin; wireframe draws each face as a line loop.
  void drawBox(const float size[3], bool wireframe);
  // Radius size[0], length size[1] along z, centred on the origin.
  void drawCylinder(const float size[3], bool wireframe);
  // Radius size[0]; always filled, through the body's own GLU quadric.
  void drawSphere(dBodyID body, const float size[3], bool wireframe);
  // One registry entry by shape, colour and pose; an unknown shape draws nothing.
  void drawModelEntry(const ModelEntry& entry, bool wireframe);

  // Draws each kind of primitive the view uses once, in front of the eye, then clears the
  // frame. A software GL driver builds its code for a kind at its first draw, which under a
  // sanitizer takes some 100 ms: done here, with no lock held, rather than inside the first
  // frame, which holds the simulation lock and with it the simulated devices' replies. Takes
  // no lock and reads nothing shared.
  void warmUpDrawing();

  // The quadric that spheres of this body are drawn with, null before its first sphere.
  GLUquadric* sphereQuadric(dBodyID body);
}

#endif
