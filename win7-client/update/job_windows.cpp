#include "win7-client/update/job_windows.hpp"

#include <ctime>
#include <vector>

#include "win7-client/base/command_line.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/base/ui_windows.hpp"
#include "win7-client/base/win32_error_windows.hpp"
#include "win7-client/service/accounts.hpp"
#include "win7-client/storage/profile_layout.hpp"
#include "win7-client/storage/records.hpp"
#include "win7-client/update/floor.hpp"

namespace velkoran::update {
namespace fs = std::filesystem;

namespace {

// The helper copy is the client itself; nothing near this size is expected.
constexpr std::size_t kMaxHelperBytes = 33'554'432;
// The job in the last flag is a Windows job object, not an UpdateJob. Without the flag the child
// would stay in the caller's job object and could be ended with it; if that object forbids
// breaking away, CreateProcessW fails.
constexpr DWORD kDetachedFlags =
    DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;

Result<fs::path> fullPath(const fs::path& path) {
  std::wstring out(32'768, L'\0');
  const DWORD n =
      GetFullPathNameW(path.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
  // On success the count leaves out the terminating zero and so stays below the buffer size. A
  // larger value is the size needed, not a length.
  if (n == 0 || n >= out.size())
    return std::unexpected(base::systemError("full path", path, GetLastError()));
  out.resize(n);
  return fs::path(out);
}

std::uint64_t fileTime(const FILETIME& t) {
  // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. High 1 and
  // low 5 give 4294967301.
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

Result<UpdatePlaces> userUpdatePlaces() {
  auto profile = service::profileRoot();
  if (!profile) return std::unexpected(profile.error());
  auto install = service::installedDir();
  if (!install) return std::unexpected(install.error());
  return UpdatePlaces{std::move(*profile), std::move(*install)};
}

std::int64_t floorIn(const fs::path& profile) {
  return floorFromRecord(storage::loadPrivate(profile / storage::kUpdateFloor));
}

Result<UpdateJob> loadJob(const fs::path& jobPath) {
  auto text = storage::loadPrivateText(jobPath);
  if (!text) return std::unexpected(text.error());
  return readJobText(*text);
}

Result<ReadJob> readJob(const fs::path& jobPath, const UpdatePlaces& places,
                        const release::ReleaseKey* key, std::int64_t now) {
  auto path = fullPath(jobPath);
  if (!path) return std::unexpected(path.error());
  if (auto ok = checkJobLocation(*path, places.profile); !ok) return std::unexpected(ok.error());
  if (auto ok = storage::safeDir(path->parent_path()); !ok) return std::unexpected(ok.error());
  auto job = loadJob(*path);
  if (!job) return std::unexpected(job.error());
  if (auto ok = checkJobContext(*path, places.install, *job); !ok)
    return std::unexpected(ok.error());
  if (auto ok = storage::safeDir(job->Target); !ok) return std::unexpected(ok.error());
  if (auto ok = checkJobBinding(places.install, *job); !ok) return std::unexpected(ok.error());
  auto release = release::verifyRelease(job->Envelope.data, job->Arch, job->OldBuild,
                                        floorIn(places.profile), key, now);
  if (!release) return std::unexpected(release.error());
  if (auto ok = checkJobLocations(*path, *job); !ok) return std::unexpected(ok.error());
  const auto helper = release::digestBounded(job->Helper, kMaxHelperBytes);
  if (!helper || helper->SHA != job->OldSHA) return fail(std::string(job_message::kHelperChanged));
  return ReadJob{std::move(*job), std::move(*release)};
}

Result<ReadJob> readJob(const fs::path& jobPath) {
  auto places = userUpdatePlaces();
  if (!places) return std::unexpected(places.error());
  return readJob(jobPath, *places, nullptr, static_cast<std::int64_t>(std::time(nullptr)));
}

void saveDiagnostic(const fs::path& profile, const UpdateDiagnostic& diagnostic) {
  (void)storage::saveRecord(profile / storage::kUpdateDiagnostic, diagnostic);
}

// The job is saved first and the diagnostic only after that succeeds, so the diagnostic is not
// given a phase that was not stored. A failure to save the diagnostic is ignored and does not fail
// the write.
Status writeJob(const fs::path& jobPath, const UpdateJob& job, const fs::path& profile) {
  auto text = writeJobText(job);
  if (!text) return std::unexpected(text.error());
  if (auto ok = storage::savePrivateText(jobPath, *text); !ok) return ok;
  saveDiagnostic(profile, diagnosticOf(job));
  return {};
}

// False means either a refused transition, which leaves job untouched, or a failed save, after
// which job in memory already holds the new phase and code.
bool JobWriter::record(std::string_view phase, std::string_view code) {
  if (!mayWrite(writer, job.Phase, phase)) return false;
  job.Phase = std::string(phase);
  job.Error = std::string(code);
  return writeJob(path, job, places.profile).has_value();
}

bool samePlace(const fs::path& a, const fs::path& b) {
  return base::equalFold(base::fromPath(a.lexically_normal()),
                         base::fromPath(b.lexically_normal()));
}

fs::path installedProgram(const UpdateJob& job) {
  return job.Target / base::toPath(release::kClientFile);
}

void startInstalled(const JobWriter& writer) {
  (void)detached(installedProgram(writer.job), {}, writer.places);
}

Result<ProcInfo> procInfo(DWORD pid) {
  ProcInfo info;
  info.handle.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!info.handle.valid())
    return std::unexpected(base::systemError("open process", GetLastError()));
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(info.handle.get(), &created, &exited, &kernel, &user))
    return fail(std::string(job_message::kProcessTime));
  // Windows reuses pids, so the creation time is what tells a process from a later one with the
  // same number.
  info.start = fileTime(created);
  std::wstring program(32'768, L'\0');
  DWORD size = static_cast<DWORD>(program.size());
  if (!QueryFullProcessImageNameW(info.handle.get(), 0, program.data(), &size))
    return fail(std::string(job_message::kProcessPath));
  program.resize(size);
  info.program = fs::path(program);
  return info;
}

bool alive(DWORD pid) {
  const auto info = procInfo(pid);
  // A process object is signalled once the process ends, so a zero wait that times out means it
  // still runs. Opening the pid proves less, since an ended process stays openable while someone
  // holds a handle to it.
  return info && WaitForSingleObject(info->handle.get(), 0) == WAIT_TIMEOUT;
}

Result<DetachedCommand> detachedCommand(const fs::path& program,
                                        std::span<const std::u16string> arguments,
                                        const UpdatePlaces& places) {
  if (!places.profile.is_absolute()) return fail(std::string(job_message::kAbsoluteProfile));
  if (auto ok = storage::safeDir(places.profile); !ok) return std::unexpected(ok.error());
  const std::u16string relative = places.profile.lexically_relative(places.install).u16string();
  if (!(relative == u".." || relative.starts_with(u"..\\")))
    return fail(std::string(job_message::kCwdInsideInstallation));
  std::vector<std::u16string> all{program.u16string()};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return DetachedCommand{program, base::commandLine(all), places.profile};
}

Result<DWORD> detached(const DetachedCommand& command) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const base::UniqueFile null(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                          OPEN_EXISTING, 0, nullptr));
  if (!null.valid()) return std::unexpected(base::systemError("open NUL", GetLastError()));

  // Only the null device is inherited, whatever other inheritable handles
  // this process holds.
  HANDLE inherited = null.get();
  SIZE_T size = 0;
  // This first call is expected to fail; it only reports the size needed.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> listMemory(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    return std::unexpected(base::systemError("attribute list", GetLastError()));
  // Declared after listMemory, so it runs before that memory is freed.
  struct Deleter {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~Deleter() { DeleteProcThreadAttributeList(list); }
  } deleter{attributes};
  // The list keeps a pointer to inherited, not a copy, so that variable has to live until the list
  // is deleted.
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited,
                                 sizeof inherited, nullptr, nullptr))
    return std::unexpected(base::systemError("attribute list", GetLastError()));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null.get();
  startup.StartupInfo.hStdOutput = null.get();
  startup.StartupInfo.hStdError = null.get();
  startup.lpAttributeList = attributes;
  // CreateProcessW may write into the command line, so it gets its own writable copy.
  std::wstring line(command.line.begin(), command.line.end());
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(command.program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      kDetachedFlags | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                      command.directory.c_str(), &startup.StartupInfo, &info))
    return std::unexpected(base::systemError("start", command.program, GetLastError()));
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return info.dwProcessId;
}

Result<DWORD> detached(const fs::path& program, std::span<const std::u16string> arguments,
                       const UpdatePlaces& places) {
  auto command = detachedCommand(program, arguments, places);
  if (!command) return std::unexpected(command.error());
  return detached(*command);
}

// The existence of the name is the lock, so ownership is not requested. If the mutex already
// exists, someone else holds the name and the guard comes back empty. A guard that was taken lasts
// only as long as its handle, so the caller must keep it while the protection is needed.
base::UniqueKernelHandle takeRollbackGuard(const fs::path& profile) {
  base::UniqueKernelHandle guard(
      CreateMutexW(nullptr, FALSE, base::w(instanceMutexName(base::fromPath(profile))).c_str()));
  if (guard.valid() && GetLastError() == ERROR_ALREADY_EXISTS) guard.reset();
  return guard;
}

}  // namespace velkoran::update
