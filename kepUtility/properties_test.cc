/*
 * Checks how TkepUtility looks to a designer: its construction values, its published properties,
 * access to them by name, the form text written and read back, and the palette page that Register
 * fills. None of these tests calls Execute, so they need no engine, dialog or database file. The
 * class registry and the palette are shared by the whole process, so a test that adds the class
 * also takes it out again; the form tests leave this to their fixture.
 */
#include <gtest/gtest.h>

#include "kepUtility/kepUtility.h"
#include "platform/form_stream.h"
#include "platform/palette.h"
#include "platform/testing/published_properties.h"
#include "platform/typinfo.h"

namespace kepUtility {
namespace {

using platform::TTypeKind;

TEST(PropertiesTest, ConstructionValues) {
  platform::TComponent owner(nullptr);
  // Created with new and not deleted here, because owner deletes it in its destructor.
  auto* k = new TkepUtility(&owner);
  EXPECT_EQ(k->Owner(), &owner);
  EXPECT_EQ(k->Options(), fkepCompact);
  EXPECT_EQ(static_cast<int>(k->Options()), 0);
  EXPECT_EQ(k->MDBFileName(), "");
  EXPECT_EQ(k->About(), "kepUtility Component From Tarnwick Software");
  EXPECT_EQ(sizeof(TkepUtility_Options), 1u);
  // Created by class reference, as the designer and the form reader do.
  platform::TComponent* c = TkepUtility::StaticClass()->Create(&owner);
  // The cast to a reference throws std::bad_cast if the factory built another class, so a wrong
  // factory fails here.
  EXPECT_EQ(dynamic_cast<TkepUtility&>(*c).About(), kAboutText);
}

TEST(PropertiesTest, FivePublishedPropertiesInOrder) {
  TkepUtility k(nullptr);
  // Inherited properties come first, then the class's own in declaration order, which is why
  // Options is found at index 2 below.
  platform::testing::ExpectPublishedProperties(k, {
                                                      {"Name", TTypeKind::kString, true, true},
                                                      {"Tag", TTypeKind::kInteger, true, true},
                                                      {"Options", TTypeKind::kEnumeration, true, true},
                                                      {"MDBFileName", TTypeKind::kString, true, true},
                                                      {"About", TTypeKind::kString, false, false},
                                                  });
  std::vector<const platform::TPropInfo*> props = platform::GetPropList(k);
  // Tag has a default of 0 and is left out of the form text at that value; Options has none, so it
  // is written even at ordinal 0, as the first form test expects.
  EXPECT_FALSE(props[2]->default_ord.has_value());  // no default value clause
  EXPECT_EQ(props[2]->type->Name(), "TkepUtility_Options");
  EXPECT_EQ(props[2]->type->Identifiers(),
            (std::vector<std::string>{"fkepCompact", "fkepRepair", "fkepRepairCompact", "fkepCreateDataBase"}));
}

TEST(PropertiesTest, AboutCannotBeSetThroughTypeInformation) {
  TkepUtility k(nullptr);
  // Both routes, the typed setter and the setter from text, must refuse the write.
  EXPECT_THROW(platform::SetStrProp(k, "About", "x"), platform::EPropertyError);
  EXPECT_THROW(platform::SetPropText(k, *platform::GetPropInfo(k, "About"), "x"), platform::EPropertyError);
  EXPECT_EQ(platform::GetStrProp(k, "About"), kAboutText);
}

TEST(PropertiesTest, AnyOptionCanBeSetWithoutEffect) {
  for (const char* id : {"fkepCompact", "fkepRepair", "fkepRepairCompact", "fkepCreateDataBase"}) {
    TkepUtility k(nullptr);
    platform::SetEnumProp(k, "Options", id);
    EXPECT_EQ(platform::GetEnumProp(k, "Options"), id);
    // Setting an option only stores it; even fkepCreateDataBase leaves the file name empty.
    EXPECT_EQ(k.MDBFileName(), "");
  }
  TkepUtility k(nullptr);
  platform::SetStrProp(k, "MDBFileName", "/none/such.mdb");  // not checked before Execute
  EXPECT_EQ(k.MDBFileName(), "/none/such.mdb");
}

class FormTest : public ::testing::Test {
 protected:
  // The form reader looks classes up by name in the registry. TComponent is there from the start,
  // so only TkepUtility has to be added.
  void SetUp() override { platform::RegisterClass(TkepUtility::StaticClass()); }
  void TearDown() override { platform::UnRegisterClass(TkepUtility::StaticClass()); }
};

TEST_F(FormTest, StoresOptionsByIdentifierEvenAtCompactAndNeverAbout) {
  platform::TComponent form(nullptr);
  form.SetName("Form1");
  auto* k = new TkepUtility(&form);
  k->SetName("kepUtility1");
  // Name shows up in the object line rather than as a property, and Tag is left out at its
  // default.
  EXPECT_EQ(platform::WriteComponentToString(form),
            "object Form1: TComponent\n"
            "  object kepUtility1: TkepUtility\n"
            "    Options = fkepCompact\n"
            "    MDBFileName = \"\"\n"
            "  end\n"
            "end\n");
  const TkepUtility_Options all[] = {fkepCompact, fkepRepair, fkepRepairCompact, fkepCreateDataBase};
  for (TkepUtility_Options o : all) {
    k->SetOptions(o);
    k->SetMDBFileName("/data/shop.mdb");
    std::string text = platform::WriteComponentToString(form);
    // The line break is part of the search because fkepRepair is a prefix of fkepRepairCompact and
    // would otherwise match it.
    EXPECT_NE(text.find("Options = " + TkepUtility_OptionsType().EnumName(o) + "\n"), std::string::npos);
    EXPECT_EQ(text.find("About"), std::string::npos);
    std::unique_ptr<platform::TComponent> back = platform::ReadComponentFromString(text);
    auto& k2 = dynamic_cast<TkepUtility&>(*back->FindComponent("kepUtility1"));
    EXPECT_EQ(k2.Options(), o);
    EXPECT_EQ(k2.MDBFileName(), "/data/shop.mdb");
    EXPECT_EQ(k2.About(), kAboutText);
  }
}

TEST_F(FormTest, AFormThatSetsAboutOrAnUnknownOptionIsRefused) {
  struct Case {
    const char* text;
    int line;
  };
  // Lines count from 1 and name the offending property. The last case shows that option
  // identifiers are case-sensitive, although class and property names are not.
  const Case cases[] = {
      {"object Form1: TComponent\n  object k: TkepUtility\n    About = \"other\"\n  end\nend\n", 3},
      {"object k: TkepUtility\n  Options = fkepDefragment\nend\n", 2},
      {"object k: TkepUtility\n  Options = FKEPCOMPACT\nend\n", 2},
  };
  for (const Case& c : cases) {
    try {
      platform::ReadComponentFromString(c.text);
      // Reached only when the text was accepted. ADD_FAILURE records that and lets the remaining
      // cases run.
      ADD_FAILURE() << c.text;
    } catch (const platform::EReadError& e) {
      EXPECT_EQ(e.Line(), c.line) << e.what();
    }
  }
}

TEST(RegisterTest, PutsExactlyTkepUtilityOnDataAccess) {
  // Starts from an empty palette so that the page count does not depend on earlier tests.
  platform::ClearPalette();
  Register();
  std::vector<platform::TPalettePage> pages = platform::PalettePages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].name, "Data Access");
  EXPECT_EQ(pages[0].classes, std::vector<platform::TComponentClass>{TkepUtility::StaticClass()});
  EXPECT_EQ(platform::FindClass("TkepUtility"), TkepUtility::StaticClass());
  platform::ClearPalette();
  platform::UnRegisterClass(TkepUtility::StaticClass());
}

}  // namespace
}  // namespace kepUtility
