/*
 * Checks the text form in both directions, and its refusals, with a test widget class registered
 * around each test. The first test compares written text exactly, reads it back and writes it
 * again. The second reads a hand-written layout, and the third runs a table of bad forms, checking
 * line, message and leftover widgets.
 */
#include "platform/form_stream.h"

#include <gtest/gtest.h>

#include "platform/test_widget.h"

namespace platform {
namespace {

using testing::Shade;
using testing::TWidget;

class FormStreamTest : public ::testing::Test {
 protected:
  // Reading looks classes up by name, so "object W: TWidget" needs this registration. TearDown
  // removes it so that it does not outlast the test.
  void SetUp() override { RegisterClass(TWidget::StaticClass()); }
  void TearDown() override { UnRegisterClass(TWidget::StaticClass()); }
};

TEST_F(FormStreamTest, WritesStoredPropertiesOnlyAndReadsThemBack) {
  TComponent form(nullptr);
  form.SetName("Form1");
  form.SetTag(7);
  auto* w = new TWidget(&form);
  w->SetName("Widget1");
  // Mixes named escapes, a \x escape and UTF-8 letters, which must come through unescaped.
  SetStrProp(*w, "Caption", "say \"hi\"\\ \t\x01 été");
  // Set to a non-empty value so that its absence from the text, and the empty value after reading,
  // prove that it was not carried over.
  SetStrProp(*w, "Scratch", "not stored");
  auto* inner = new TWidget(w);  // no name, default values
  (void)inner;

  const std::string text = WriteComponentToString(form);
  // Comparing the whole text also fixes property order and indentation.
  EXPECT_EQ(text,
            "object Form1: TComponent\n"
            "  Tag = 7\n"
            "  object Widget1: TWidget\n"
            "    Shade = shLight\n"
            "    Caption = \"say \\\"hi\\\"\\\\ \\t\\x01 été\"\n"
            "    Count = 0\n"
            "    object TWidget\n"
            "      Shade = shLight\n"
            "      Caption = \"\"\n"
            "      Count = 0\n"
            "    end\n"
            "  end\n"
            "end\n");

  std::unique_ptr<TComponent> back = ReadComponentFromString(text);
  ASSERT_EQ(back->ClassType(), TComponent::StaticClass());
  EXPECT_EQ(back->Name(), "Form1");
  EXPECT_EQ(back->Tag(), 7);
  // ASSERT rather than EXPECT, because the next lines use the first component and would fail badly
  // without it.
  ASSERT_EQ(back->ComponentCount(), 1);
  auto* w2 = dynamic_cast<TWidget*>(back->Components(0));
  ASSERT_NE(w2, nullptr);
  EXPECT_EQ(w2->Name(), "Widget1");
  EXPECT_EQ(w2->caption(), w->caption());
  EXPECT_EQ(GetStrProp(*w2, "Scratch"), "");
  EXPECT_TRUE(w2->loaded);
  ASSERT_EQ(w2->ComponentCount(), 1);
  // Writing the result again also covers what is not checked one by one, such as the values of the
  // nested nameless widget.
  EXPECT_EQ(WriteComponentToString(*back), text);
}

TEST_F(FormStreamTest, EnumerationsAreStoredByIdentifier) {
  TWidget w(nullptr);
  w.SetName("W");
  SetEnumProp(w, "Shade", "shDark");
  SetOrdProp(w, "Count", -3);
  std::string text = WriteComponentToString(w);
  EXPECT_NE(text.find("  Shade = shDark\n"), std::string::npos);
  // Not the text written above: this input adds a comment, blank lines, and indentation by three
  // spaces and by a tab.
  std::unique_ptr<TComponent> back =
      ReadComponentFromString("# a comment\n\nobject W: TWidget\n   Shade = shMedium\n\tCount = -3\nend\n\n");
  EXPECT_EQ(static_cast<TWidget&>(*back).shade(), Shade::kMedium);
  EXPECT_EQ(static_cast<TWidget&>(*back).count(), -3);
}

TEST_F(FormStreamTest, RefusedFormsNameTheLine) {
  struct Case {
    const char* what;
    const char* text;
    int line;
    // A part of the message that shows the refusal came for the expected reason.
    const char* mentions;
  };
  // Lines count from 1 and include blank ones, so the read-only case expects 3. Errors found at
  // the end of input expect one more than the last line: "missing end" has three lines and expects
  // 4.
  const Case cases[] = {
      {"unknown class", "object F: TComponent\n  object X: TNothing\n  end\nend\n", 2, "TNothing"},
      {"unknown property", "object W: TWidget\n  Colour = 1\nend\n", 2, "Colour"},
      {"read-only property", "object W: TWidget\n\n  Version = \"2\"\nend\n", 3, "read-only"},
      {"property not stored", "object W: TWidget\n  Scratch = \"x\"\nend\n", 2, "not stored"},
      {"unknown identifier", "object W: TWidget\n  Shade = shBlack\nend\n", 2, "shBlack"},
      {"identifier by ordinal", "object W: TWidget\n  Shade = 1\nend\n", 2, "TShade"},
      {"string for integer", "object W: TWidget\n  Count = \"1\"\nend\n", 2, "Count"},
      {"integer out of range", "object W: TWidget\n  Tag = 99999999999\nend\n", 2, "Tag"},
      {"unquoted string", "object W: TWidget\n  Caption = hello\nend\n", 2, "quoted"},
      {"unterminated string", "object W: TWidget\n  Caption = \"hello\nend\n", 2, "unterminated"},
      {"bad escape", "object W: TWidget\n  Caption = \"a\\qb\"\nend\n", 2, "escape"},
      {"duplicate name", "object F: TComponent\n  object A: TWidget\n  end\n  object a: TWidget\n  end\nend\n", 4,
       "already exists"},
      {"missing end", "object F: TComponent\n  object A: TWidget\n  end\n", 4, "end"},
      {"stray end", "end\n", 1, "end"},
      {"text after the form", "object W: TWidget\nend\nobject V: TWidget\nend\n", 3, "after the end"},
      {"no equals sign", "object W: TWidget\n  Count 3\nend\n", 2, "property"},
      {"empty form", "# nothing\n", 2, "no object"},
      {"invalid name", "object 1W: TWidget\nend\n", 1, "1W"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each case, so that widgets left by one do not fail the next.
    TWidget::live = 0;
    try {
      ReadComponentFromString(c.text);
      // Records a failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const EReadError& e) {
      EXPECT_EQ(e.Line(), c.line) << e.what();
      // rfind from position 0 matches at the start alone, so this tests for a prefix.
      EXPECT_EQ(std::string(e.what()).rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
    // Checked after the exception has unwound the reader, when the partly built tree must be gone.
    EXPECT_EQ(TWidget::live, 0) << "components left behind";
  }
}

}  // namespace
}  // namespace platform
