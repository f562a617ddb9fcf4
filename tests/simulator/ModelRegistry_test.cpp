/*
 * Registers entries that live on the test's stack and checks the two things the registry answers
 * for: which entries are listed and which bodies are collidable. It holds pointers, so the add
 * calls write sizes straight into the caller's entry, and the entry has to outlive its listing.
 * The record outlasts any single handle, and several tests leave entries in it while others expect
 * it empty, so each test needs a process of its own.
 */
#include <gtest/gtest.h>

#include "simulator/ModelRegistry.h"

using tolm::ModelEntry;
using tolm::ModelRegistry;

namespace
{
  // Bodies are only compared here, never used, so any distinct non-null address will do.
  dBodyID fakeBody(int n)
  {
    // Static, so the same n gives the same address in every call; n has to stay within 0 to 7.
    static char storage[8];
    return reinterpret_cast<dBodyID>(&storage[n]);
  }

  // Sizes start at -1, a value no test passes to an add call, so a slot that was not written can
  // be recognised.
  ModelEntry entry(int shape, dBodyID body, bool collidable)
  {
    ModelEntry e;
    e.shape = shape;
    e.body = body;
    e.size[0] = e.size[1] = e.size[2] = -1.0f;
    e.color[0] = e.color[1] = e.color[2] = e.color[3] = 0.5f;
    e.collidable = collidable;
    return e;
  }
}

TEST(ModelRegistry, AddOperationsWriteOnlyTheirSizes)
{
  ModelRegistry registry;
  ModelEntry box = entry(tolm::BoxShape, fakeBody(0), false);
  ModelEntry cylinder = entry(tolm::CylinderShape, fakeBody(1), false);
  ModelEntry sphere = entry(tolm::SphereShape, fakeBody(2), false);

  const float sides[3] = {0.1f, 0.2f, 0.3f};
  registry.addBox(&box, sides);
  registry.addCylinder(&cylinder, 0.4f, 0.5f);
  registry.addSphere(&sphere, 0.6f);

  EXPECT_FLOAT_EQ(box.size[0], 0.1f);
  EXPECT_FLOAT_EQ(box.size[1], 0.2f);
  EXPECT_FLOAT_EQ(box.size[2], 0.3f);
  EXPECT_FLOAT_EQ(cylinder.size[0], 0.4f);
  EXPECT_FLOAT_EQ(cylinder.size[1], 0.5f);
  // A cylinder fills two slots and a sphere one; the rest keep their -1.
  EXPECT_FLOAT_EQ(cylinder.size[2], -1.0f);
  EXPECT_FLOAT_EQ(sphere.size[0], 0.6f);
  EXPECT_FLOAT_EQ(sphere.size[1], -1.0f);
  EXPECT_FLOAT_EQ(sphere.size[2], -1.0f);
  // The shape is the caller's: nothing checks it against the operation used.
  EXPECT_EQ(cylinder.shape, tolm::CylinderShape);
  EXPECT_FLOAT_EQ(cylinder.color[3], 0.5f);

  EXPECT_EQ(registry.entries().size(), 3u);
  EXPECT_FALSE(registry.isEmpty());
  EXPECT_FALSE(registry.isCollidable(fakeBody(0)));
}

TEST(ModelRegistry, SameEntryTwiceIsHeldOnceWithItsNewSize)
{
  ModelRegistry registry;
  ModelEntry sphere = entry(tolm::SphereShape, fakeBody(0), true);
  // An entry is identified by its address, so the second call updates the size in place and adds
  // no second listing.
  registry.addSphere(&sphere, 0.1f);
  registry.addSphere(&sphere, 0.2f);
  EXPECT_EQ(registry.entries().size(), 1u);
  EXPECT_FLOAT_EQ(sphere.size[0], 0.2f);
  EXPECT_TRUE(registry.isCollidable(fakeBody(0)));
}

TEST(ModelRegistry, HandlesShareOneRecord)
{
  ModelEntry sphere = entry(tolm::SphereShape, fakeBody(0), true);
  {
    // The inner scope destroys the first handle before the second is made, which shows that the
    // record does not depend on a living handle.
    ModelRegistry first;
    first.addSphere(&sphere, 0.1f);
  }
  ModelRegistry second;
  EXPECT_EQ(second.entries().count(&sphere), 1u);
  EXPECT_TRUE(second.isCollidable(fakeBody(0)));
}

TEST(ModelRegistry, RemovingAnEntryClearsItsBodyForEveryEntryThatSharesIt)
{
  ModelRegistry registry;
  ModelEntry chassis = entry(tolm::BoxShape, fakeBody(0), true);
  ModelEntry cover = entry(tolm::CylinderShape, fakeBody(0), false);
  ModelEntry other = entry(tolm::BoxShape, fakeBody(1), true);
  const float sides[3] = {1, 1, 1};
  registry.addBox(&chassis, sides);
  registry.addCylinder(&cover, 1, 1);
  registry.addBox(&other, sides);

  // The removed entry's own flag does not matter.
  registry.remove(&cover);
  // Collidability is kept per body, not per entry: removing the non-collidable cover also takes it
  // from the chassis, which stays listed.
  EXPECT_FALSE(registry.isCollidable(fakeBody(0)));
  EXPECT_TRUE(registry.isCollidable(fakeBody(1)));
  EXPECT_EQ(registry.entries(), (std::set<ModelEntry*>{&chassis, &other}));

  // Removing what is not there changes nothing.
  registry.remove(&cover);
  EXPECT_EQ(registry.entries().size(), 2u);
}

TEST(ModelRegistry, ClearEmptiesTheListButKeepsCollidableBodies)
{
  ModelRegistry registry;
  EXPECT_TRUE(registry.isEmpty());
  ModelEntry box = entry(tolm::BoxShape, fakeBody(0), true);
  const float sides[3] = {1, 1, 1};
  registry.addBox(&box, sides);

  registry.clear();
  EXPECT_TRUE(registry.isEmpty());
  EXPECT_TRUE(registry.entries().empty());
  // Unlike remove, clear leaves the body marked, so a body can be collidable with no entry listed
  // for it.
  EXPECT_TRUE(registry.isCollidable(fakeBody(0)));
  // The entry itself is the caller's and stays intact.
  EXPECT_FLOAT_EQ(box.size[0], 1.0f);
}

TEST(ModelRegistry, EntriesIsASnapshotInAddressOrder)
{
  ModelRegistry registry;
  // Array elements have rising addresses, so the expected order is known; adding index 2 before 0
  // shows that insertion order does not count.
  ModelEntry list[3] = {entry(tolm::BoxShape, fakeBody(0), false),
                        entry(tolm::BoxShape, fakeBody(1), false),
                        entry(tolm::BoxShape, fakeBody(2), false)};
  const float sides[3] = {1, 1, 1};
  registry.addBox(&list[2], sides);
  registry.addBox(&list[0], sides);

  const std::set<ModelEntry*> snapshot = registry.entries();
  registry.addBox(&list[1], sides);
  registry.remove(&list[0]);

  // Has to hold before begin and rbegin are dereferenced, which an empty set does not allow.
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(*snapshot.begin(), &list[0]);
  EXPECT_EQ(*snapshot.rbegin(), &list[2]);
  EXPECT_EQ(registry.entries(), (std::set<ModelEntry*>{&list[1], &list[2]}));
}
