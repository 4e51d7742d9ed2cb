// The repair report as the mdbcare command prints it: JSON that stays one
// line whatever the names hold.
#include "cli/repair_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace mdbcare::cli {
namespace {

// Names with the characters that end a line for some readers: U+2028 and
// U+2029 (JavaScript, many editors) and U+0085 (NEL).
TEST(RepairReportJson, LineSeparatorsInNamesAreEscapedAndTheReportIsOneLine) {
  const std::string table = "Orders\u2028Lines";
  jet::RepairReport r;
  r.path = "dir/shop\u0085.mdb";
  r.repaired = true;
  r.damaged_copy = "dir/shop\u0085.damaged.mdb";
  r.leftovers = {"dir/shop\u0085.repairing.mdb"};
  jet::Finding damage;
  damage.severity = jet::Severity::kError;
  damage.kind = jet::FindingKind::kRowStructure;
  damage.table = table;
  damage.page = 9;
  damage.row = 3;
  damage.message = "row 3 on page 9 of table '" + table + "' overlaps another row";
  damage.repairable = true;
  damage.repair_loses = "row 3 of table '" + table + "'";
  r.damage = {damage};
  r.errors = 1;
  r.lost = {damage};
  r.recovery_tables = {{table, table + "_Recovered", {"row 4 on page 9 repeats the key \u2029"}}};

  const std::string json = RepairReportJson(r);
  ASSERT_FALSE(json.empty());
  EXPECT_EQ(json.back(), '\n');
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 1) << json;
  for (const char* raw : {"\u2028", "\u2029", "\u0085"}) EXPECT_EQ(json.find(raw), std::string::npos) << json;
  for (const char* escaped : {
           R"("path":"dir/shop\u0085.mdb")",
           R"("damaged_copy":"dir/shop\u0085.damaged.mdb")",
           R"("leftovers":["dir/shop\u0085.repairing.mdb"])",
           // The findings as `check --json` writes them.
           R"({"severity":"error","kind":"row-structure","table":"Orders\u2028Lines","page":9,"row":3,)"
           R"("message":"row 3 on page 9 of table 'Orders\u2028Lines' overlaps another row","repairable":true,)"
           R"("repair_loses":"row 3 of table 'Orders\u2028Lines'"})",
           R"("lost":[{"severity":"error","kind":"row-structure","table":"Orders\u2028Lines")",
           R"({"table":"Orders\u2028Lines","name":"Orders\u2028Lines_Recovered",)"
           R"("rows":["row 4 on page 9 repeats the key \u2029"]})",
       })
    EXPECT_NE(json.find(escaped), std::string::npos) << escaped << "\nin\n" << json;
  // For people the names stay as they are.
  EXPECT_NE(FormatRepairReport(r).find("in table '" + table + "_Recovered'"), std::string::npos);
}

// For people: the counts in the words of `mdbcare check`, what was lost
// and moved, the kept original, and the files of an earlier repair.
TEST(FormatRepairReport, CountsLossesTheKeptOriginalAndLeftovers) {
  jet::RepairReport r;
  r.path = "dir/shop.mdb";
  r.leftovers = {"dir/shop.repairing.mdb"};
  const std::string untouched = FormatRepairReport(r);
  EXPECT_EQ(untouched.rfind("dir/shop.mdb: nothing to repair; the file was not changed.\n", 0), 0u) << untouched;
  EXPECT_NE(untouched.find("interrupted repair is in the way (not touched): dir/shop.repairing.mdb\n"),
            std::string::npos)
      << untouched;

  r.repaired = true;
  r.damaged_copy = "dir/shop.damaged.mdb";
  r.tables = 4;
  r.rows = 120;
  r.warnings = 3;
  std::string text = FormatRepairReport(r);
  for (const char* line :
       {"dir/shop.mdb: repaired (4 tables, 120 rows kept).\n", "Damage found: 0 error(s), 3 warning(s).\n",
        "Nothing was lost.\n", "The original was kept as dir/shop.damaged.mdb.\n",
        "interrupted repair is in the way (not touched): dir/shop.repairing.mdb\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;

  jet::Finding lost;
  lost.message = "row 3 on page 9 of table 'Orders' is lost: its bytes overlap another row";
  r.lost = {lost};
  r.errors = 1;
  text = FormatRepairReport(r);
  EXPECT_NE(text.find("Damage found: 1 error(s), 3 warning(s).\nLost:\n  " + lost.message + "\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("Nothing was lost"), std::string::npos) << text;
}

}  // namespace
}  // namespace mdbcare::cli
