/*
 * Checks the job record, its phase rules, its path checks and its preparation, without files or
 * processes. Most tests start from fullJob, a job with every field filled, and change one thing at
 * a time, so that a failure points at one rule. Expected phases, codes and JSON are mostly written
 * out as literals, which makes a changed constant show up as a failure. The path tests run all
 * checks through checkJobPaths and tell by the message which of them refused. The preparation
 * tests feed a new job back into those same checks, so layout and checking cannot drift apart
 * unnoticed.
 */
#include "win7-client/update/job.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "security/core/protocol.hpp"
#include "win7-client/base/text.hpp"

namespace velkoran::update {
namespace {

// Has the 32 characters that kJobIDLength asks for, and letters as well as digits, which the
// letter case test needs.
constexpr std::string_view kID = "0123456789abcdef0123456789abcdef";
// As long as kID, so a mismatch is refused for its value and not for its length.
constexpr std::string_view kOtherID = "fedcba9876543210fedcba9876543210";

// A path whose text is `path`'s followed by `suffix`.
std::filesystem::path beside(const std::filesystem::path& path, std::string_view suffix) {
  // Appends to the text and not as a path component: "C:\App" with ".before-1" gives
  // "C:\App.before-1", a sibling and not a child.
  return base::toPath(base::fromPath(path) + std::string(suffix));
}

// A job as prepareUpdate would leave it, then taken through to the new window.
UpdateJob fullJob() {
  // No field keeps its default, so one that is forgotten in either conversion shows up in the
  // round trip. Give a new field a value here and a line in expectSameJob.
  UpdateJob j;
  j.ID = std::string(kID);
  j.Target = R"(C:\Users\Ann\AppData\Local\Programs\VelkoranWin7)";
  j.Candidate = std::string(R"(C:\Users\Ann\AppData\Local\Programs\VelkoranWin7-)") +
                std::string(kID) + R"(\candidate)";
  j.Backup = beside(j.Target, ".before-" + j.ID);
  j.Helper = std::string(R"(C:\Users\Ann\AppData\Local\MirvestaNetworkWin7\updates\)") +
             std::string(kID) + R"(\apply-helper.exe)";
  j.OldPID = 4242;
  j.OldStart = 18'446'744'073'709'551'615ull;  // beyond int64: must stay unsigned
  j.OldSHA = std::string(64, 'a');
  j.HelperPID = 5151;
  j.NewPID = 6161;
  j.DeviceID = "dev-1";
  j.Arch = "x64";
  j.OldBuild = 11;
  // The length is given because the literal begins with a zero byte; without it the string would
  // be empty. The other bytes are one that is not valid UTF-8 and characters that matter to JSON.
  j.Envelope.data = std::string("\x00\xff{}\"\\", 6);
  j.OldFiles = {{"VELKORAN-Win7.exe", {70000, std::string(64, 'b')}},
                {"release-signed.json", {900, std::string(64, 'c')}}};
  j.Phase = std::string(phase::kNewUIStarted);
  // Not a real failure code: the record stores the text without checking it against the known
  // codes.
  j.Error = "x";
  return j;
}

void expectSameJob(const UpdateJob& a, const UpdateJob& b) {
  EXPECT_EQ(a.ID, b.ID);
  EXPECT_EQ(a.Target, b.Target);
  EXPECT_EQ(a.Candidate, b.Candidate);
  EXPECT_EQ(a.Backup, b.Backup);
  EXPECT_EQ(a.Helper, b.Helper);
  EXPECT_EQ(a.OldPID, b.OldPID);
  EXPECT_EQ(a.OldStart, b.OldStart);
  EXPECT_EQ(a.OldSHA, b.OldSHA);
  EXPECT_EQ(a.HelperPID, b.HelperPID);
  EXPECT_EQ(a.NewPID, b.NewPID);
  EXPECT_EQ(a.DeviceID, b.DeviceID);
  EXPECT_EQ(a.Arch, b.Arch);
  EXPECT_EQ(a.OldBuild, b.OldBuild);
  EXPECT_EQ(a.Envelope, b.Envelope);
  // Equal sizes plus every name of `a` being found in `b` prove that both lists hold the same
  // names. A failed ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_EQ(a.OldFiles.size(), b.OldFiles.size());
  for (const auto& [name, file] : a.OldFiles) {
    // Stops before at(), which would throw for a missing name.
    ASSERT_TRUE(b.OldFiles.contains(name)) << name;
    EXPECT_EQ(file.Size, b.OldFiles.at(name).Size) << name;
    EXPECT_EQ(file.SHA, b.OldFiles.at(name).SHA) << name;
  }
  EXPECT_EQ(a.Phase, b.Phase);
  EXPECT_EQ(a.Error, b.Error);
}

// --- The record ------------------------------------------------------------

TEST(UpdateJobRecord, EveryFieldSurvivesWritingAndReading) {
  // Compares the job with its own copy after both conversions, so it covers stored(), held() and
  // the field list together.
  const UpdateJob job = fullJob();
  const auto text = writeJobText(job);
  ASSERT_TRUE(text) << text.error().text;
  const auto back = readJobText(*text);
  ASSERT_TRUE(back) << back.error().text;
  expectSameJob(job, *back);
}

TEST(UpdateJobRecord, WrittenInDeclaredOrderWithBase64EnvelopeAndNoEmptyError) {
  UpdateJob j;
  j.ID = "i";
  j.Target = R"(C:\T)";
  j.Candidate = "c";
  // The process ids of helper and new window are left at 0 here; the expected text shows that
  // zeros are written, while an empty error is not.
  j.Backup = "b";
  j.Helper = "h";
  j.OldPID = 7;
  j.OldStart = 133'000'000'000'000'000ull;
  j.OldSHA = "s";
  j.DeviceID = "d";
  j.Arch = "x64";
  j.OldBuild = 11;
  // The bytes 00 ff 7b 7d become "AP97" for the first three and "fQ==" for the last one.
  j.Envelope.data = std::string("\x00\xff{}", 4);
  // Given with "b.exe" first, but expected with "a.exe" first: the files are written in order of
  // their names and not of their insertion.
  j.OldFiles = {{"b.exe", {2, "y"}}, {"a.exe", {1, "x"}}};
  j.Phase = "prepared";
  const auto text = writeJobText(j);
  ASSERT_TRUE(text);
  // Compares the whole text, so a renamed key, a changed order or added white space fails.
  // Programs exchange this text, which makes each of those a change of format.
  EXPECT_EQ(*text,
            R"({"id":"i","target":"C:\\T","candidate":"c","backup":"b","helper":"h",)"
            R"("old_pid":7,"old_start":133000000000000000,"old_sha":"s","helper_pid":0,)"
            R"("new_pid":0,"device_id":"d","arch":"x64","old_build":11,"envelope":"AP97fQ==",)"
            R"("old_files":{"a.exe":{"size":1,"sha256":"x"},"b.exe":{"size":2,"sha256":"y"}},)"
            R"("phase":"prepared"})");

  j.Phase = "failed";
  j.Error = "swap_failed";
  const auto failed = writeJobText(j);
  ASSERT_TRUE(failed);
  // Once there is an error, it follows the phase as the last key.
  EXPECT_TRUE(failed->ends_with(R"("phase":"failed","error":"swap_failed"})")) << *failed;
}

// The envelope may be up to 2 MiB; the job must still read back.
TEST(UpdateJobRecord, LargestEnvelopeFits) {
  UpdateJob job = fullJob();
  // 2 MiB are 2,097,152 bytes and give 2,796,204 characters of base64, which leaves room for the
  // other fields below the reading limit of 4,194,304.
  job.Envelope.data.assign(release::kMaxEnvelopeBytes, '\x7f');
  const auto text = writeJobText(job);
  ASSERT_TRUE(text);
  const auto back = readJobText(*text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->Envelope, job.Envelope);
}

TEST(UpdateJobRecord, RefusesWhatItDoesNotDeclareOrCannotHold) {
  // The valid text that the cases below alter; it comes from fullJob, so the patterns they search
  // for must match the values set there.
  const std::string good = *writeJobText(fullJob());
  ASSERT_TRUE(good.ends_with("}"));
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    const auto at = t.find(from);
    // Reports a pattern that is no longer in the text, which would otherwise look like a reader
    // that accepts bad input.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  };
  const auto withTail = [&](std::string_view tail) {
    // Takes off the closing brace, adds the tail and closes again, so the text stays well-formed
    // JSON and the refusal comes from the rules about keys.
    return good.substr(0, good.size() - 1) + std::string(tail) + "}";
  };
  // The numbers sit just past their limits: 18446744073709551616 is 2^64, one more than old_start
  // can hold, and 9223372036854775808 is 2^63, one more than old_pid can hold.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"unknown key", withTail(R"(,"extra":1)")},
      {"unknown key in a file", replaced(R"("size":900,)", R"("size":900,"mode":1,)")},
      {"repeated key", withTail(R"(,"phase":"failed")")},
      {"negative start", replaced(R"("old_start":18446744073709551615)", R"("old_start":-1)")},
      {"start beyond 64 bits",
       replaced(R"("old_start":18446744073709551615)", R"("old_start":18446744073709551616)")},
      {"pid beyond 64 bits", replaced(R"("old_pid":4242)", R"("old_pid":9223372036854775808)")},
      {"pid as text", replaced(R"("old_pid":4242)", R"("old_pid":"4242")")},
      {"fractional build", replaced(R"("old_build":11)", R"("old_build":11.5)")},
      {"envelope not base64", replaced(R"("envelope":")", R"("envelope":"*)")},
      {"phase null", replaced(R"("phase":"new_ui_started")", R"("phase":null)")},
      {"files as a list", replaced(R"("old_files":{)", R"("old_files":[{)")},
      {"trailing data", good + "{}"},
  };
  for (const auto& c : cases) EXPECT_FALSE(readJobText(c.text)) << c.what;
}

TEST(UpdateJobRecord, DiagnosticCarriesPhaseCodeAndOldBuild) {
  UpdateJob job = fullJob();
  job.Phase = std::string(phase::kFailed);
  job.Error = std::string(failure::kMonitorNotReady);
  // The build shown is OldBuild, 11 in fullJob. The error of the job appears under the key "code".
  EXPECT_EQ(*json::canonical(diagnosticOf(job)),
            R"({"phase":"failed","code":"monitor_not_ready","build":11})");
  // The status report shows "code" even when the job has none.
  job.Phase = std::string(phase::kPrepared);
  // Unlike the job's "error", an empty "code" stays in the text.
  job.Error.clear();
  EXPECT_EQ(*json::canonical(diagnosticOf(job)), R"({"phase":"prepared","code":"","build":11})");
}

TEST(UpdateJobRecord, PreparationCodeNamesTheWindowsErrorWhenThereIsOne) {
  EXPECT_EQ(preparationCode(0), "operation_failed");
  EXPECT_EQ(preparationCode(5), "win32_5");
  // The largest 32-bit value must be printed as unsigned; taken as signed it would read
  // "win32_-1".
  EXPECT_EQ(preparationCode(4'294'967'295u), "win32_4294967295");
}

// --- Phases ----------------------------------------------------------------

constexpr std::string_view kAllPhases[] = {
    "",
    phase::kPrepared,
    phase::kPreparing,
    phase::kReadyToClose,
    phase::kSwapping,
    phase::kStartingNewUI,
    phase::kNewUIStarted,
    phase::kFailed,
    phase::kRolledBack,
    phase::kRequiresReview,
    phase::kVerified,
};
// Together with kAllPhases this spans the exhaustive loops below. A new writer or phase has to be
// added by hand, or those loops pass without having looked at it.
constexpr Writer kAllWriters[] = {Writer::kClient, Writer::kHelper, Writer::kMonitor};

TEST(UpdateJobPhases, WhoMayWriteWhatAfterWhat) {
  using enum Writer;
  // Refused moves stand beside allowed ones, such as the right step by the wrong writer, or a step
  // that skips a phase.
  const struct {
    Writer writer;
    std::string_view from, to;
    bool allowed;
  } cases[] = {
      {kClient, "", "prepared", true},
      {kHelper, "", "prepared", false},
      {kClient, "prepared", "preparing", false},
      {kHelper, "prepared", "preparing", true},
      // A second helper start finds "preparing" and must not take the job again.
      {kHelper, "preparing", "preparing", false},
      {kHelper, "prepared", "ready_to_close", false},
      {kHelper, "preparing", "ready_to_close", true},
      {kHelper, "preparing", "failed", true},
      {kHelper, "ready_to_close", "swapping", true},
      {kHelper, "ready_to_close", "failed", true},
      {kHelper, "swapping", "starting_new_ui", true},
      {kHelper, "swapping", "failed", true},
      {kHelper, "swapping", "rolled_back", false},
      {kHelper, "starting_new_ui", "new_ui_started", true},
      {kHelper, "starting_new_ui", "rolled_back", true},
      {kHelper, "starting_new_ui", "failed", false},
      {kHelper, "new_ui_started", "verified_after_updater_exit", false},
      {kMonitor, "swapping", "rolled_back", true},
      {kMonitor, "swapping", "requires_review", true},
      {kMonitor, "swapping", "failed", false},
      {kMonitor, "starting_new_ui", "requires_review", true},
      {kMonitor, "starting_new_ui", "rolled_back", false},
      {kMonitor, "new_ui_started", "verified_after_updater_exit", true},
      {kMonitor, "new_ui_started", "rolled_back", true},
      {kMonitor, "new_ui_started", "requires_review", true},
      {kMonitor, "new_ui_started", "failed", false},
      {kMonitor, "ready_to_close", "requires_review", false},
      {kMonitor, "preparing", "rolled_back", false},
      {kMonitor, "requires_review", "rolled_back", false},
  };
  // EXPECT lets every row run; the printed writer is its number in the enum: 0 client, 1 helper, 2
  // monitor.
  for (const auto& c : cases)
    EXPECT_EQ(mayWrite(c.writer, c.from, c.to), c.allowed)
        << static_cast<int>(c.writer) << " " << c.from << " -> " << c.to;
}

TEST(UpdateJobPhases, NothingLeavesAFinalPhaseAndEveryOtherPhaseCanEnd) {
  // Tries 11 phases, 3 writers and 11 targets, so a row added to kMoves that leaves a final phase
  // is found whoever the writer is.
  for (const auto from : kAllPhases) {
    bool leaves = false;
    for (const auto w : kAllWriters)
      for (const auto to : kAllPhases) leaves = leaves || mayWrite(w, from, to);
    // Works in both directions: a final phase must have no way out, and any other, including the
    // "" of a job that does not exist yet, must have at least one.
    EXPECT_EQ(leaves, !isFinal(from)) << from;
  }
  EXPECT_TRUE(isFinal("failed"));
  EXPECT_TRUE(isFinal("rolled_back"));
  EXPECT_TRUE(isFinal("requires_review"));
  EXPECT_TRUE(isFinal("verified_after_updater_exit"));
  EXPECT_FALSE(isFinal("new_ui_started"));
  // Phase names are compared exactly, so another letter case is not recognised.
  EXPECT_FALSE(isFinal("Failed"));
}

TEST(UpdateJobPhases, EachJobCodeBelongsToOneFinalPhase) {
  // Pairs each code with its phase as literals, independent of the constants that kCodes is built
  // from.
  const struct {
    std::string_view code, phase;
  } cases[] = {
      {"candidate_parent", "failed"},
      {"old_files_changed", "failed"},
      {"candidate_changed", "failed"},
      {"old_process_missing", "failed"},
      {"old_process_changed", "failed"},
      {"monitor_launch_failed", "failed"},
      {"monitor_not_ready", "failed"},
      {"old_ui_did_not_exit", "failed"},
      {"uncertain_ai_send", "failed"},
      {"swap_failed", "failed"},
      {"new_ui_launch_failed", "rolled_back"},
      {"interrupted_swap", "rolled_back"},
      {"interrupted_swap_not_reconciled", "requires_review"},
      {"another_ui_present", "requires_review"},
      {"launch_outcome_unknown", "requires_review"},
      {"new_ui_not_ready", "rolled_back"},
      {"new_ui_not_verified_no_forced_stop", "requires_review"},
      {"floor_commit_failed", "requires_review"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(phaseOfCode(c.code), c.phase) << c.code;
    // A job that carries a failure code has ended, so a code assigned to a phase that can still
    // move on would be a contradiction.
    EXPECT_TRUE(isFinal(c.phase)) << c.code;
  }
  // Only in the diagnostics record, never in a job.
  EXPECT_EQ(phaseOfCode("invalid_update_context"), std::nullopt);
  EXPECT_EQ(phaseOfCode("operation_failed"), std::nullopt);
  // The empty code is what a job without a failure holds, and it must not be taken for one.
  EXPECT_EQ(phaseOfCode(""), std::nullopt);
}

TEST(UpdateJobPhases, HelperTakesOnlyAPreparedJobOfItsOwnBuild) {
  UpdateJob job = fullJob();
  job.Phase = "prepared";
  EXPECT_TRUE(helperTakes(job, 11));
  // The phase still allows it here, so the build alone is what refuses.
  EXPECT_FALSE(helperTakes(job, 12));
  // Walks all the other phases with the matching build, so that only the phase can be the reason
  // for the refusal.
  for (const auto p : kAllPhases) {
    if (p == phase::kPrepared) continue;
    job.Phase = std::string(p);
    EXPECT_FALSE(helperTakes(job, 11)) << p;
  }
}

TEST(UpdateJobPhases, MonitorActsOnlyOnWhatTheHelperLeftMidway) {
  // "new_ui_started" appears with and without a process id because only there does the id decide.
  // The last row has an id in a final phase, which must still give nothing to do.
  const struct {
    std::string_view phase;
    std::int64_t newPID;
    MonitorStep step;
  } cases[] = {
      {"swapping", 0, MonitorStep::kSettleSwap},
      {"starting_new_ui", 0, MonitorStep::kLaunchUnknown},
      {"new_ui_started", 6161, MonitorStep::kVerify},
      {"new_ui_started", 0, MonitorStep::kNothing},
      {"ready_to_close", 0, MonitorStep::kNothing},
      {"failed", 0, MonitorStep::kNothing},
      {"rolled_back", 6161, MonitorStep::kNothing},
  };
  for (const auto& c : cases) {
    UpdateJob job = fullJob();
    job.Phase = std::string(c.phase);
    // Overwrites the id that fullJob brings along; otherwise the row with 0 would not be tested.
    job.NewPID = c.newPID;
    EXPECT_EQ(monitorStep(job), c.step) << c.phase << " " << c.newPID;
  }
}

// --- readJob's checks without a file system --------------------------------

constexpr std::string_view kProfile = R"(C:\Users\Ann\AppData\Local\MirvestaNetworkWin7)";
// This path and kProfile must agree with the ones in fullJob, or even the unchanged case is
// refused.
constexpr std::string_view kInstall = R"(C:\Users\Ann\AppData\Local\Programs\VelkoranWin7)";

// Holds the arguments of checkJobPaths as text. Left unchanged, they are accepted, so a refusal
// comes from what a case altered.
struct JobSetup {
  std::string profile{kProfile};
  std::string install{kInstall};
  std::string path =
      std::string(kProfile) + R"(\updates\)" + std::string(kID) + R"(\request.dpapi)";
  UpdateJob job = fullJob();
};

TEST(UpdateJobPaths, CandidatePathSitsBesideTheInstallation) {
  EXPECT_EQ(updateCandidatePath(kInstall, kID), fullJob().Candidate);
  // With the separator kept, the candidate would land inside the installation instead of beside
  // it.
  EXPECT_EQ(updateCandidatePath(std::string(kInstall) + "\\", kID), fullJob().Candidate);
}

TEST(UpdateJobPaths, EachCheckRefusesWithItsMessage) {
  const std::string updates = std::string(kProfile) + R"(\updates\)";
  const std::string location(job_message::kLocation);
  const std::string context(job_message::kContextChanged);
  const std::string binding(job_message::kDirectoryBinding);
  const std::string locations(job_message::kLocationsChanged);
  // Each case expects the message of one particular check. It must therefore satisfy the checks
  // that run earlier, or a different message comes back.
  const struct {
    const char* what;
    // std::function lets lambdas with and without captures share one table.
    std::function<void(JobSetup&)> change;
    std::string message;  // empty: accepted
  } cases[] = {
      {"as prepared", [](JobSetup&) {}, ""},
      {"path in other letter case",
       [](JobSetup& s) {
         // The folders above change letter case, but the id and the file name do not, because
         // those two are compared exactly.
         s.path = R"(c:\USERS\ann\appdata\LOCAL\mirvestanetworkwin7\UPDATES\)" + s.job.ID +
                  R"(\request.dpapi)";
       },
       ""},
      {"directories given with a trailing separator",
       [](JobSetup& s) {
         // Only the two directories passed in get a separator; the paths inside the job stay as
         // they are.
         s.profile += "\\";
         s.install += "\\";
       },
       ""},
      {"target in other letter case",
       [](JobSetup& s) {
         s.job.Target = R"(c:\users\ann\appdata\local\programs\velkoranwin7)";
         s.job.Backup = beside(s.job.Target, ".before-" + s.job.ID);
       },
       ""},
      {"outside updates",
       [&](JobSetup& s) { s.path = std::string(kProfile) + R"(\request.dpapi)"; }, location},
      {"in a folder that only starts like updates",
       [&](JobSetup& s) {
         // Matches up to "updates" and then differs at the separator, which is part of the
         // compared prefix.
         s.path = std::string(kProfile) + R"(\updates-old\)" + s.job.ID + R"(\request.dpapi)";
       },
       location},
      {"in another profile that starts like this one",
       [&](JobSetup& s) {
         // The same idea one level higher: the profile's name is followed by "X" where a separator
         // is expected.
         s.path = std::string(kProfile) + R"(X\updates\)" + s.job.ID + R"(\request.dpapi)";
       },
       location},
      {"climbs out of updates",
       [&](JobSetup& s) { s.path = updates + R"(..\)" + s.job.ID + R"(\request.dpapi)"; },
       location},
      {"other file name", [&](JobSetup& s) { s.path = updates + s.job.ID + R"(\job.dpapi)"; },
       location},
      {"file name in other letter case",
       [&](JobSetup& s) { s.path = updates + s.job.ID + R"(\Request.dpapi)"; }, location},
      {"forward slash before the name",
       [&](JobSetup& s) { s.path = updates + s.job.ID + "/request.dpapi"; }, location},
      {"relative path", [&](JobSetup& s) { s.path = "updates\\" + s.job.ID + "\\request.dpapi"; },
       location},
      {"empty profile",
       [&](JobSetup& s) {
         s.profile.clear();
         s.path = R"(\updates\)" + s.job.ID + R"(\request.dpapi)";
       },
       location},
      {"wrong place and wrong arch: the place is reported",
       [&](JobSetup& s) {
         s.path = std::string(kProfile) + R"(\request.dpapi)";
         // A second defect that a later check would report; the expected message shows that the
         // location is looked at first.
         s.job.Arch = "x86";
       },
       location},
      {"moved into another job directory",
       [&](JobSetup& s) { s.path = updates + std::string(kOtherID) + R"(\request.dpapi)"; },
       context},
      {"directly in updates", [&](JobSetup& s) { s.path = updates + "request.dpapi"; }, context},
      {"id one short",
       [&](JobSetup& s) {
         s.job.ID.pop_back();
         // The folder is shortened along with the id, so the names still agree and only the length
         // of 31 is wrong.
         s.path = updates + s.job.ID + R"(\request.dpapi)";
       },
       context},
      {"id one long",
       [&](JobSetup& s) {
         s.job.ID += "0";
         // Again folder and id agree, now with 33 characters.
         s.path = updates + s.job.ID + R"(\request.dpapi)";
       },
       context},
      {"id in other letter case than its folder",
       [&](JobSetup& s) {
         // The path was built before this change and keeps the lower-case folder, so the id no
         // longer equals its folder's name.
         for (auto& ch : s.job.ID) ch = static_cast<char>(std::toupper(ch));
       },
       context},
      {"target another folder",
       [](JobSetup& s) {
         // The backup follows the new target, so the two fit each other; the refusal comes from
         // comparing the target with the installation.
         s.job.Target = R"(C:\Users\Ann\AppData\Local\Programs\Other)";
         s.job.Backup = beside(s.job.Target, ".before-" + s.job.ID);
       },
       context},
      {"target below the installation",
       [](JobSetup& s) { s.job.Target = std::string(kInstall) + R"(\sub)"; }, context},
      {"arch x86", [](JobSetup& s) { s.job.Arch = "x86"; }, context},
      {"arch in capitals", [](JobSetup& s) { s.job.Arch = "X64"; }, context},
      {"backup of another job",
       [](JobSetup& s) { s.job.Backup = beside(s.job.Target, ".before-" + std::string(kOtherID)); },
       binding},
      {"backup of another kind",
       [](JobSetup& s) { s.job.Backup = beside(s.job.Target, ".failed-" + s.job.ID); }, binding},
      {"candidate of another job",
       [](JobSetup& s) { s.job.Candidate = updateCandidatePath(kInstall, kOtherID); }, binding},
      {"candidate as the installer names it",
       [](JobSetup& s) { s.job.Candidate = beside(s.job.Target, ".candidate-" + s.job.ID); },
       binding},
      {"candidate in the profile",
       [](JobSetup& s) {
         // Folder prefix, id and last name are right, and only the parent is wrong: the candidate
         // has to be beside the installation.
         s.job.Candidate = std::string(kProfile) + R"(\VelkoranWin7-)" + s.job.ID + R"(\candidate)";
       },
       binding},
      {"candidate folder in other letter case",
       [](JobSetup& s) {
         // The binding check ignores letter case and lets this pass; the exact comparison of the
         // folder's name in the last check refuses it.
         s.job.Candidate = std::string(R"(C:\Users\Ann\AppData\Local\Programs\VelkoranWin7-)") +
                           s.job.ID + R"(\Candidate)";
       },
       locations},
      {"helper in another job directory",
       [&](JobSetup& s) {
         // The binding check does not look at the helper, so helper cases get as far as the last
         // check.
         s.job.Helper = updates + std::string(kOtherID) + R"(\apply-helper.exe)";
       },
       locations},
      {"helper in the installation",
       [](JobSetup& s) { s.job.Helper = std::string(kInstall) + R"(\apply-helper.exe)"; },
       locations},
      {"helper below the job directory",
       [&](JobSetup& s) { s.job.Helper = updates + s.job.ID + R"(\sub\apply-helper.exe)"; },
       locations},
      {"helper with another name",
       [&](JobSetup& s) { s.job.Helper = updates + s.job.ID + R"(\VELKORAN-Win7.exe)"; },
       locations},
      {"helper name in other letter case",
       [&](JobSetup& s) { s.job.Helper = updates + s.job.ID + R"(\Apply-Helper.exe)"; }, locations},
  };
  for (const auto& c : cases) {
    // A fresh setup for every case keeps one change from leaking into the next.
    JobSetup s;
    c.change(s);
    const auto got = checkJobPaths(base::toPath(s.path), base::toPath(s.profile),
                                   base::toPath(s.install), s.job);
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().text;
    } else {
      // An accepted case has no error to read, so the test stops here before the message is
      // compared.
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().text, c.message) << c.what;
    }
  }
}

// --- Preparing a job --------------------------------------------------------

JobInputs inputsFor(std::string_view profile, std::string_view install) {
  // Start is the largest unsigned 64-bit value, so passing through a signed type on the way into
  // the job would be noticed.
  return {.id = std::string(kID),
          .profileDir = base::toPath(profile),
          .installDir = base::toPath(install),
          .pid = 4242,
          .start = 18'446'744'073'709'551'615ull,
          .programSHA = std::string(64, 'a'),
          .deviceID = "dev-1",
          .build = 11,
          .envelope = std::string("\x00\xff{}", 4),
          .installed = {{"VELKORAN-Win7.exe", {70000, std::string(64, 'b')}}}};
}

TEST(UpdateJobPreparation, PathsAreLaidOutFromTheTwoPlacesAndTheID) {
  const std::string id(kID);
  // The expected paths are spelled out instead of being built with jobLayout, which is itself
  // under test. At a drive's root the parent is only "E:", and the separator added after it makes
  // the candidate's path whole again.
  const struct {
    const char* what;
    std::string_view profile, install;
    std::string target, candidate, backup, directory;
  } cases[] = {
      {"as this PC has them", kProfile, kInstall, std::string(kInstall),
       R"(C:\Users\Ann\AppData\Local\Programs\VelkoranWin7-)" + id + R"(\candidate)",
       std::string(kInstall) + ".before-" + id, std::string(kProfile) + R"(\updates\)" + id},
      {"a user name outside ASCII", R"(C:\Users\Иван\AppData\Local\MirvestaNetworkWin7)",
       R"(C:\Users\Иван\AppData\Local\Programs\VelkoranWin7)",
       R"(C:\Users\Иван\AppData\Local\Programs\VelkoranWin7)",
       R"(C:\Users\Иван\AppData\Local\Programs\VelkoranWin7-)" + id + R"(\candidate)",
       R"(C:\Users\Иван\AppData\Local\Programs\VelkoranWin7.before-)" + id,
       R"(C:\Users\Иван\AppData\Local\MirvestaNetworkWin7\updates\)" + id},
      {"a profile given with a trailing separator", R"(D:\Profile\)", R"(D:\Apps\VelkoranWin7)",
       R"(D:\Apps\VelkoranWin7)", R"(D:\Apps\VelkoranWin7-)" + id + R"(\candidate)",
       R"(D:\Apps\VelkoranWin7.before-)" + id, R"(D:\Profile\updates\)" + id},
      {"an installation at a drive's root", kProfile, R"(E:\VelkoranWin7)", R"(E:\VelkoranWin7)",
       R"(E:\VelkoranWin7-)" + id + R"(\candidate)", R"(E:\VelkoranWin7.before-)" + id,
       std::string(kProfile) + R"(\updates\)" + id},
  };
  for (const auto& c : cases) {
    // Being const, it is copied into preparedJob and not moved from, so its directories can still
    // be used for the check at the end of the loop.
    const JobInputs in = inputsFor(c.profile, c.install);
    const JobLayout layout = jobLayout(in.profileDir, in.installDir, in.id);
    const UpdateJob job = preparedJob(in);
    EXPECT_EQ(base::fromPath(job.Target), c.target) << c.what;
    EXPECT_EQ(base::fromPath(job.Candidate), c.candidate) << c.what;
    EXPECT_EQ(base::fromPath(job.Backup), c.backup) << c.what;
    EXPECT_EQ(base::fromPath(layout.directory), c.directory) << c.what;
    EXPECT_EQ(base::fromPath(job.Helper), c.directory + R"(\apply-helper.exe)") << c.what;
    EXPECT_EQ(base::fromPath(layout.request), c.directory + R"(\request.dpapi)") << c.what;
    // The layout and the job must name the same files, because the client places them by one and
    // the helper finds them by the other.
    EXPECT_EQ(layout.helper, job.Helper) << c.what;
    EXPECT_EQ(layout.candidate, job.Candidate) << c.what;
    // What the client lays out, the helper's reading accepts.
    const auto checked = checkJobPaths(layout.request, in.profileDir, in.installDir, job);
    // Ties both halves together: a layout change that the checks do not know about fails here.
    EXPECT_TRUE(checked) << c.what << ": " << checked.error().text;
  }
}

TEST(UpdateJobPreparation, TheJobCarriesTheRunningProgramAndStartsPrepared) {
  const JobInputs in = inputsFor(kProfile, kInstall);
  const UpdateJob job = preparedJob(in);
  EXPECT_EQ(job.ID, kID);
  EXPECT_EQ(job.OldPID, 4242);
  EXPECT_EQ(job.OldStart, 18'446'744'073'709'551'615ull);
  EXPECT_EQ(job.OldSHA, std::string(64, 'a'));
  EXPECT_EQ(job.DeviceID, "dev-1");
  EXPECT_EQ(job.Arch, "x64");
  EXPECT_EQ(job.OldBuild, 11);
  EXPECT_EQ(job.Envelope.data, std::string("\x00\xff{}", 4));
  // ASSERT, because the next line uses at(), which would throw if the file were missing.
  ASSERT_EQ(job.OldFiles.size(), 1u);
  EXPECT_EQ(job.OldFiles.at("VELKORAN-Win7.exe").Size, 70000);
  // Nothing of a later phase: no helper or new window yet, no failure.
  EXPECT_EQ(job.HelperPID, 0);
  EXPECT_EQ(job.NewPID, 0);
  EXPECT_EQ(job.Phase, "prepared");
  EXPECT_EQ(job.Error, "");
  // The phase set by preparedJob has to be the one that the client may write for a job that does
  // not exist yet.
  EXPECT_TRUE(mayWrite(Writer::kClient, "", job.Phase));
  // 11 is the build given by inputsFor; the helper must accept the job exactly as the client
  // leaves it.
  EXPECT_TRUE(helperTakes(job, 11));
}

// The record keeps every path as the UTF-8 text of the path itself.
TEST(UpdateJobRecord, PathsOutsideASCIIAreStoredAsTheirText) {
  UpdateJob job = preparedJob(inputsFor(R"(C:\Users\Иван\AppData\Local\MirvestaNetworkWin7)",
                                        R"(C:\Users\Иван\AppData\Local\Programs\VelkoranWin7)"));
  const auto text = writeJobText(job);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("target":"C:\\Users\\Иван\\AppData\\Local\\Programs\\VelkoranWin7",)"),
            std::string::npos)
      << *text;
  EXPECT_NE(
      text->find(R"("helper":"C:\\Users\\Иван\\AppData\\Local\\MirvestaNetworkWin7\\updates\\)" +
                 std::string(kID) + R"(\\apply-helper.exe",)"),
      std::string::npos)
      << *text;
  const auto back = readJobText(*text);
  ASSERT_TRUE(back) << back.error().text;
  expectSameJob(job, *back);
  // Looks at the path itself: two faulty conversions that cancel each other out would pass the
  // comparison of the jobs but not this one.
  EXPECT_EQ(back->Target.u16string(), u"C:\\Users\\Иван\\AppData\\Local\\Programs\\VelkoranWin7");
}

TEST(InstanceMutex, SameProfileInAnyLetterCaseSharesOneName) {
  const std::string path = "C:\\Users\\Иван\\AppData\\Local\\MirvestaNetworkWin7";
  const std::string name = instanceMutexName(path);
  // The expected name hashes the lower-case path written by hand, so the folding has to cover
  // letters outside ASCII too.
  EXPECT_EQ(
      name,
      "Local\\VELKORAN-Win7-" +
          protocol::hash("c:\\users\\иван\\appdata\\local\\mirvestanetworkwin7").substr(0, 16));
  // Two starts that spell the profile differently must meet at one lock, or both would believe
  // they were alone.
  EXPECT_EQ(instanceMutexName("c:\\USERS\\ИВАН\\appdata\\LOCAL\\mirvestanetworkwin7"), name);
  // Another user's profile must give another name, so that their programs do not block each other.
  EXPECT_NE(instanceMutexName("C:\\Users\\Пётр\\AppData\\Local\\MirvestaNetworkWin7"), name);
}

}  // namespace
}  // namespace velkoran::update
