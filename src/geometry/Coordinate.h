#ifndef TOLM_COORDINATE_H
#define TOLM_COORDINATE_H

// A node of the process-wide frame tree. Each frame but the root has a parent and an offset
// (held in the parent). Conversions always pass through the root and round to the nearest
// millimetre (ties to even) at every level.

#include <memory>
#include <set>
#include "geometry/Position.h"

namespace tolm
{
  class Coordinate
  {
  public:
    Coordinate();
    explicit Coordinate(Coordinate* parent);
    virtual ~Coordinate();
    Coordinate(const Coordinate&) = delete;
    Coordinate& operator=(const Coordinate&) = delete;

    static Coordinate* root();

    Coordinate* parent() const;
    Position<long32> offset(const Coordinate* child) const;
    void setParent(Coordinate* parent, const Position<long32>& offset);
    std::set<Coordinate*> children() const;

    // The pose given in the source frame (null: the root), expressed in this frame.
    Position<long32> convertFrom(const Coordinate* source, const Position<long32>& pose) const;

    // Called on the target and the source before any offset is read; empty by default.
    virtual void beforeConvert() const;

  private:
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
