// The inspector and forms on the real TkepUtility, reached only through the
// installed module and the platform's type information.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "designer/form_document.h"
#include "designer/host.h"
#include "designer/property_sheet.h"
#include "designer/testdata/test_modules.h"
#include "platform/palette.h"

namespace mdbcare::designer {
namespace {

namespace fs = std::filesystem;
using namespace mdbcare::designer::testing;

constexpr char kAbout[] = "kepUtility Component From Tarnwick Software";

// The component class is found by name in the registry after the module is installed, so the tests
// need no header of the component itself. Components and forms made by a test are locals and are
// destroyed before TearDown closes the module that holds their code.
class WithModule : public ::testing::Test {
 protected:
  void SetUp() override {
    MDBCARE_NEED_BUILD_DIR();
    dir_ = FreshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    host_ = std::make_unique<DesignerHost>(dir_ / "settings");
    host_->Install(RealModule());
    cls_ = platform::FindClass("TkepUtility");
    ASSERT_NE(cls_, nullptr);
  }
  void TearDown() override {
    // The host goes first, which unloads the module before the directory with its settings is
    // removed.
    host_.reset();
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }
  // Returns a reference into the rows passed in. With a temporary vector it is good only until the
  // end of the calling expression. A missing row throws, which fails the test.
  const PropertyRow& Row(const std::vector<PropertyRow>& rows, const std::string& name) {
    for (const PropertyRow& r : rows) {
      if (r.name == name) return r;
    }
    throw std::runtime_error("no row " + name);
  }
  // An empty result means that the value was accepted, so a test for a refusal has to compare with
  // text or with not being empty.
  std::string ErrorOf(platform::TComponent& c, const std::string& prop, const std::string& value) {
    try {
      SetProperty(c, prop, value);
    } catch (const InspectorError& e) {
      return e.what();
    }
    return "";
  }

  fs::path dir_;
  std::unique_ptr<DesignerHost> host_;
  platform::TComponentClass cls_ = nullptr;
};

TEST_F(WithModule, InspectorShowsTheFivePublishedPropertiesOfANewInstance) {
  // Created without an owner, so the test has to delete it.
  std::unique_ptr<platform::TComponent> c(cls_->Create(nullptr));
  const std::vector<PropertyRow> rows = InspectProperties(*c);
  std::vector<std::string> names;
  for (const PropertyRow& r : rows) names.push_back(r.name);
  // Compares order as well as content, because the inspector lists the properties in this
  // sequence.
  EXPECT_EQ(names, (std::vector<std::string>{"Name", "Tag", "Options", "MDBFileName", "About"}));
  const PropertyRow& options = Row(rows, "Options");
  EXPECT_EQ(options.type, "TkepUtility_Options");
  EXPECT_EQ(options.value, "fkepCompact");
  EXPECT_FALSE(options.read_only);
  EXPECT_EQ(options.identifiers,
            (std::vector<std::string>{"fkepCompact", "fkepRepair", "fkepRepairCompact", "fkepCreateDataBase"}));
  EXPECT_EQ(Row(rows, "MDBFileName").value, "");
  const PropertyRow& about = Row(rows, "About");
  EXPECT_EQ(about.value, kAbout);
  EXPECT_TRUE(about.read_only);
  // A property that is not stored is left out of a saved form; the form test further down checks
  // that for About.
  EXPECT_FALSE(about.stored);
  const std::string table = FormatProperties(rows);
  EXPECT_NE(table.find("About"), std::string::npos);
  EXPECT_NE(table.find("read-only"), std::string::npos);
}

TEST_F(WithModule, InspectorSetsWritablePropertiesAndRefusesTheRest) {
  std::unique_ptr<platform::TComponent> c(cls_->Create(nullptr));
  // The loop ends on fkepCompact, the value that the last check of this test expects to survive
  // the refused attempts.
  for (const char* id : {"fkepRepair", "fkepRepairCompact", "fkepCreateDataBase", "fkepCompact"}) {
    SetProperty(*c, "Options", id);
    EXPECT_EQ(Row(InspectProperties(*c), "Options").value, id);
  }
  // The lookup finds the property despite the lower case, and the row still shows the published
  // spelling.
  SetProperty(*c, "mdbfilename", "/data/shop.mdb");  // names are not case-sensitive
  EXPECT_EQ(Row(InspectProperties(*c), "MDBFileName").value, "/data/shop.mdb");

  EXPECT_EQ(ErrorOf(*c, "About", "Someone Else"), "TkepUtility.About is read-only and cannot be set");
  EXPECT_EQ(Row(InspectProperties(*c), "About").value, kAbout);
  // Identifiers are case-sensitive, unlike property names.
  EXPECT_EQ(ErrorOf(*c, "Options", "fkepcompact"),
            "'fkepcompact' is not a value of TkepUtility_Options for TkepUtility.Options; valid "
            "values: fkepCompact, fkepRepair, fkepRepairCompact, fkepCreateDataBase");
  EXPECT_EQ(ErrorOf(*c, "Options", "2"), ErrorOf(*c, "Options", "2"));  // ordinals are not identifiers
  EXPECT_NE(ErrorOf(*c, "Options", "2"), "");
  // The refusal lists the published names in the same order as the rows.
  EXPECT_EQ(ErrorOf(*c, "Colour", "red"),
            "TkepUtility has no published property 'Colour' (it has Name, Tag, Options, "
            "MDBFileName, About)");
  // Tag takes a number, so this text is refused by the conversion and not by a check made before
  // it.
  EXPECT_NE(ErrorOf(*c, "Tag", "many"), "");
  EXPECT_EQ(Row(InspectProperties(*c), "Options").value, "fkepCompact");
}

TEST_F(WithModule, DroppedComponentsGetUniqueNamesAndOptionsIsSavedByIdentifier) {
  FormDocument form = FormDocument::Create();
  EXPECT_EQ(form.Drop("TkepUtility").Name(), "kepUtility1");
  // The class is found whatever the case of the name, and the component is named after the
  // registered spelling, not the one typed.
  EXPECT_EQ(form.Drop("tkeputility").Name(), "kepUtility2");
  EXPECT_THROW(form.Drop("TNoSuchThing"), FormError);
  const std::string text = form.Text();
  // Options directly follows the object line, so the name appears in that line alone, and the
  // default value of Options is written out.
  EXPECT_NE(text.find("object kepUtility1: TkepUtility\n    Options = fkepCompact\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("About"), std::string::npos) << text;
}

TEST_F(WithModule, ASavedFormLoadsBackIntoEqualComponents) {
  // The form goes through a file in the inner block, and the one that saved it is gone before the
  // file is loaded.
  const std::string file = (dir_ / "Form1.txt").string();
  {
    FormDocument form = FormDocument::Create();
    form.Drop("TkepUtility");
    platform::TComponent& second = form.Drop("TkepUtility");
    SetProperty(second, "Options", "fkepRepairCompact");
    // The quotation marks inside the path check that the writer and the reader agree on how to
    // escape them.
    SetProperty(second, "MDBFileName", "/data/shop \"new\".mdb");
    SetProperty(second, "Tag", "7");
    form.Save(file);
  }
  // An equal form is built in memory to compare with. The first component keeps its defaults, so
  // both untouched and changed values are covered.
  FormDocument first = FormDocument::Create();
  first.Drop("TkepUtility");
  platform::TComponent& want = first.Drop("TkepUtility");
  SetProperty(want, "Options", "fkepRepairCompact");
  SetProperty(want, "MDBFileName", "/data/shop \"new\".mdb");
  SetProperty(want, "Tag", "7");

  FormDocument loaded = FormDocument::Load(file);
  ASSERT_EQ(loaded.root().ComponentCount(), 2);
  for (int i = 0; i < 2; ++i) {
    const platform::TComponent* c = loaded.root().Components(i);
    // The loader must find the class of the installed module itself, not just one of the same
    // name.
    EXPECT_EQ(c->ClassType(), cls_);
    const auto got = InspectProperties(*c);
    const auto exp = InspectProperties(*first.root().Components(i));
    ASSERT_EQ(got.size(), exp.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].name, exp[k].name);
      EXPECT_EQ(got[k].value, exp[k].value) << got[k].name;
    }
  }
  // Compares the saved form of both as well, which takes in the root object and the order of its
  // components.
  EXPECT_EQ(loaded.Text(), first.Text());
}

TEST_F(WithModule, AFormFileCannotSetAboutOrAnUnknownIdentifier) {
  // Only the line number is looked for in the message, since the rest depends on the kind of
  // refusal.
  struct Case {
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {"About = \"Someone Else\"", "line 4"},
      {"Options = fkepBogus", "line 4"},
      {"Colour = 3", "line 4"},
  };
  for (const Case& c : cases) {
    const fs::path file = dir_ / "bad.txt";
    std::ofstream(file) << "object Form1: TComponent\n  object kepUtility1: TkepUtility\n"
                        << "    Options = fkepRepair\n    " << c.line << "\n  end\nend\n";
    try {
      FormDocument::Load(file.string());
      ADD_FAILURE() << c.line << " was accepted";
    } catch (const FormError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

// Needs no module, because names are made from the text of the class name alone. The form itself
// is called Widget1, so "TWidget" loses its T and gets the next number, 2.
TEST(UniqueComponentName, SkipsNamesInUseAndTheFormsOwn) {
  FormDocument form = FormDocument::Create("Widget1");
  EXPECT_EQ(UniqueComponentName(form.root(), "TWidget"), "Widget2");
  // Without a leading T the name is used whole, and numbering starts at 1.
  EXPECT_EQ(UniqueComponentName(form.root(), "gadget"), "gadget1");
  EXPECT_EQ(UniqueComponentName(form.root(), "X"), "X1");
}

}  // namespace
}  // namespace mdbcare::designer
