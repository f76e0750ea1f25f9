// The save's verbs on Windows, through the wide-character calls. A name
// is taken in the code page that the typed bytes are in; a file is known
// by its full path once located.

#include <aclapi.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_system.h"
#include "standard_streams.h"
#include "text_limits.h"

namespace file_system {

struct File::Native {
  Native() = default;
  ~Native() {
    if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
    }
  }
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;

  HANDLE handle = INVALID_HANDLE_VALUE;
  bool locked = false;  // by this handle
  std::wstring name;    // as typed, or from the root once located
  Identity identity;
};

struct Directory::Native {
  std::wstring path;  // with its separator; empty: the working directory
};

void File::Close::operator()(Native* native) const { delete native; }
void Directory::Close::operator()(Native* native) const { delete native; }
Identity File::identity() const {
  return native_ ? native_->identity : Identity{};
}
Directory::Directory() : native_(new Native) {}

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

// `\\?\` hands the rest of the name to the file system as it is; `\\.\`
// names a device or a file, with the name normalised as any other.
// `\??\` is the same as `\\?\` to the system.
enum class Prefix { kNone, kLiteral, kDevice };
Prefix dropPrefix(std::wstring_view& name) {
  if (name.size() < 4 || name[0] != L'\\' || name[3] != L'\\') {
    return Prefix::kNone;
  }
  Prefix prefix = Prefix::kNone;
  if (name[1] == L'\\' && (name[2] == L'?' || name[2] == L'.')) {
    prefix = name[2] == L'?' ? Prefix::kLiteral : Prefix::kDevice;
  } else if (name[1] == L'?' && name[2] == L'?') {
    prefix = Prefix::kLiteral;
  }
  if (prefix != Prefix::kNone) {
    name.remove_prefix(4);
  }
  return prefix;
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

// The directory part of a full path, with its separator.
std::wstring directoryPartOf(const std::wstring& fullName) {
  const std::size_t slash = fullName.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring()
                                     : fullName.substr(0, slash + 1);
}

// A part of more than 85 UTF-16 units may be more than 255 bytes in
// UTF-8, which Wine cuts where a character would cross that bound, and
// then reaches or makes the shorter name; Windows stores a name as typed.
constexpr std::size_t kNeverCut = 85;

// Whether `ask(begin, end)` holds for a part of the full path `full` that
// Wine may have cut, or its last part; the first part (a drive, a server)
// is never asked about.
template <typename Ask>
bool anyPart(const std::wstring& full, Ask ask) {
  std::size_t begin = 0;
  while (begin < full.size()) {
    std::size_t end = full.find_first_of(L"\\/", begin);
    const bool last = end == std::wstring::npos;
    if (last) {
      end = full.size();
    }
    if ((last || end - begin > kNeverCut) && begin != 0 && end != begin &&
        ask(begin, end)) {
      return true;
    }
    begin = end + 1;
  }
  return false;
}

// Whether an entry the search `mask` lists answers `matches`; nothing
// where none is listed, with GetLastError() saying why.
template <typename Matches>
std::optional<bool> anyEntry(const std::wstring& mask, Matches matches) {
  WIN32_FIND_DATAW found = {};
  const HANDLE search = FindFirstFileW(mask.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  bool matched = false;
  do {
    matched = matches(found);
  } while (!matched && FindNextFileW(search, &found) != 0);
  FindClose(search);
  return matched;
}

// Whether the part of `full` from `begin` to `end` names an entry of its
// directory, by its name or its short name, in any case. Asked with a
// mask, since asked for the name itself Wine answers with that name,
// whatever entry it reached. Where the directory cannot be listed, there
// is nothing to hold the name against.
bool partReached(const std::wstring& full, std::size_t begin, std::size_t end) {
  const std::wstring typed = full.substr(begin, end - begin);
  const auto same = [&typed](const wchar_t* name) {
    return CompareStringOrdinal(name, -1, typed.c_str(),
                                static_cast<int>(typed.size()),
                                TRUE) == CSTR_EQUAL;
  };
  const std::optional<bool> reached = anyEntry(
      full.substr(0, end) + L"*", [&same](const WIN32_FIND_DATAW& found) {
        return same(found.cFileName) || same(found.cAlternateFileName);
      });
  return reached ? *reached : GetLastError() != ERROR_FILE_NOT_FOUND;
}

// Whether a part of `wide` that Wine may cut already leads to an entry
// whose name it begins with and is longer than: the cut name. Its whole
// directory is listed, since Wine finds nothing for a mask it would have
// to cut, and lists no link to nothing.
bool wouldBeCut(const std::wstring& wide) {
  const std::wstring full = fullPathOf(wide);
  return anyPart(full, [&full](std::size_t begin, std::size_t end) {
    if (end - begin <= kNeverCut) {
      return false;
    }
    const std::wstring typed = full.substr(begin, end - begin);
    return anyEntry(full.substr(0, begin) + L"*",
                    [&typed](const WIN32_FIND_DATAW& found) {
                      const int length = lstrlenW(found.cFileName);
                      return length > 0 &&
                             static_cast<std::size_t>(length) < typed.size() &&
                             CompareStringOrdinal(found.cFileName, length,
                                                  typed.c_str(), length,
                                                  TRUE) == CSTR_EQUAL;
                    })
        .value_or(false);
  });
}

// Whether every part of `wide` Wine may have cut, and its last, is the
// entry the open reached.
bool reachesTypedName(const std::wstring& wide) {
  const std::wstring full = fullPathOf(wide);
  return !anyPart(full, [&full](std::size_t begin, std::size_t end) {
    return !partReached(full, begin, end);
  });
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

Identity identityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  Identity identity;
  identity.volume = info.dwVolumeSerialNumber;
  identity.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32U) |
                   info.nFileIndexLow;
  return identity;
}

bool identityOfHandle(HANDLE file, Identity& identity) {
  BY_HANDLE_FILE_INFORMATION info = {};
  if (GetFileInformationByHandle(file, &info) == 0) {
    return false;
  }
  identity = identityOf(info);
  return true;
}

// The file under `name` now, sharing everything with whoever else has it.
// `flags`: FILE_FLAG_OPEN_REPARSE_POINT for the name's own file, not a
// link's.
HANDLE openExisting(const std::wstring& name, DWORD access, DWORD flags) {
  return CreateFileW(name.c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, flags, nullptr);
}

Result<Identity> identityUnderName(const std::wstring& name, DWORD flags) {
  HANDLE now = openExisting(name, 0, FILE_FLAG_BACKUP_SEMANTICS | flags);
  if (now == INVALID_HANDLE_VALUE) {
    return {lastError(), {}};
  }
  Identity identity;
  const bool known = identityOfHandle(now, identity);
  const int error = known ? 0 : lastError();
  CloseHandle(now);
  return {error, identity};
}

// A file, with who it is.
Result<File> fileFor(HANDLE handle, const std::wstring& name) {
  auto native = std::make_unique<File::Native>();
  native->handle = handle;
  native->name = name;
  // A device or a pipe has no identity of a file; status() says what it is.
  if (GetFileType(handle) == FILE_TYPE_DISK &&
      !identityOfHandle(handle, native->identity)) {
    const int error = lastError();
    native->handle = INVALID_HANDLE_VALUE;
    CloseHandle(handle);
    return {error, File()};
  }
  return {0, File(native.release())};
}

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreer>;

// The owner and the access list of a file, read through its name.
bool securityOf(const std::wstring& name, PSID& owner, PACL& dacl,
                SecurityDescriptor& descriptor) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD error = GetNamedSecurityInfoW(
      name.c_str(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
      &dacl, nullptr, &raw);
  descriptor.reset(raw);
  return error == ERROR_SUCCESS;
}

// Whether the running user owns the file: a new file is always its
// maker's, and nobody else's can be given to it.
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

// ---- What a console's Ctrl-C, Ctrl-Break or close removes first

CRITICAL_SECTION cleanupLock;
INIT_ONCE cleanupLockMade = INIT_ONCE_STATIC_INIT;
bool armed = false;
std::wstring armedName;
Identity armedFile;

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

// The one removal, for the console's handler and the save alike: the armed
// name, through a handle known to be the armed file, never a file that has
// taken the name meanwhile. The save's own handles share deletion.
int removeArmedFile() {
  lockCleanup();
  int error = 0;
  if (armed) {
    HANDLE file = openExisting(armedName, DELETE, FILE_FLAG_OPEN_REPARSE_POINT);
    if (file != INVALID_HANDLE_VALUE) {
      Identity now;
      FILE_DISPOSITION_INFO disposition = {};
      disposition.DeleteFile = TRUE;
      if (identityOfHandle(file, now) && now == armedFile &&
          SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                     sizeof disposition) == 0) {
        error = lastError();
      }
      CloseHandle(file);
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND &&
               GetLastError() != ERROR_PATH_NOT_FOUND) {
      error = lastError();
    }
    armed = false;
  }
  unlockCleanup();
  return error;
}

// Runs on a thread of its own, and waits for a step while signals are
// blocked. FALSE: the next handler, the system's, then ends the program
// as it would have.
BOOL WINAPI onConsoleEvent(DWORD /*event*/) {
  static_cast<void>(removeArmedFile());
  return FALSE;
}

class WindowsFileSystem final : public file_system::FileSystem {
 public:
  Result<file_system::Kind> lookUp(const std::string& name) override {
    using file_system::Kind;
    // Windows takes names of more bytes than the console keeps of a word:
    // one as long as that may have been cut, and is not the name typed.
    if (name.size() >= kLongestKeptText) {
      return {ENAMETOOLONG, Kind::kAbsent};
    }
    std::wstring wide;
    if (!toWide(name, wide)) {
      return {EILSEQ, Kind::kAbsent};
    }
    // Longer than any path a Windows call takes, `\\?\` or not; Wine
    // would call it missing instead.
    if (wide.size() > kLongestPath) {
      return {ENAMETOOLONG, Kind::kAbsent};
    }
    std::wstring_view checked = wide;
    const bool literal = dropPrefix(checked) == Prefix::kLiteral;
    // Behind `\\?\` a device's name and a trailing dot or space are a
    // file's name as typed.
    if (!literal && namesADevice(checked)) {
      return {0, Kind::kNotAFile};
    }
    if (namesAStream(checked) || (!literal && notStoredAsTyped(checked)) ||
        (literal && hasDotPart(checked))) {
      return {0, Kind::kNotStoredAsTyped};
    }
    // A part Wine would cut may already lead somewhere, a link to nothing
    // included: an open would reach that, or make what it names.
    if (wouldBeCut(wide)) {
      return {ENAMETOOLONG, Kind::kAbsent};
    }
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        return {0, Kind::kAbsent};
      }
      return {errnoFrom(error), Kind::kAbsent};
    }
    return {0, (attributes & FILE_ATTRIBUTE_DEVICE) != 0 ? Kind::kNotAFile
                                                         : Kind::kExisting};
  }

  Result<File> open(const std::string& name, file_system::Open how,
                    file_system::Access access) override {
    std::wstring wide;
    if (!toWide(name, wide)) {
      return {EILSEQ, File()};
    }
    if (how != file_system::Open::kCreate) {
      const DWORD attributes = GetFileAttributesW(wide.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES) {
        // What the C runtime answers to writing a directory; and Windows
        // refuses to write a read-only file to every user, where Wine lets
        // root do it.
        if ((attributes &
             (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
          return {EACCES, File()};
        }
      }
    }
    const HANDLE handle = CreateFileW(
        wide.c_str(), desiredAccess(access),
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        how == file_system::Open::kCreate ? CREATE_NEW : OPEN_ALWAYS,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      return {lastError(), File()};
    }
    // OPEN_ALWAYS says whether the file was there; under Wine it may have
    // been made through a link the cut name reached, which Wine does not
    // list.
    const bool made = how == file_system::Open::kCreate ||
                      GetLastError() != ERROR_ALREADY_EXISTS;
    if (!reachesTypedName(wide)) {
      // What this open made, under another name, goes by the path it has.
      const std::wstring path = made ? finalPathOf(handle) : std::wstring();
      CloseHandle(handle);
      if (!path.empty()) {
        DeleteFileW(path.c_str());
      }
      return {ENAMETOOLONG, File()};
    }
    return fileFor(handle, wide);
  }

  Result<file_system::Status> status(const File& file) override {
    file_system::Status status;
    const HANDLE handle = file.native().handle;
    if (GetFileType(handle) != FILE_TYPE_DISK) {
      return {0, status};  // not regular
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    FILE_STANDARD_INFO standard = {};
    if (GetFileInformationByHandle(handle, &info) == 0 ||
        GetFileInformationByHandleEx(handle, FileStandardInfo, &standard,
                                     sizeof standard) == 0) {
      return {lastError(), status};
    }
    status.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    status.size = standard.EndOfFile.QuadPart;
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

  Result<Identity> identityOf(const std::string& name) override {
    std::wstring wide;
    if (!toWide(name, wide)) {
      return {EILSEQ, {}};
    }
    return identityUnderName(wide, 0);
  }

  Result<Directory> locate(File& file, const std::string& /*name*/) override {
    // Links followed: the file a link points to is the record, and its
    // directory the one a temporary file goes in.
    std::wstring full = finalPathOf(file.native().handle);
    if (full.empty()) {
      full = fullPathOf(file.native().name);
    }
    if (full.empty()) {
      return {lastError(), Directory()};
    }
    auto native = std::make_unique<Directory::Native>();
    native->path = directoryPartOf(full);
    file.native().name = full;
    return {0, Directory(native.release())};
  }

  Directory workingDirectory() override { return Directory(); }

  Result<bool> isAppendOnlyOrImmutable(
      const Directory& /*directory*/) override {
    return {0, false};  // a directory has no such attributes here
  }

  int lock(File& file) override {
    // LockFileEx would refuse the handle's own lock.
    if (file.native().locked) {
      return 0;
    }
    // One byte far past any record's end, so that what the lock keeps out
    // is other saves, never a reader.
    OVERLAPPED where = at(0x7FFFFFFF00000000LL);
    if (LockFileEx(file.native().handle,
                   LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &where) != 0) {
      file.native().locked = true;
      return 0;
    }
    const DWORD error = GetLastError();
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING
               ? EWOULDBLOCK
               : errnoFrom(error);
  }

  Result<File> createTemporary(Directory& directory,
                               const std::string& name) override {
    const std::wstring full =
        directory.native().path + std::wstring(name.begin(), name.end());
    // Shared for deletion only, so that its removal by name works while it
    // is open.
    const HANDLE handle = CreateFileW(
        full.c_str(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL,
        FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      return {GetLastError() == ERROR_FILE_EXISTS ? EEXIST : lastError(),
              File()};
    }
    return fileFor(handle, full);
  }

  bool give(file_system::Protection what, const File& from, File& to) override {
    using file_system::Protection;
    switch (what) {
      case Protection::kOwner: {
        PSID owner = nullptr;
        PACL dacl = nullptr;
        SecurityDescriptor descriptor;
        return securityOf(from.native().name, owner, dacl, descriptor) &&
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

  // Wine renames no file that a handle holds, the save's own included.
  int close(File& file) {
    HANDLE& handle = file.native().handle;
    const HANDLE closing = handle;
    handle = INVALID_HANDLE_VALUE;
    file.native().locked = false;
    return closing == INVALID_HANDLE_VALUE || CloseHandle(closing) != 0
               ? 0
               : lastError();
  }

  std::int64_t fileSizeLimit() override {
    return std::numeric_limits<std::int64_t>::max();
  }

  Result<bool> exchange(Directory& /*directory*/, File& /*a*/,
                        File& /*b*/) override {
    return {0, false};  // Windows has no such call
  }

  int rename(Directory& /*directory*/, File& from, File& over) override {
    // Wine refuses to rename a file, or over one, that any handle holds,
    // this program's own included. A file index is not handed on the way
    // an inode number is, so the checks after need no handle.
    static_cast<void>(close(from));
    static_cast<void>(close(over));
    if (MoveFileExW(from.native().name.c_str(), over.native().name.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
      return lastError();
    }
    from.native().name = over.native().name;
    over.native().name.clear();
    return 0;
  }

  int reopen(Directory& /*directory*/, File& file,
             file_system::Access access) override {
    if (file.native().handle != INVALID_HANDLE_VALUE) {
      return 0;
    }
    const HANDLE handle = openExisting(
        file.native().name, desiredAccess(access), FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE) {
      return lastError();
    }
    Identity identity;
    if (!identityOfHandle(handle, identity)) {
      const int error = lastError();
      CloseHandle(handle);
      return error;
    }
    file.native().handle = handle;
    file.native().locked = false;
    file.native().identity = identity;
    return 0;
  }

  Result<Identity> identityUnder(const Directory& /*directory*/,
                                 const File& file) override {
    return identityUnderName(file.native().name, FILE_FLAG_OPEN_REPARSE_POINT);
  }

  int syncDirectory(Directory& /*directory*/) override {
    return 0;  // a rename is written through, and a directory has no sync
  }

  void startCleanup() override {
    cleanupInstalled_ = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
  }

  void endCleanup() override {
    disarm();
    if (cleanupInstalled_) {
      SetConsoleCtrlHandler(onConsoleEvent, FALSE);
      cleanupInstalled_ = false;
    }
  }

  void blockSignals() override { lockCleanup(); }

  void unblockSignals() override { unlockCleanup(); }

  void arm(const Directory& /*directory*/, const File& file) override {
    lockCleanup();
    armedName = file.native().name;
    armedFile = file.identity();
    armed = !armedName.empty();
    unlockCleanup();
  }

  void disarm() override {
    lockCleanup();
    armed = false;
    unlockCleanup();
  }

  int removeArmed() override { return removeArmedFile(); }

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

  // The access list is the one the directory gave the temporary file, never
  // one set on it: Wine maps a list set on a file to Unix modes wider than
  // the file had. Where the two differ, it cannot take the record's.
  static bool sameAccessLists(const File& from, const File& to) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    SecurityDescriptor descriptor;
    PSID newOwner = nullptr;
    PACL newDacl = nullptr;
    SecurityDescriptor newDescriptor;
    return securityOf(from.native().name, owner, dacl, descriptor) &&
           securityOf(to.native().name, newOwner, newDacl, newDescriptor) &&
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

  bool cleanupInstalled_ = false;
};

}  // namespace

file_system::FileSystem& file_system::systemFileSystem() {
  static WindowsFileSystem system;
  return system;
}
