// jet_judge: the cross-check of check, compaction and repair on many
// randomly damaged copies of database files (jet/repair/judgement_testing.h).
//
//   jet_judge [--cases N] [--seed S] [--jobs J] [--password PW] [--keep DIR]
//             [--strict-repair] [--list] FILE...
//
// Case i damages FILE number i % (number of files) with the edits drawn
// from seed S + i, so that any case can be made again from its line. Each
// disagreement is printed as "FILE: EDITS: what". With --keep, every case
// that compacted is written to DIR as case-<i>-source.mdb and
// case-<i>-result.mdb, for a comparison by the independent readers.
// With --strict-repair, a repair that fails although the verifier said
// "repair fixes this" of every error it found is a disagreement too.
// With --list, every case is printed with its outcome.
// Exit status 0 when the three agree on every case, 1 otherwise.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jet/base/allocator.h"
#include "jet/read/database.h"
#include "jet/repair/judgement_testing.h"
#include "jet/tools/tool_main.h"

namespace {

const char kUsage[] =
    "usage: jet_judge [--cases N] [--seed S] [--jobs J] [--password PW] [--keep DIR] [--strict-repair] [--list] "
    "FILE...\n"
    "Damages copies of FILEs at random and says where check, compaction and repair disagree.\n";

jet::Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return jet::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const jet::Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> rc = jet::AnswerHelpOrVersion(argc, argv, "jet_judge", kUsage)) return *rc;
  jet::KeepLargeBuffersApart();
  uint64_t cases = 100, seed = 1;
  unsigned jobs = 4;
  std::optional<std::string> password;
  std::string keep;
  bool strict_repair = false, list = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "jet_judge: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--cases")
      cases = std::stoull(value());
    else if (a == "--seed")
      seed = std::stoull(value());
    else if (a == "--jobs")
      jobs = static_cast<unsigned>(std::stoul(value()));
    else if (a == "--password")
      password = value();
    else if (a == "--keep")
      keep = value();
    else if (a == "--strict-repair")
      strict_repair = true;
    else if (a == "--list")
      list = true;
    else if (a.rfind("--", 0) == 0) {
      std::fputs(kUsage, stderr);
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "jet_judge: no file\n");
    return 2;
  }
  struct Source {
    std::string path;
    jet::Bytes bytes;
    uint32_t page_size = 0;
  };
  std::vector<Source> sources;
  for (const std::string& f : files) {
    Source s{f, ReadFile(f)};
    try {
      jet::OpenOptions o;
      o.password = password;
      s.page_size = jet::Database::Open(jet::Env::Default(), f, o)->format().page_size;
    } catch (const jet::Error& e) {
      std::fprintf(stderr, "jet_judge: %s: %s (left out)\n", f.c_str(), e.what());
      continue;
    }
    sources.push_back(std::move(s));
  }
  if (sources.empty()) return 2;
  std::atomic<uint64_t> next{0}, disagreeing{0}, clean{0}, compacted{0}, repaired{0};
  std::mutex out;
  auto work = [&] {
    for (uint64_t i; (i = next.fetch_add(1)) < cases;) {
      const Source& s = sources[i % sources.size()];
      std::vector<jet::testing::Edit> edits = jet::testing::RandomEdits(s.bytes, s.page_size, seed + i);
      jet::Bytes damaged = jet::testing::ApplyEdits(s.bytes, edits, s.page_size);
      jet::testing::Judgement j;
      try {
        j = jet::testing::Judge(damaged, password, strict_repair);
      } catch (const std::exception& e) {
        j.disagreements.push_back(std::string("an unexpected exception: ") + e.what());
      }
      if (j.errors == 0 && !j.unreadable) ++clean;
      if (j.compacted) ++compacted;
      if (j.repaired) ++repaired;
      if (j.compacted && !keep.empty()) {
        WriteFile(keep + "/case-" + std::to_string(i) + "-source.mdb", damaged);
        WriteFile(keep + "/case-" + std::to_string(i) + "-result.mdb", j.compacted_bytes);
      }
      std::lock_guard<std::mutex> l(out);
      if (list)
        std::printf("%s: case %llu: %s: %s\n", s.path.c_str(), static_cast<unsigned long long>(i),
                    jet::testing::EditsText(edits).c_str(),
                    j.unreadable ? "unreadable"
                    : j.errors   ? (j.repaired ? "damaged, repaired" : "damaged, not repaired")
                                 : "clean, compacted");
      if (j.disagreements.empty()) continue;
      ++disagreeing;
      for (const std::string& d : j.disagreements)
        std::printf("%s: case %llu: %s: %s\n", s.path.c_str(), static_cast<unsigned long long>(i),
                    jet::testing::EditsText(edits).c_str(), d.c_str());
      std::fflush(stdout);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned k = 0; k < std::max(1u, jobs); ++k) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
  std::fprintf(stderr, "jet_judge: %llu cases: %llu clean, %llu compacted, %llu repaired, %llu disagreeing\n",
               static_cast<unsigned long long>(cases), static_cast<unsigned long long>(clean.load()),
               static_cast<unsigned long long>(compacted.load()), static_cast<unsigned long long>(repaired.load()),
               static_cast<unsigned long long>(disagreeing.load()));
  return disagreeing ? 1 : 0;
}
