#include "geometry/Coordinate.h"
#include "geometry/Saturate.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

namespace tolm
{
  namespace
  {
    struct ChildRecord
    {
      Coordinate* frame;
      Position<long32> offset;
    };

    // Nearest whole millimetre, ties to even (the default rounding mode); saturates out of range.
    long32 roundToLong32(double value)
    {
      if (std::isnan(value)) {
        return 0;
      }
      const double rounded = std::nearbyint(value);
      if (rounded >= static_cast<double>(std::numeric_limits<long32>::max())) {
        return std::numeric_limits<long32>::max();
      }
      if (rounded <= static_cast<double>(std::numeric_limits<long32>::min())) {
        return std::numeric_limits<long32>::min();
      }
      return static_cast<long32>(rounded);
    }

    // The tree's own rotation: rounds where rotate() of MathUtils truncates. Heading unchanged.
    Position<long32> turnRounded(const Position<long32>& p, double radians)
    {
      const double c = std::cos(radians);
      const double s = std::sin(radians);
      const double x = static_cast<double>(p.x);
      const double y = static_cast<double>(p.y);
      return Position<long32>(roundToLong32(x * c - y * s), roundToLong32(x * s + y * c),
                              p.angle);
    }

    // Guards every frame's parent and child map. The window's close deletes the simulated
    // devices on the GUI thread while a program thread that has outlived the close's wait may
    // still destroy or move frames of its own, and both change the root's children. Held only
    // around the tree's own data: never while beforeConvert runs, and no other lock of the
    // program is taken under it.
    std::mutex treeMutex;
  }

  struct Coordinate::pImpl
  {
    Coordinate* parent;
    std::map<const Coordinate*, ChildRecord> children;

    explicit pImpl(Coordinate* parent_) : parent(parent_) {}

    // With treeMutex held.
    Position<long32> offset(const Coordinate* child) const
    {
      auto found = children.find(child);
      if (found == children.end()) {
        std::fprintf(stderr, "Coordinte::offset(): no child.\n");
        return Position<long32>(0, 0, rad(0.0));
      }
      return found->second.offset;
    }
  };

  Coordinate::Coordinate() : pimpl(new pImpl(nullptr))
  {
    // Asking for the root first makes it outlive every process-wide object holding a frame.
    Coordinate* top = root();
    std::lock_guard<std::mutex> guard(treeMutex);
    pimpl->parent = top;
    top->pimpl->children[this] = ChildRecord{this, Position<long32>(0, 0, deg(0))};
  }

  Coordinate::Coordinate(Coordinate* parent) : pimpl(new pImpl(parent))
  {
  }

  Coordinate::~Coordinate()
  {
    std::lock_guard<std::mutex> guard(treeMutex);
    if (pimpl->parent) {
      pimpl->parent->pimpl->children.erase(this);
    }
    // Children left behind lose their parent rather than keep a dangling pointer to us.
    for (auto& entry : pimpl->children) {
      entry.second.frame->pimpl->parent = nullptr;
    }
  }

  Coordinate* Coordinate::root()
  {
    static Coordinate top(nullptr);
    return &top;
  }

  Coordinate* Coordinate::parent() const
  {
    std::lock_guard<std::mutex> guard(treeMutex);
    return pimpl->parent;
  }

  Position<long32> Coordinate::offset(const Coordinate* child) const
  {
    std::lock_guard<std::mutex> guard(treeMutex);
    return pimpl->offset(child);
  }

  void Coordinate::setParent(Coordinate* parent, const Position<long32>& offset)
  {
    std::lock_guard<std::mutex> guard(treeMutex);
    // A frame under itself would make every conversion from it walk for ever; refuse it.
    for (const Coordinate* up = parent; up; up = up->pimpl->parent) {
      if (up == this) {
        std::fprintf(stderr, "Coordinate::setParent(): a frame cannot be its own ancestor.\n");
        return;
      }
    }
    if (pimpl->parent) {
      pimpl->parent->pimpl->children.erase(this);
    }
    if (parent) {
      parent->pimpl->children[this] = ChildRecord{this, offset};
    }
    pimpl->parent = parent;
  }

  std::set<Coordinate*> Coordinate::children() const
  {
    std::lock_guard<std::mutex> guard(treeMutex);
    std::set<Coordinate*> result;
    for (const auto& entry : pimpl->children) {
      result.insert(entry.second.frame);
    }
    return result;
  }

  Position<long32> Coordinate::convertFrom(const Coordinate* source,
                                           const Position<long32>& pose) const
  {
    beforeConvert();
    if (source) {
      source->beforeConvert();
    }
    std::lock_guard<std::mutex> guard(treeMutex);

    // Up to the top of the source's tree (the root, unless a frame lost its parent).
    Position<long32> p = pose;
    for (const Coordinate* s = source; s && s->pimpl->parent; s = s->pimpl->parent) {
      const Position<long32> o = s->pimpl->parent->pimpl->offset(s);
      p = turnRounded(p, o.angle.toRad());
      p.x = clampToLong32(static_cast<long long>(p.x) + o.x);
      p.y = clampToLong32(static_cast<long long>(p.y) + o.y);
      p.angle += o.angle;
    }

    // Down from the top to this frame, the top's child first.
    std::vector<const Coordinate*> path;
    for (const Coordinate* t = this; t->pimpl->parent; t = t->pimpl->parent) {
      path.push_back(t);
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      const Position<long32> o = (*it)->pimpl->parent->pimpl->offset(*it);
      p.x = clampToLong32(static_cast<long long>(p.x) - o.x);
      p.y = clampToLong32(static_cast<long long>(p.y) - o.y);
      p.angle -= o.angle;
      p = turnRounded(p, -o.angle.toRad());
    }
    return p;
  }

  void Coordinate::beforeConvert() const
  {
  }
}
