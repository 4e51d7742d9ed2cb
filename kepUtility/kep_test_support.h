// Shared set-up of the component tests: a scratch directory that is the
// current directory, a scripted "DAO.DBEngine" whose CompactDataBase writes
// a compacted copy like a real engine, scripted dialogs and a recording
// cursor.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "kepUtility/kepUtility.h"
#include "platform/ole.h"
#include "platform/testing/recording_cursor.h"
#include "platform/testing/scripted_dialogs.h"
#include "platform/testing/scripted_engine.h"

namespace kepUtility::testing {

namespace fs = std::filesystem;
using platform::testing::ScriptedEngine;

inline void WriteFile(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_dir_ = fs::current_path();
    dir_ = fs::temp_directory_path() /
           ("kep_" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    platform::ClearLastOleError();
    // Like an engine: read the source, write the compacted copy.
    engine_.emplace();
    engine_->On("CompactDataBase", [](const std::vector<std::string>& args) {
      std::string content = ReadFile(args.at(0));
      WriteFile(args.at(1), "compacted:" + content);
    });
  }
  void TearDown() override {
    fs::current_path(old_dir_);
    fs::remove_all(dir_);
  }
  std::string P(const std::string& name) const { return (dir_ / name).string(); }

  fs::path old_dir_, dir_;
  std::optional<ScriptedEngine> engine_;
  platform::testing::ScriptedDialogs dialogs_;
  platform::testing::RecordingCursor cursor_;
};

}  // namespace kepUtility::testing
