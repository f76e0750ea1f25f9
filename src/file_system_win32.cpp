// The save's verbs on Windows, through the wide-character calls. A name
// is taken in the code page that the typed bytes are in. Win32 takes no
// name relative to a directory's handle: a directory is held by its full
// path, and the files the save makes there are made by it; everything else
// acts on the handles the save holds.

#include <aclapi.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "file_system.h"
#include "standard_streams.h"
#include "text_limits.h"

namespace file_system {

struct File::Native {
  Native() = default;
  ~Native();
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;

  HANDLE handle = INVALID_HANDLE_VALUE;
  Identity identity;
  bool device = false;  // a name Windows takes as a device: never opened
};

struct Directory::Native {
  std::wstring path;    // full, with its separator
  std::wstring device;  // the part of it Windows takes as a device, if any
};

void File::Close::operator()(Native* native) const { delete native; }
void Directory::Close::operator()(Native* native) const { delete native; }
Identity File::identity() const {
  return native_ ? native_->identity : Identity{};
}

}  // namespace file_system

namespace {

using file_system::Directory;
using file_system::File;
using file_system::Identity;
using file_system::Result;

int errnoFrom(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_DIRECTORY:
      return EINVAL;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    default:
      return EIO;
  }
}

int lastError() { return errnoFrom(GetLastError()); }

constexpr std::size_t kLongestPath = 32767;

// The name as the system's wide-character calls take it; false if the
// bytes are not text in that code page.
bool toWide(const std::string& text, std::wstring& wide) {
  const UINT codePage = typedCodePage();
  const int length = static_cast<int>(text.size());
  DWORD flags = MB_ERR_INVALID_CHARS;
  int size =
      MultiByteToWideChar(codePage, flags, text.data(), length, nullptr, 0);
  if (size == 0 && GetLastError() == ERROR_INVALID_FLAGS) {
    flags = 0;  // some code pages take no flags at all
    size =
        MultiByteToWideChar(codePage, flags, text.data(), length, nullptr, 0);
  }
  if (size == 0) {
    return false;
  }
  wide.assign(static_cast<std::size_t>(size), L'\0');
  return MultiByteToWideChar(codePage, flags, text.data(), length, wide.data(),
                             size) == size;
}

bool hasDriveLetter(std::wstring_view name) {
  return name.size() >= 2 && name[1] == L':' &&
         ((name[0] >= L'A' && name[0] <= L'Z') ||
          (name[0] >= L'a' && name[0] <= L'z'));
}

wchar_t upper(wchar_t c) {
  return c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c;
}

bool equalsUpper(std::wstring_view name, std::wstring_view device) {
  if (name.size() != device.size()) {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (upper(name[i]) != device[i]) {
      return false;
    }
  }
  return true;
}

// The last part of a name.
std::wstring_view lastPart(std::wstring_view name) {
  if (hasDriveLetter(name)) {
    name.remove_prefix(2);
  }
  const std::size_t slash = name.find_last_of(L"\\/");
  if (slash != std::wstring_view::npos) {
    name.remove_prefix(slash + 1);
  }
  return name;
}

// Whether Windows takes the last part of the name as a device rather than
// a file: it looks only at the part before the first dot or colon, less
// trailing spaces, so "nul.txt", "Con .log" and "NUL.txt.bak" all are.
bool namesADevice(std::wstring_view name) {
  name = lastPart(name);
  name = name.substr(0, name.find_first_of(L".:"));
  while (!name.empty() && name.back() == L' ') {
    name.remove_suffix(1);
  }
  // Windows counts the superscript digits too.
  constexpr std::wstring_view kDevices[] = {
      L"CON",  L"PRN",  L"AUX",  L"NUL",       L"CONIN$",    L"CONOUT$",
      L"COM1", L"COM2", L"COM3", L"COM4",      L"COM5",      L"COM6",
      L"COM7", L"COM8", L"COM9", L"COM\u00B9", L"COM\u00B2", L"COM\u00B3",
      L"LPT1", L"LPT2", L"LPT3", L"LPT4",      L"LPT5",      L"LPT6",
      L"LPT7", L"LPT8", L"LPT9", L"LPT\u00B9", L"LPT\u00B2", L"LPT\u00B3"};
  return std::any_of(
      std::begin(kDevices), std::end(kDevices),
      [name](std::wstring_view device) { return equalsUpper(name, device); });
}

// A colon anywhere but after a leading drive letter names a stream of a
// file, not a file: the record would be hidden inside another.
bool namesAStream(std::wstring_view name) {
  if (hasDriveLetter(name)) {
    name.remove_prefix(2);
  }
  return name.find(L':') != std::wstring_view::npos;
}

// Windows drops a trailing dot or space from every part of a name, and
// takes "." and ".." as it reads them, whatever the part before is: so
// "rook.txt.", "rook.txt.\." and "rook.txt\x\.." would all be saved as
// "rook.txt", and "dir.\rook.txt" in "dir", names the user never typed.
// A name that ends in "." or ".." names a directory on every system.
bool notStoredAsTyped(std::wstring_view name) {
  const std::wstring_view last = lastPart(name);
  if (last == L"." || last == L"..") {
    return true;
  }
  if (hasDriveLetter(name)) {
    name.remove_prefix(2);  // "Z:..\\rook.txt" is as typed
  }
  while (!name.empty()) {
    const std::size_t slash = name.find_first_of(L"\\/");
    const std::wstring_view part = name.substr(0, slash);
    if (!part.empty() && part != L"." && part != L".." &&
        (part.back() == L'.' || part.back() == L' ')) {
      return true;
    }
    name.remove_prefix(slash == std::wstring_view::npos ? name.size()
                                                        : slash + 1);
  }
  return false;
}

// `\\?\`, spelt so, hands the rest of the name to the file system as it
// is (`\??\` is the same to the system). `\\.\`, and `\\?\` spelt with
// any separators (`//?/`, `\\./`), names a device or a file, with the
// name normalised as any other.
enum class Prefix { kNone, kLiteral, kDevice };
Prefix dropPrefix(std::wstring_view& name) {
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (name.size() < 4) {
    return Prefix::kNone;
  }
  Prefix prefix = Prefix::kNone;
  if (name.substr(0, 4) == L"\\\\?\\" || name.substr(0, 4) == L"\\??\\") {
    prefix = Prefix::kLiteral;
  } else if (separator(name[0]) && separator(name[1]) &&
             (name[2] == L'.' || name[2] == L'?') && separator(name[3])) {
    prefix = Prefix::kDevice;
  }
  if (prefix != Prefix::kNone) {
    name.remove_prefix(4);
  }
  return prefix;
}

// The parts of a name as the system's own names take them: an empty part
// (a doubled separator) is none; and after `\\.\` or `\\?\`, where the
// rest is `behindPrefix`, a leading GLOBAL (`\\.\Global\`) leads to the
// same names again.
std::vector<std::wstring_view> objectParts(std::wstring_view rest,
                                           bool behindPrefix = true) {
  std::vector<std::wstring_view> parts;
  while (!rest.empty()) {
    const std::size_t slash = rest.find_first_of(L"\\/");
    const std::wstring_view part = rest.substr(0, slash);
    if (!part.empty() &&
        !(behindPrefix && parts.empty() && equalsUpper(part, L"GLOBAL"))) {
      parts.push_back(part);
    }
    rest.remove_prefix(slash == std::wstring_view::npos ? rest.size()
                                                        : slash + 1);
  }
  return parts;
}

// Behind `\\.\` or `\\?\`, a first part with nothing after it is a
// device or a volume ("\\.\C:", "\\?\PhysicalDrive0"), never a file;
// GLOBALROOT leads into the system's own names of them.
bool namesADeviceBehindPrefix(std::wstring_view rest) {
  const std::vector<std::wstring_view> parts = objectParts(rest);
  const bool endsInSeparator =
      !rest.empty() && (rest.back() == L'\\' || rest.back() == L'/');
  return (parts.size() <= 1 && !endsInSeparator) ||
         (!parts.empty() && equalsUpper(parts[0], L"GLOBALROOT"));
}

// A named pipe or a mailslot, on this machine (`\\.\pipe\NAME`) or another
// (`\\HOST\pipe\NAME`, `\\?\UNC\HOST\pipe\NAME`): even a look at one
// connects to its server, as its client.
bool namesAPipe(std::wstring_view rest, Prefix prefix) {
  std::size_t share = 0;
  if (prefix == Prefix::kNone) {
    const bool network = rest.size() > 2 &&
                         (rest[0] == L'\\' || rest[0] == L'/') &&
                         (rest[1] == L'\\' || rest[1] == L'/');
    if (!network) {
      return false;
    }
    rest.remove_prefix(2);
    share = 1;  // past the host
  }
  const std::vector<std::wstring_view> parts =
      objectParts(rest, prefix != Prefix::kNone);
  if (prefix != Prefix::kNone && !parts.empty() &&
      equalsUpper(parts[0], L"UNC")) {
    share = 2;
  }
  return share < parts.size() && (equalsUpper(parts[share], L"PIPE") ||
                                  equalsUpper(parts[share], L"MAILSLOT"));
}

// What no file is: a volume, a device behind a prefix, a pipe.
bool namesNoFile(std::wstring_view name) {
  const Prefix prefix = dropPrefix(name);
  return (prefix != Prefix::kNone && namesADeviceBehindPrefix(name)) ||
         namesAPipe(name, prefix);
}

// Behind `\\?\` a "." or ".." part is handed on as it is: Windows takes
// no such name, and Wine takes it for its own directories.
bool hasDotPart(std::wstring_view name) {
  while (!name.empty()) {
    const std::size_t slash = name.find_first_of(L"\\/");
    const std::wstring_view part = name.substr(0, slash);
    if (part == L"." || part == L"..") {
      return true;
    }
    name.remove_prefix(slash == std::wstring_view::npos ? name.size()
                                                        : slash + 1);
  }
  return false;
}

std::wstring fullPathOf(const std::wstring& name) {
  const DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (size == 0) {
    return {};
  }
  std::wstring full(size, L'\0');
  const DWORD length =
      GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
  full.resize(length < size ? length : 0);
  return full;
}

// What this code page makes of a name's wide characters, for a part of it
// handed back.
std::string fromWide(const std::wstring& wide) {
  const UINT codePage = typedCodePage();
  const int length = static_cast<int>(wide.size());
  const int size = WideCharToMultiByte(codePage, 0, wide.data(), length,
                                       nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  WideCharToMultiByte(codePage, 0, wide.data(), length, text.data(), size,
                      nullptr, nullptr);
  return text;
}

// The directory a full path's last part is in, held by its path, and that
// part.
Result<Directory> splitPath(const std::wstring& full, std::wstring& last) {
  const std::size_t slash = full.find_last_of(L"\\/");
  if (slash == std::wstring::npos) {
    return {full.empty() ? lastError() : EINVAL, Directory()};
  }
  auto native = std::make_unique<Directory::Native>();
  native->path = full.substr(0, slash + 1);
  last = full.substr(slash + 1);
  return {0, Directory(native.release())};
}

// The full name of `part` of `directory`.
std::wstring pathIn(const Directory& directory, const std::string& part) {
  std::wstring wide;
  return toWide(part, wide) ? directory.native().path + wide : std::wstring();
}

// The path the file has, its links followed.
std::wstring finalPathOf(HANDLE file) {
  const DWORD size =
      GetFinalPathNameByHandleW(file, nullptr, 0, FILE_NAME_NORMALIZED);
  if (size == 0) {
    return {};
  }
  std::wstring path(size, L'\0');
  const DWORD length =
      GetFinalPathNameByHandleW(file, path.data(), size, FILE_NAME_NORMALIZED);
  path.resize(length < size ? length : 0);
  return path;
}

bool identityOfHandle(HANDLE file, Identity& identity) {
  BY_HANDLE_FILE_INFORMATION info = {};
  if (GetFileInformationByHandle(file, &info) == 0) {
    return false;
  }
  identity.volume = info.dwVolumeSerialNumber;
  identity.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32U) |
                   info.nFileIndexLow;
  return true;
}

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreer>;

bool ownedByThisUser(PSID owner) {
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) {
    return false;
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  const bool mine =
      size != 0 &&
      GetTokenInformation(token, TokenUser, buffer.data(), size, &size) != 0 &&
      EqualSid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, owner) !=
          0;
  CloseHandle(token);
  return mine;
}

bool sameAccessList(PACL a, PACL b) {
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  return a->AclSize == b->AclSize &&
         std::equal(reinterpret_cast<const unsigned char*>(a),
                    reinterpret_cast<const unsigned char*>(a) + a->AclSize,
                    reinterpret_cast<const unsigned char*>(b));
}

OVERLAPPED at(std::int64_t offset) {
  OVERLAPPED overlapped = {};
  overlapped.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
  overlapped.OffsetHigh =
      static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32U);
  return overlapped;
}

// ---- What a console's Ctrl-C, Ctrl-Break or close removes first: the
// files the save made, through its own handles to them.

CRITICAL_SECTION cleanupLock;
INIT_ONCE cleanupLockMade = INIT_ONCE_STATIC_INIT;
HANDLE armed[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};

BOOL CALLBACK makeCleanupLock(PINIT_ONCE /*once*/, PVOID /*parameter*/,
                              PVOID* /*context*/) {
  InitializeCriticalSection(&cleanupLock);
  return TRUE;
}

void lockCleanup() {
  InitOnceExecuteOnce(&cleanupLockMade, makeCleanupLock, nullptr, nullptr);
  EnterCriticalSection(&cleanupLock);
}

void unlockCleanup() { LeaveCriticalSection(&cleanupLock); }

// Marks the file the handle holds for removal when the last handle to it
// closes: what the handle holds, whatever has its name now.
int removeThrough(HANDLE file) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0
             ? 0
             : lastError();
}

// Runs on a thread of its own, and waits for a step while signals are
// blocked. FALSE: the next handler, the system's, then ends the program
// as it would have, and closes the handles.
BOOL WINAPI onConsoleEvent(DWORD /*event*/) {
  lockCleanup();
  for (const HANDLE file : armed) {
    if (file != INVALID_HANDLE_VALUE) {
      static_cast<void>(removeThrough(file));
    }
  }
  unlockCleanup();
  return FALSE;
}

bool nothingArmed() {
  return std::all_of(std::begin(armed), std::end(armed),
                     [](HANDLE each) { return each == INVALID_HANDLE_VALUE; });
}

// Called as every file the save held goes: the handler is let go only by
// the last armed one's disarming.
void disarm(HANDLE file) {
  lockCleanup();
  const auto slot = std::find(std::begin(armed), std::end(armed), file);
  if (slot != std::end(armed)) {
    *slot = INVALID_HANDLE_VALUE;
    if (nothingArmed()) {
      SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    }
  }
  unlockCleanup();
}

void arm(HANDLE file) {
  lockCleanup();
  const auto slot =
      std::find(std::begin(armed), std::end(armed), INVALID_HANDLE_VALUE);
  if (slot != std::end(armed)) {
    if (nothingArmed()) {
      SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    }
    *slot = file;
  }
  unlockCleanup();
}

// A handle to what `name` leads to, links followed, sharing everything
// with whoever else has it; `flags`: FILE_FLAG_OPEN_REPARSE_POINT for the
// name's own entry.
HANDLE openExisting(const std::wstring& name, DWORD access, DWORD flags) {
  return CreateFileW(name.c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags,
                     nullptr);
}

Result<Identity> identityUnderName(const std::wstring& name, DWORD flags) {
  const HANDLE now = openExisting(name, 0, flags);
  if (now == INVALID_HANDLE_VALUE) {
    return {lastError(), {}};
  }
  Identity identity;
  const int error = identityOfHandle(now, identity) ? 0 : lastError();
  CloseHandle(now);
  return {error, identity};
}

// A file, with who it is; or the reason, with nothing left open.
Result<File> fileFor(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE) {
    return {lastError(), File()};
  }
  auto native = std::make_unique<File::Native>();
  native->handle = handle;
  // A device or a pipe has no identity of a file; status() says what it is.
  if (GetFileType(handle) == FILE_TYPE_DISK &&
      !identityOfHandle(handle, native->identity)) {
    return {lastError(), File()};
  }
  return {0, File(native.release())};
}

// The owner and the access list of the file a handle holds.
bool securityOf(HANDLE file, PSID& owner, PACL& dacl,
                SecurityDescriptor& descriptor) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD error =
      GetSecurityInfo(file, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &raw);
  descriptor.reset(raw);
  return error == ERROR_SUCCESS;
}

class WindowsFileSystem final : public file_system::FileSystem {
 public:
  Result<Directory> openDirectory(const std::string& name,
                                  std::string& part) override {
    // Windows takes names of more bytes than the console keeps of a word:
    // one as long as that may have been cut, and is not the name typed.
    if (name.size() >= kLongestKeptText) {
      return {ENAMETOOLONG, Directory()};
    }
    std::wstring wide;
    if (!toWide(name, wide)) {
      return {EILSEQ, Directory()};
    }
    // Longer than any path a Windows call takes, `\\?\` or not.
    if (wide.size() > kLongestPath) {
      return {ENAMETOOLONG, Directory()};
    }
    std::wstring_view checked = wide;
    const Prefix prefix = dropPrefix(checked);
    const bool literal = prefix == Prefix::kLiteral;
    // Behind `\\?\` a device's name and a trailing dot or space are a
    // file's name as typed; behind either prefix a first part alone is a
    // device or a volume, drive letter and all; and a pipe or a mailslot
    // is never looked at. Those two are judged as typed and, unless
    // behind `\\?\`, as the system will open the name too: there a ".."
    // part or a doubled separator is the system's to resolve.
    const std::wstring full = fullPathOf(wide);
    const bool volume = namesNoFile(wide) || (!literal && namesNoFile(full));
    const bool device = volume || (!literal && namesADevice(checked));
    const std::wstring_view deviceName = volume ? checked : lastPart(checked);
    if (!device &&
        (namesAStream(checked) || (!literal && notStoredAsTyped(checked)) ||
         (literal && hasDotPart(checked)))) {
      return {EINVAL, Directory()};
    }
    std::wstring last;
    Result<Directory> directory = splitPath(full, last);
    // A device's name is the part as typed, whatever the full path makes
    // of it; a name ending in a separator is the directory's own.
    part = device ? fromWide(std::wstring(deviceName)) : fromWide(last);
    if (part.empty()) {
      part = ".";
    }
    if (device && directory.error == 0) {
      directory.value.native().device = deviceName;
    }
    return directory;
  }

  Result<File> look(Directory& directory, const std::string& part) override {
    std::wstring wide;
    if (!toWide(part, wide)) {
      return {EILSEQ, File()};
    }
    if (!directory.native().device.empty() &&
        wide == directory.native().device) {
      auto native = std::make_unique<File::Native>();
      native->device = true;
      return {0, File(native.release())};
    }
    return fileFor(openExisting(directory.native().path + wide,
                                FILE_READ_ATTRIBUTES | READ_CONTROL, 0));
  }

  Result<file_system::Status> status(const File& file) override {
    file_system::Status status;
    const HANDLE handle = file.native().handle;
    if (file.native().device || GetFileType(handle) != FILE_TYPE_DISK) {
      return {0, status};  // not regular
    }
    FILE_STANDARD_INFO standard = {};
    if (GetFileInformationByHandleEx(handle, FileStandardInfo, &standard,
                                     sizeof standard) == 0) {
      return {lastError(), status};
    }
    status.kind = standard.Directory != 0 ? file_system::Kind::kDirectory
                                          : file_system::Kind::kRegular;
    status.size = standard.EndOfFile.QuadPart;
    status.named = standard.NumberOfLinks > 0 && standard.DeletePending == 0;
    return {0, status};
  }

  Result<bool> isStandardStream(const File& file) override {
    for (const DWORD which :
         {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      const HANDLE stream = GetStdHandle(which);
      if (stream == nullptr || stream == INVALID_HANDLE_VALUE ||
          GetFileType(stream) != FILE_TYPE_DISK) {
        continue;
      }
      Identity identity;
      if (identityOfHandle(stream, identity)) {
        if (identity == file.identity()) {
          return {0, true};
        }
        continue;
      }
      // Wine cannot give GetFileInformationByHandle() a handle inherited
      // from a Unix descriptor; FileIdInfo gives its index, though not its
      // volume. A file that cannot be told apart from it is refused.
      FILE_ID_INFO id = {};
      if (GetFileInformationByHandleEx(stream, FileIdInfo, &id, sizeof id) ==
          0) {
        return {lastError(), false};
      }
      std::uint64_t index = 0;
      std::memcpy(&index, id.FileId.Identifier, sizeof index);
      if (index == file.identity().index &&
          (id.VolumeSerialNumber == 0 ||
           id.VolumeSerialNumber == file.identity().volume)) {
        return {0, true};
      }
    }
    return {0, false};
  }

  int reopen(File& file, file_system::Access access) override {
    const HANDLE handle =
        ReOpenFile(file.native().handle, desiredAccess(access),
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (handle == INVALID_HANDLE_VALUE) {
      return lastError();
    }
    CloseHandle(file.native().handle);
    file.native().handle = handle;
    return 0;
  }

  int lock(File& file) override {
    // One byte far past any record's end, so that what the lock keeps out
    // is other saves, never a reader.
    OVERLAPPED where = at(0x7FFFFFFF00000000LL);
    if (LockFileEx(file.native().handle,
                   LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &where) != 0) {
      return 0;
    }
    const DWORD error = GetLastError();
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING
               ? EAGAIN
               : errnoFrom(error);
  }

  Result<File> create(Directory& directory, const std::string& part) override {
    // Shared for reading and writing, not for its removal or a rename:
    // until the save lets go, the name holds what the save made.
    return makeArmed(pathIn(directory, part),
                     GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL,
                     FILE_SHARE_READ | FILE_SHARE_WRITE);
  }

  Result<File> createThroughLink(Directory& directory, const std::string& part,
                                 file_system::Access access) override {
    return fileFor(
        CreateFileW(pathIn(directory, part).c_str(), desiredAccess(access),
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  }

  Result<File> createTemporary(Directory& directory,
                               const std::string& part) override {
    // Shared with nobody: no other program opens, renames or removes it,
    // so what is renamed onto the record is what was written.
    return makeArmed(pathIn(directory, part),
                     GENERIC_WRITE | DELETE | WRITE_DAC | READ_CONTROL, 0);
  }

  int remove(Directory& /*directory*/, const std::string& /*part*/,
             File& file) override {
    lockCleanup();
    const int error = removeThrough(file.native().handle);
    if (error == 0) {
      release(file);
    }
    unlockCleanup();
    return error;
  }

  void release(File& file) override { disarm(file.native().handle); }

  Result<Identity> entryIdentity(const Directory& directory,
                                 const std::string& part) override {
    return identityUnderName(pathIn(directory, part),
                             FILE_FLAG_OPEN_REPARSE_POINT);
  }

  Result<Identity> nameIdentity(const std::string& name) override {
    std::wstring wide;
    if (!toWide(name, wide)) {
      return {EILSEQ, {}};
    }
    return identityUnderName(wide, 0);
  }

  Result<Directory> locate(const File& file, const Directory& /*foundIn*/,
                           std::string& part) override {
    // Its links followed: the file a link points to is the record, and its
    // directory the one a temporary file goes in.
    std::wstring last;
    Result<Directory> directory =
        splitPath(finalPathOf(file.native().handle), last);
    if (directory.error != 0) {
      return directory;
    }
    const std::string name = fromWide(last);
    const Result<Identity> entry = entryIdentity(directory.value, name);
    if (entry.error != 0 || entry.value != file.identity()) {
      return {entry.error != 0 ? entry.error : ENOENT, Directory()};
    }
    part = name;
    return directory;
  }

  Result<bool> isAppendOnlyOrImmutable(
      const Directory& /*directory*/) override {
    return {0, false};  // a directory has no such attributes here
  }

  bool give(file_system::Protection what, const File& from, File& to) override {
    using file_system::Protection;
    switch (what) {
      case Protection::kOwner: {
        PSID owner = nullptr;
        PACL dacl = nullptr;
        SecurityDescriptor descriptor;
        return securityOf(from.native().handle, owner, dacl, descriptor) &&
               ownedByThisUser(owner);
      }
      case Protection::kPermissions:
        return sameAccessLists(from, to);
      case Protection::kExtendedAttributes:
        return true;  // none that a save keeps
      case Protection::kFlags:
        return giveAttributes(from, to);
    }
    return false;
  }

  int readAt(File& file, std::int64_t offset, char* data,
             std::size_t size) override {
    while (size != 0) {
      OVERLAPPED where = at(offset);
      DWORD read = 0;
      const DWORD chunk =
          size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
      if (ReadFile(file.native().handle, data, chunk, &read, &where) == 0) {
        return lastError();
      }
      if (read == 0) {
        return EIO;  // shorter than its size said
      }
      data += read;
      offset += read;
      size -= read;
    }
    return 0;
  }

  int writeAt(File& file, std::int64_t offset, std::string_view data) override {
    while (!data.empty()) {
      OVERLAPPED where = at(offset);
      DWORD written = 0;
      const DWORD chunk = data.size() > 0x40000000
                              ? 0x40000000
                              : static_cast<DWORD>(data.size());
      if (WriteFile(file.native().handle, data.data(), chunk, &written,
                    &where) == 0) {
        return lastError();
      }
      if (written == 0) {
        return EIO;
      }
      data.remove_prefix(written);
      offset += written;
    }
    return 0;
  }

  int setLength(File& file, std::int64_t length) override {
    FILE_END_OF_FILE_INFO end = {};
    end.EndOfFile.QuadPart = length;
    return SetFileInformationByHandle(file.native().handle, FileEndOfFileInfo,
                                      &end, sizeof end) != 0
               ? 0
               : lastError();
  }

  int sync(File& file) override {
    return FlushFileBuffers(file.native().handle) != 0 ? 0 : lastError();
  }

  std::int64_t fileSizeLimit() override {
    return std::numeric_limits<std::int64_t>::max();
  }

  Result<bool> exchange(Directory& /*directory*/, const std::string& /*a*/,
                        const std::string& /*b*/) override {
    return {0, false};  // Windows has no such call
  }

  int rename(Directory& directory, File& from, const std::string& /*fromPart*/,
             const std::string& toPart) override {
    // Through the temporary file's own handle, which no other program
    // shares: the file renamed is the file written, and it stays held,
    // and the record locked, across the rename.
    const std::wstring to = pathIn(directory, toPart);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) +
                                      to.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, to.data(), info->FileNameLength);
    return SetFileInformationByHandle(from.native().handle, FileRenameInfo,
                                      info,
                                      static_cast<DWORD>(buffer.size())) != 0
               ? 0
               : lastError();
  }

  int syncDirectory(Directory& /*directory*/) override {
    return 0;  // a rename is written through, and a directory has no sync
  }

  void blockSignals() override { lockCleanup(); }

  void unblockSignals() override { unlockCleanup(); }

  std::uint64_t temporaryNameSeed() override {
    return GetTickCount64() ^
           (static_cast<std::uint64_t>(GetCurrentProcessId()) << 20U);
  }

  [[nodiscard]] std::string_view lineEnd() const override { return "\r\n"; }

 private:
  static DWORD desiredAccess(file_system::Access access) {
    return GENERIC_WRITE | READ_CONTROL |
           (access == file_system::Access::kReadWrite ? GENERIC_READ : 0);
  }

  // A file only this open makes, armed before a console's close can end
  // the program.
  static Result<File> makeArmed(const std::wstring& path, DWORD access,
                                DWORD share) {
    lockCleanup();
    Result<File> file =
        fileFor(CreateFileW(path.c_str(), access, share, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.error == 0) {
      arm(file.value.native().handle);
    }
    unlockCleanup();
    return file;
  }

  // The access list is the one the directory gave the temporary file, never
  // one set on it: a list set on a file is mapped by Wine to Unix modes
  // wider than the file had. Where the two differ, it cannot take the
  // record's.
  static bool sameAccessLists(const File& from, const File& to) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    SecurityDescriptor descriptor;
    PSID newOwner = nullptr;
    PACL newDacl = nullptr;
    SecurityDescriptor newDescriptor;
    return securityOf(from.native().handle, owner, dacl, descriptor) &&
           securityOf(to.native().handle, newOwner, newDacl, newDescriptor) &&
           sameAccessList(dacl, newDacl);
  }

  // Hidden, system and the rest; read-only was refused at the open.
  static bool giveAttributes(const File& from, File& to) {
    BY_HANDLE_FILE_INFORMATION old = {};
    if (GetFileInformationByHandle(from.native().handle, &old) == 0) {
      return false;
    }
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes =
        old.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) {
      basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    BY_HANDLE_FILE_INFORMATION made = {};
    return SetFileInformationByHandle(to.native().handle, FileBasicInfo, &basic,
                                      sizeof basic) != 0 &&
           GetFileInformationByHandle(to.native().handle, &made) != 0 &&
           made.dwFileAttributes == basic.FileAttributes;
  }
};

}  // namespace

file_system::File::Native::~Native() {
  if (handle != INVALID_HANDLE_VALUE) {
    disarm(handle);
    CloseHandle(handle);
  }
}

file_system::FileSystem& file_system::systemFileSystem() {
  static WindowsFileSystem system;
  return system;
}
