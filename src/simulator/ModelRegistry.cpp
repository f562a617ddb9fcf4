#include "simulator/ModelRegistry.h"

namespace tolm
{
  struct ModelRegistry::pImpl
  {
    std::set<ModelEntry*> entries;
    std::set<dBodyID> collidable;

    // The add operations differ only in the sizes they write.
    void insert(ModelEntry* entry)
    {
      entries.insert(entry);
      if (entry->collidable) {
        collidable.insert(entry->body);
      }
    }

    static pImpl* instance()
    {
      static pImpl record;
      return &record;
    }
  };

  ModelRegistry::ModelRegistry() : pimpl(pImpl::instance())
  {
  }

  ModelRegistry::~ModelRegistry()
  {
  }

  void ModelRegistry::addBox(ModelEntry* entry, const float size[3])
  {
    if (!entry) {
      return;
    }
    for (int i = 0; i < 3; ++i) {
      entry->size[i] = size[i];
    }
    pimpl->insert(entry);
  }

  void ModelRegistry::addCylinder(ModelEntry* entry, float radius, float length)
  {
    if (!entry) {
      return;
    }
    entry->size[0] = radius;
    entry->size[1] = length;
    pimpl->insert(entry);
  }

  void ModelRegistry::addSphere(ModelEntry* entry, float radius)
  {
    if (!entry) {
      return;
    }
    entry->size[0] = radius;
    pimpl->insert(entry);
  }

  void ModelRegistry::remove(ModelEntry* entry)
  {
    if (!entry) {
      return;
    }
    // Whatever the entry's flag: a body shared with another entry stops colliding too.
    pimpl->collidable.erase(entry->body);
    pimpl->entries.erase(entry);
  }

  bool ModelRegistry::isCollidable(dBodyID body) const
  {
    return pimpl->collidable.count(body) != 0;
  }

  bool ModelRegistry::isEmpty() const
  {
    return pimpl->entries.empty();
  }

  void ModelRegistry::clear()
  {
    // Only the drawable list: bodies stay collidable for when stepping resumes.
    pimpl->entries.clear();
  }

  std::set<ModelEntry*> ModelRegistry::entries() const
  {
    return pimpl->entries;
  }
}
