/*
 * Checks that a Variant tells its kinds apart, refuses reads of the wrong kind, and shares
 * ownership of an automation object. Counted supplies the evidence for the last: it raises an
 * outside counter when built and lowers it when destroyed.
 */
#include "platform/variant.h"

#include <gtest/gtest.h>

#include "platform/ole.h"

namespace platform {
namespace {

class Counted : public IDispatch {
 public:
  explicit Counted(int* live) : live_(live) { ++*live_; }
  ~Counted() override { --*live_; }
  void Invoke(const std::string&, DispatchKind, std::vector<Variant>&, Variant*) override {}

 private:
  // Points at the test's own counter, which must outlive the object.
  int* live_;
};

TEST(VariantTest, UnassignedAndNullAreDistinct) {
  Variant u;
  Variant n = Variant::Null();
  EXPECT_TRUE(u.IsUnassigned());
  EXPECT_FALSE(u.IsNull());
  EXPECT_TRUE(n.IsNull());
  EXPECT_FALSE(n.IsUnassigned());
  EXPECT_EQ(Variant::Unassigned().Type(), VarType::kUnassigned);
}

TEST(VariantTest, HoldsEachKindAndRefusesOthers) {
  std::u16string s = u"abc";
  // The u16string is spelled out because a bare u"" literal is a pointer, and overload resolution
  // would prefer its built-in conversion to bool.
  Variant b(true), i(int32_t{-7}), str(std::u16string(u"x\u00E9")), ref = Variant::StringRef(&s);
  EXPECT_TRUE(b.AsBoolean());
  EXPECT_EQ(i.AsInteger(), -7);
  EXPECT_EQ(str.ToUtf8(), "x\xC3\xA9");
  EXPECT_EQ(ref.AsString(), u"abc");
  *ref.StringPtr() = u"changed";
  EXPECT_EQ(s, u"changed");
  EXPECT_EQ(Variant::FromUtf8("\xE2\x82\xAC").AsString(), u"\u20AC");
  EXPECT_THROW(b.AsInteger(), EVariantError);
  EXPECT_THROW(i.AsBoolean(), EVariantError);
  EXPECT_THROW(str.StringPtr(), EVariantError);
  EXPECT_THROW(Variant::Null().AsString(), EVariantError);
  EXPECT_THROW(Variant().AsDispatch(), EVariantError);
}

TEST(VariantTest, HoldingAnObjectKeepsItAliveUntilUnassigned) {
  int live = 0;
  Variant v(MakeDispatch<Counted>(&live));
  EXPECT_EQ(live, 1);
  EXPECT_EQ(v.AsDispatch()->RefCount(), 1);
  Variant copy = v;
  EXPECT_EQ(v.AsDispatch()->RefCount(), 2);
  // Drops one of the two references; the copy still holds the object, so live stays 1 until the
  // copy is cleared too.
  v = Variant::Unassigned();
  EXPECT_EQ(live, 1);
  copy = Variant::Unassigned();
  EXPECT_EQ(live, 0);
}

}  // namespace
}  // namespace platform
