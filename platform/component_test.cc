/*
 * Tests the component model with TWidget as the sample class: ownership and names, creation
 * through class references, the registry, access to properties by name, and the palette. The tests
 * share the registry, the palette and the counter TWidget::live, so each one that uses them resets
 * or cleans up what it relies on. Most set-by-name tests pair an accepted value with a read
 * through the widget's own getters, while refused values are gathered in one table.
 */
#include "platform/component.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/palette.h"
#include "platform/test_widget.h"
#include "platform/testing/published_properties.h"
#include "platform/typinfo.h"

namespace platform {
namespace {

using testing::Shade;
using testing::TWidget;

TEST(ComponentTest, OwnerDestroysOwnedComponentsAndChildLeavesOwner) {
  // The counter is static, so it may still hold a value from another test.
  TWidget::live = 0;
  {
    // The inner block destroys root before the last count is checked.
    TComponent root(nullptr);
    auto* a = new TWidget(&root);
    auto* b = new TWidget(a);
    new TWidget(&root);
    // Only direct children count: b belongs to a, so root has two components although three
    // widgets are alive.
    EXPECT_EQ(root.ComponentCount(), 2);
    EXPECT_EQ(a->Owner(), &root);
    EXPECT_EQ(b->Owner(), a);
    EXPECT_EQ(TWidget::live, 3);
    delete a;  // takes b with it and leaves root's list
    EXPECT_EQ(TWidget::live, 1);
    EXPECT_EQ(root.ComponentCount(), 1);
  }
  // The widget still owned by root went with it.
  EXPECT_EQ(TWidget::live, 0);
}

TEST(ComponentTest, NamesAreIdentifiersUniqueAmongSiblings) {
  TComponent root(nullptr);
  auto* a = new TWidget(&root);
  auto* b = new TWidget(&root);
  a->SetName("Widget1");
  // Differs from Widget1 only in case, which is not enough to be unique among siblings.
  EXPECT_THROW(b->SetName("widget1"), EComponentError);
  // An identifier may not begin with a digit, nor contain a blank as in the next case.
  EXPECT_THROW(b->SetName("1abc"), EComponentError);
  EXPECT_THROW(b->SetName("a b"), EComponentError);
  b->SetName("Widget2");
  EXPECT_EQ(root.FindComponent("WIDGET2"), b);
  EXPECT_EQ(root.FindComponent("none"), nullptr);
  // An empty name is accepted and gives up the old one, so b can take it.
  a->SetName("");
  b->SetName("Widget1");  // free again
  EXPECT_EQ(b->Name(), "Widget1");
  b->SetTag(-5);
  EXPECT_EQ(b->Tag(), -5);
}

TEST(ComponentTest, ClassReferenceCreatesInstancesOfItsClass) {
  TComponent root(nullptr);
  TComponentClass cls = TWidget::StaticClass();
  TComponent* c = cls->Create(&root);
  EXPECT_EQ(c->ClassType(), cls);
  // ClassType alone could be right for a wrongly built object; the cast checks the real C++ type.
  EXPECT_NE(dynamic_cast<TWidget*>(c), nullptr);
  EXPECT_EQ(c->Owner(), &root);
  EXPECT_TRUE(c->InheritsFrom(TComponent::StaticClass()));
  // Inheritance runs one way: the base class does not inherit from the widget's class.
  EXPECT_FALSE(TComponent::StaticClass()->InheritsFrom(cls));
  EXPECT_EQ(cls->ClassParent(), TComponent::StaticClass());
}

TEST(ComponentTest, ClassRegistryFindsByNameAndRefusesAnotherRecordUnderTheSameName) {
  EXPECT_EQ(FindClass("TComponent"), TComponent::StaticClass());
  // Holds only if the tests that ran earlier took TWidget out of the registry again.
  EXPECT_EQ(FindClass("TWidget"), nullptr);
  RegisterClass(TWidget::StaticClass());
  // Registering the same record twice is accepted without effect, so one UnRegisterClass below is
  // enough to remove it.
  RegisterClass(TWidget::StaticClass());
  EXPECT_EQ(FindClass("twidget"), TWidget::StaticClass());
  // A separate record under the same name. It lives on the stack, which is fine because the
  // refused registration does not keep its address.
  TClass impostor("TWidget", TComponent::StaticClass(), &ConstructComponent<TComponent>, {});
  EXPECT_THROW(RegisterClass(&impostor), EComponentError);
  UnRegisterClass(TWidget::StaticClass());
  EXPECT_EQ(FindClass("TWidget"), nullptr);
}

TEST(TypInfoTest, PublishedPropertiesBaseFirstWithTheirAttributes) {
  TWidget w(nullptr);
  // Base class properties come first. Version and Scratch keep the two flags apart: both have
  // false in the last one, but only Scratch can be set.
  testing::ExpectPublishedProperties(w, {
                                            {"Name", TTypeKind::kString, true, true},
                                            {"Tag", TTypeKind::kInteger, true, true},
                                            {"Shade", TTypeKind::kEnumeration, true, true},
                                            {"Caption", TTypeKind::kString, true, true},
                                            {"Count", TTypeKind::kInteger, true, true},
                                            {"Version", TTypeKind::kString, false, false},
                                            {"Scratch", TTypeKind::kString, true, false},
                                        });
  // Property names are found without regard to case; the identifiers of the enumeration below are
  // not.
  const TTypeInfo& shade = *GetPropInfo(w, "shade")->type;
  EXPECT_EQ(shade.Name(), "TShade");
  EXPECT_EQ(shade.Identifiers(), (std::vector<std::string>{"shLight", "shMedium", "shDark"}));
  EXPECT_EQ(shade.EnumValue("shDark"), 2);
  EXPECT_EQ(shade.EnumValue("shdark"), std::nullopt);
  // The valid ordinals are 0 to 2, so 3 gives an empty name rather than an exception.
  EXPECT_EQ(shade.EnumName(3), "");
  EXPECT_EQ(GetPropInfo(w, "Colour"), nullptr);
}

TEST(TypInfoTest, GetAndSetByName) {
  TWidget w(nullptr);
  SetEnumProp(w, "Shade", "shMedium");
  EXPECT_EQ(w.shade(), Shade::kMedium);
  // shMedium is the second identifier, so its ordinal is 1.
  EXPECT_EQ(GetOrdProp(w, "Shade"), 1);
  SetOrdProp(w, "Shade", 2);
  EXPECT_EQ(GetEnumProp(w, "Shade"), "shDark");
  SetStrProp(w, "Caption", "hello");
  EXPECT_EQ(w.caption(), "hello");
  // Tag and Name come from TComponent, so this also covers properties of the base class.
  SetOrdProp(w, "Tag", 42);
  EXPECT_EQ(w.Tag(), 42);
  SetStrProp(w, "Name", "W");
  EXPECT_EQ(w.Name(), "W");
  EXPECT_EQ(GetStrProp(w, "Version"), "widget 1.0");
  // The text is converted according to the property's type, here to a signed integer.
  SetPropText(w, *GetPropInfo(w, "Count"), "-12");
  EXPECT_EQ(w.count(), -12);
  // As text an enumeration is its identifier, not its number; Shade was set to ordinal 2 above.
  EXPECT_EQ(GetPropText(w, *GetPropInfo(w, "Shade")), "shDark");
}

TEST(TypInfoTest, RefusedSetsChangeNothing) {
  TWidget w(nullptr);
  struct Case {
    const char* what;
    std::function<void()> set;
  };
  // The lambdas refer to the same widget, so a set that slipped through would show in the values
  // checked at the end. The ordinals 3 and -1 lie just outside Shade's range. The last value, 2 to
  // the power 40, has only zeros in its low 32 bits, so mere narrowing would store 0 and look like
  // no change; there the exception is the real check.
  const Case cases[] = {
      {"read-only string", [&] { SetStrProp(w, "Version", "x"); }},
      {"read-only as text", [&] { SetPropText(w, *GetPropInfo(w, "Version"), "x"); }},
      {"unknown property", [&] { SetStrProp(w, "Colour", "x"); }},
      {"unknown identifier", [&] { SetEnumProp(w, "Shade", "shBlack"); }},
      {"identifier with other case", [&] { SetEnumProp(w, "Shade", "SHDARK"); }},
      {"ordinal out of range", [&] { SetOrdProp(w, "Shade", 3); }},
      {"negative ordinal", [&] { SetOrdProp(w, "Shade", -1); }},
      {"string into ordinal", [&] { SetStrProp(w, "Count", "1"); }},
      {"ordinal into string", [&] { SetOrdProp(w, "Caption", 1); }},
      {"integer text not a number", [&] { SetPropText(w, *GetPropInfo(w, "Count"), "12x"); }},
      {"integer over 32 bits", [&] { SetOrdProp(w, "Count", int64_t{1} << 40); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(c.set(), EPropertyError);
  }
  // These are the values the widget starts with.
  EXPECT_EQ(w.version(), "widget 1.0");
  EXPECT_EQ(w.shade(), Shade::kLight);
  EXPECT_EQ(w.count(), 0);
  EXPECT_EQ(w.caption(), "");
}

TEST(PaletteTest, PagesKeepOrderAndRegisterClasses) {
  ClearPalette();
  RegisterComponents("Data Access", {TWidget::StaticClass()});
  RegisterComponents("Samples", {TComponent::StaticClass()});
  // Repeats the first call: the page must neither appear twice nor list the class twice, and it
  // keeps its place before Samples.
  RegisterComponents("Data Access", {TWidget::StaticClass()});
  std::vector<TPalettePage> pages = PalettePages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].name, "Data Access");
  EXPECT_EQ(pages[0].classes, std::vector<TComponentClass>{TWidget::StaticClass()});
  EXPECT_EQ(pages[1].name, "Samples");
  EXPECT_EQ(FindClass("TWidget"), TWidget::StaticClass());
  ClearPalette();
  EXPECT_TRUE(PalettePages().empty());
  // Only TWidget is taken out. TComponent was registered from the start and has to stay, as forms
  // use it for their root.
  UnRegisterClass(TWidget::StaticClass());
}

}  // namespace
}  // namespace platform
