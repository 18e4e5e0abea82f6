/*
 * Checks how an update job is written, read back, tied to its folder, helper and release, and
 * advanced by its writers, and how the process helpers identify, start and exclude programs. The
 * fixture lays out a profile, an installation and a job folder on disk but keeps the job itself in
 * memory, so a test must call writeJob before it reads. Refusals are compared by their exact text,
 * so rewording a message breaks a test. The later tests use real processes and a named mutex.
 */
#include "win7-client/update/job_windows.hpp"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "security/core/protocol.hpp"
#include "win7-client/base/system_windows.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/release/fixture_test.hpp"
#include "win7-client/release/signer_test.hpp"
#include "win7-client/storage/records.hpp"

namespace velkoran::update {
namespace {

namespace fs = std::filesystem;
using release::fixture::contents;
using release::fixture::put;
using release::signing::goodRelease;
using release::signing::kNow;

constexpr std::string_view kID = "0123456789abcdef0123456789abcdef";
// SetUp writes these bytes as the helper copy and the job records their hash, so the two agree
// until a test changes one of them.
const std::string kHelperBytes = "the running client's own bytes";

class JobOnWine : public ::testing::Test {
 public:
  void SetUp() override {
    // The random part keeps runs side by side, and leftovers of an earlier run, out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("job-" + storage::randomID().substr(0, 12));
    places_ = {root_ / "MirvestaNetworkWin7", root_ / "Programs" / "VelkoranWin7"};
    ASSERT_TRUE(fs::create_directories(places_.install));
    jobDir_ = places_.profile / "updates" / base::toPath(kID);
    // create_directories returns true only if it made something, so the assertion also shows that
    // the layout is fresh.
    ASSERT_TRUE(fs::create_directories(jobDir_));
    put(jobDir_ / "apply-helper.exe", kHelperBytes);
    // Comes last because the job takes its folders from places_, and it undoes whatever a test did
    // to job_ when SetUp runs again.
    job_ = jobAsPrepared();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // As the client prepares it, before any helper took it.
  UpdateJob jobAsPrepared() const {
    // The process id and start time are invented, so reading the job back cannot depend on a live
    // client. The recorded build is 11 and the signed release is 12, one step up.
    return preparedJob({.id = std::string(kID),
                        .profileDir = places_.profile,
                        .installDir = places_.install,
                        .pid = 4242,
                        .start = 133'000'000'000'000'000ULL,
                        .programSHA = protocol::hash(kHelperBytes),
                        .deviceID = "dev-0123456789abcdef",
                        .build = 11,
                        .envelope = release::signing::signedRelease(goodRelease().dump()),
                        .installed = {}});
  }

  fs::path jobPath() const { return jobDir_ / "request.dpapi"; }

  // Passes the test signing key and the fixed time kNow, so the signature and expiry checks answer
  // alike on any day. places_ is read at the time of the call, which lets a case change it first.
  Result<ReadJob> read(const fs::path& path) const {
    return readJob(path, places_, &release::signing::releaseKey(), kNow);
  }

  fs::path root_;
  UpdatePlaces places_;
  fs::path jobDir_;
  UpdateJob job_;
};

TEST_F(JobOnWine, APreparedJobReadsBackWithItsRelease) {
  ASSERT_TRUE(writeJob(jobPath(), job_, places_.profile));
  const auto got = read(jobPath());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->job.ID, job_.ID);
  EXPECT_EQ(got->job.Envelope, job_.Envelope);
  // The 12 comes from the signed envelope, while the job's own build is 11; mixing up the two
  // would show here.
  EXPECT_EQ(got->release.Build, 12);
  // The same job named through another letter case and a relative step.
  const fs::path roundabout =
      base::toPath(base::toLower(base::fromPath(jobDir_))) / "." / "request.dpapi";
  EXPECT_TRUE(read(roundabout)) << "the path is made absolute before it is compared";
}

// Runs one table of cases, each making a single change to a valid job and naming the refusal it
// must cause.
TEST_F(JobOnWine, EachChangeOfTheJobOrItsSurroundingsIsRefused) {
  struct Case {
    const char* what;
    std::function<fs::path(JobOnWine&)> change;  // returns the path to read
    std::string message;
  };
  // Has the same length and alphabet as kID, so the case is about the wrong job and not about a
  // malformed folder name.
  const std::string other = "fedcba9876543210fedcba9876543210";
  const Case cases[] = {
      {"the record moved into another job's folder",
       [&](JobOnWine& t) {
         const fs::path moved = t.places_.profile / "updates" / base::toPath(other);
         fs::create_directories(moved);
         // The bytes stay intact, so only the new folder disagrees with the ID inside the record.
         fs::copy_file(t.jobPath(), moved / "request.dpapi");
         return moved / "request.dpapi";
       },
       "update context changed"},
      {"a record outside the updates folder",
       [](JobOnWine& t) {
         const fs::path outside = t.places_.profile / "request.dpapi";
         fs::copy_file(t.jobPath(), outside);
         return outside;
       },
       "update request location"},
      {"a record under another name",
       [](JobOnWine& t) {
         // Folder and content are right here; the file name alone causes the refusal.
         fs::copy_file(t.jobPath(), t.jobDir_ / "request-copy.dpapi");
         return t.jobDir_ / "request-copy.dpapi";
       },
       "update request location"},
      {"the helper copy altered",
       [](JobOnWine& t) {
         // One added byte changes the hash while the job record still holds the old one.
         put(t.jobDir_ / "apply-helper.exe", kHelperBytes + "!");
         return t.jobPath();
       },
       "update helper changed"},
      {"the helper copy gone",
       [](JobOnWine& t) {
         fs::remove(t.jobDir_ / "apply-helper.exe");
         return t.jobPath();
       },
       "update helper changed"},
      {"another installation",
       [](JobOnWine& t) {
         // Only the reader's idea of the installation changes; the record on disk still names the
         // first folder.
         t.places_.install = t.root_ / "Programs" / "Elsewhere";
         return t.jobPath();
       },
       "update context changed"},
      {"a release signed by another key",
       [](JobOnWine& t) {
         // The release text is the same as before and only the signer differs. The record has to
         // be written again because it carries the envelope.
         t.job_.Envelope.data =
             release::signing::signedRelease(goodRelease().dump(), release::signing::otherSigner());
         EXPECT_TRUE(writeJob(t.jobPath(), t.job_, t.places_.profile));
         return t.jobPath();
       },
       "release signature rejected"},
      {"a floor above the release",
       [](JobOnWine& t) {
         // The release has build 12, so a floor of 13 rules it out. The message also covers
         // expiry, but the same release is accepted at kNow when no floor is set.
         EXPECT_TRUE(storage::savePrivate(t.places_.profile / "update-floor.dpapi",
                                          json::Value{{"build", 13}}));
         return t.jobPath();
       },
       "incompatible or expired release"},
  };
  // Each case on a fresh layout.
  for (const Case& c : cases) {
    ASSERT_TRUE(writeJob(jobPath(), job_, places_.profile));
    const fs::path path = c.change(*this);
    const auto got = read(path);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().text, c.message) << c.what;
    // The test framework renews the fixture only between tests. Without this pair, the raised
    // floor, the altered helper or the moved installation would leak into the next case and give
    // it the wrong message.
    TearDown();
    SetUp();
  }
}

TEST_F(JobOnWine, EveryWriteKeepsTheDiagnosticsBesideIt) {
  job_.Phase = "failed";
  job_.Error = "monitor_not_ready";
  ASSERT_TRUE(writeJob(jobPath(), job_, places_.profile));
  // The comparison is exact, so a further field in the diagnostics would fail it. The build is the
  // job's 11, not the 12 of the release.
  EXPECT_EQ(*storage::loadPrivate(places_.profile / "update-diagnostic.dpapi"),
            (json::Value{{"phase", "failed"}, {"code", "monitor_not_ready"}, {"build", 11}}));
  EXPECT_EQ(loadJob(jobPath())->Error, "monitor_not_ready");
}

// The phases a writer may record depend on who it is and on the phase the job is in, and a refused
// move must leave the disk as it was.
TEST_F(JobOnWine, AWriterWritesOnlyItsOwnMoves) {
  JobWriter helper{jobPath(), places_, job_, Writer::kHelper};
  EXPECT_FALSE(helper.record("ready_to_close")) << "not straight from prepared";
  // The fixture never saves the job, so a file found here could only come from the refused move.
  EXPECT_FALSE(fs::exists(jobPath())) << "a refused move writes nothing";
  EXPECT_TRUE(helper.record("preparing"));
  EXPECT_EQ(loadJob(jobPath())->Phase, "preparing");
  JobWriter monitor{jobPath(), places_, helper.job, Writer::kMonitor};
  // The helper got no further than preparing, so there is no interrupted swap for the monitor to
  // report.
  EXPECT_FALSE(monitor.record("rolled_back", "interrupted_swap"));
  EXPECT_EQ(loadJob(jobPath())->Phase, "preparing");
}

// A process id can be reused after its process ends, so the start time and program path are
// checked with it.
TEST_F(JobOnWine, ProcessesAreKnownByStartAndProgram) {
  const auto self = procInfo(GetCurrentProcessId());
  ASSERT_TRUE(self) << self.error().text;
  EXPECT_TRUE(
      base::equalFold(base::fromPath(self->program), base::fromPath(base::executablePath())));
  FILETIME created{}, exited{}, kernel{}, user{};
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user));
  // FILETIME holds the time in two 32-bit halves. The high one is shifted up before joining: high
  // 1 and low 5 give 4294967301.
  EXPECT_EQ(self->start, (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime);
  EXPECT_TRUE(alive(GetCurrentProcessId()));
  EXPECT_FALSE(alive(0xFFFFFFF0)) << "no such process";
  EXPECT_FALSE(procInfo(0xFFFFFFF0));
}

// Windows will not let a folder be renamed while it is some process's working directory, so a
// child working inside the installation would block the swap.
TEST_F(JobOnWine, DetachedCommandsRunInTheProfileOutsideTheInstallation) {
  // Holds one filler argument because a C++ array cannot be empty; these commands are built but
  // not run.
  const std::u16string none[] = {u"x"};
  UpdatePlaces inside{places_.install / "profile", places_.install};
  EXPECT_EQ(detachedCommand(L"C:\\a.exe", none, inside).error().text,
            "update cwd inside installation");
  UpdatePlaces same{places_.install, places_.install};
  EXPECT_EQ(detachedCommand(L"C:\\a.exe", none, same).error().text,
            "update cwd inside installation");
  UpdatePlaces relative{"profile", places_.install};
  EXPECT_EQ(detachedCommand(L"C:\\a.exe", none, relative).error().text,
            "absolute updater profile required");
  // A sibling whose name only begins like the installation is outside it.
  UpdatePlaces sibling{root_ / "Programs" / "VelkoranWin7-profile", places_.install};
  // A plain comparison of leading characters would refuse this folder, so the check has to respect
  // whole path components.
  EXPECT_TRUE(detachedCommand(L"C:\\a.exe", none, sibling));

  // The child works in the profile folder and outlives nothing of ours.
  std::wstring system(MAX_PATH, L'\0');
  // On success the returned length leaves out the closing null, so the resize cuts the string to
  // the path itself.
  system.resize(GetSystemDirectoryW(system.data(), MAX_PATH));
  const fs::path out = root_ / "cwd.txt";
  const std::u16string args[] = {u"/c", u"cd", u">", out.u16string()};
  const auto pid = detached(fs::path(system) / L"cmd.exe", args, places_);
  ASSERT_TRUE(pid) << pid.error().text;
  EXPECT_NE(*pid, GetCurrentProcessId());
  std::string written;
  // The child runs on its own, so the test polls for up to 200 times 50 ms, or 10 seconds. It
  // waits for the newline because the redirected file exists before cmd has written to it.
  for (int i = 0; i < 200 && written.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fs::exists(out)) written = contents(out);
  }
  while (!written.empty() && (written.back() == '\n' || written.back() == '\r')) written.pop_back();
  EXPECT_TRUE(base::equalFold(written, base::fromPath(places_.profile))) << written;
}

TEST_F(JobOnWine, TheRollbackGuardIsTheClientsInstanceLock) {
  auto first = takeRollbackGuard(places_.profile);
  ASSERT_TRUE(first.valid());
  EXPECT_FALSE(takeRollbackGuard(places_.profile).valid()) << "held: a client could not start";
  // Must be released before the next step, or the refusal below could come from this guard and not
  // from the client's mutex.
  first.reset();
  // A running client of the profile holds the lock under the same name.
  const std::string upper = base::fromPath(places_.profile);
  // FALSE means the mutex is created without being owned; its existence alone has to be enough to
  // refuse the guard.
  base::UniqueKernelHandle client(
      CreateMutexW(nullptr, FALSE, base::toPath(instanceMutexName(upper)).c_str()));
  ASSERT_TRUE(client.valid());
  EXPECT_FALSE(takeRollbackGuard(places_.profile).valid());
  client.reset();
  EXPECT_TRUE(takeRollbackGuard(places_.profile).valid());
}

}  // namespace
}  // namespace velkoran::update
