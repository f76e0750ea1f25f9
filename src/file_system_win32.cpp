// The save's verbs on Windows, through the wide-character calls. A name
// is taken in the code page that the typed bytes are in.

#include <aclapi.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "file_system.h"
#include "standard_streams.h"

const char* const file_system::kLineEnd = "\r\n";

struct file_system::SaveHandles {
  std::wstring name;                           // as the user confirmed it
  DWORD attributes = INVALID_FILE_ATTRIBUTES;  // what kindOf() found
  std::wstring fullName;                  // the opened file's, from the root
  HANDLE opened = INVALID_HANDLE_VALUE;   // the name as the system opened it
  BY_HANDLE_FILE_INFORMATION found = {};  // that file as opened
  HANDLE newFile = INVALID_HANDLE_VALUE;
  std::wstring newName;  // from the root
  bool cleanupInstalled = false;
};

namespace {

using file_system::Identity;
using file_system::SaveHandles;
using file_system::Which;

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

// Whether Windows takes the last part of the name as a device rather than
// a file: it looks only at the part before the first dot or colon, less
// trailing spaces, so "nul.txt", "Con .log" and "NUL.txt.bak" all are.
bool namesADevice(std::wstring_view name) {
  if (hasDriveLetter(name)) {
    name.remove_prefix(2);
  }
  const std::size_t slash = name.find_last_of(L"\\/");
  if (slash != std::wstring_view::npos) {
    name.remove_prefix(slash + 1);
  }
  name = name.substr(0, name.find_first_of(L".:"));
  while (!name.empty() && name.back() == L' ') {
    name.remove_suffix(1);
  }
  constexpr std::wstring_view kDevices[] = {L"CON", L"PRN",    L"AUX",
                                            L"NUL", L"CONIN$", L"CONOUT$"};
  if (std::any_of(std::begin(kDevices), std::end(kDevices),
                  [name](std::wstring_view device) {
                    return equalsUpper(name, device);
                  })) {
    return true;
  }
  if (name.size() == 4 && (equalsUpper(name.substr(0, 3), L"COM") ||
                           equalsUpper(name.substr(0, 3), L"LPT"))) {
    // Windows counts the superscript digits too.
    const wchar_t digit = name[3];
    return (digit >= L'1' && digit <= L'9') || digit == L'\u00B9' ||
           digit == L'\u00B2' || digit == L'\u00B3';
  }
  return false;
}

// A colon anywhere but after a leading drive letter names a stream of a
// file, not a file: the record would be hidden inside another.
bool namesAStream(std::wstring_view name) {
  if (hasDriveLetter(name)) {
    name.remove_prefix(2);
  }
  return name.find(L':') != std::wstring_view::npos;
}

void closeHandle(HANDLE& handle) {
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
  }
}

// Windows drops a trailing dot or space from the last part of a name, so
// "rook.txt." would be saved as "rook.txt", a record the user never named.
bool endsInDotOrSpace(std::wstring_view name) {
  const std::size_t slash = name.find_last_of(L"\\/");
  if (slash != std::wstring_view::npos) {
    name.remove_prefix(slash + 1);
  }
  if (name.empty() || name == L"." || name == L"..") {
    return false;
  }
  return name.back() == L'.' || name.back() == L' ';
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

// The folder part of a full path, with its separator.
std::wstring folderOf(const std::wstring& fullName) {
  const std::size_t slash = fullName.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring()
                                     : fullName.substr(0, slash + 1);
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

// The handle itself, to be closed; cppcheck misses the reference.
// cppcheck-suppress constParameter
HANDLE& handleOf(SaveHandles& handles, Which which) {
  return which == Which::kOpened ? handles.opened : handles.newFile;
}

HANDLE handleOf(const SaveHandles& handles, Which which) {
  return which == Which::kOpened ? handles.opened : handles.newFile;
}

const std::wstring& nameOf(const SaveHandles& handles, Which which) {
  return which == Which::kOpened ? handles.fullName : handles.newName;
}

Identity identityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  Identity identity;
  identity.volume = info.dwVolumeSerialNumber;
  identity.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32U) |
                   info.nFileIndexLow;
  return identity;
}

// `\\?\C:\...` and `\\.\C:\...` name files too; the checks of a name look
// past the prefix. Returns whether there was one.
bool dropLongPathPrefix(std::wstring_view& name) {
  if (name.size() >= 4 && name[0] == L'\\' && name[1] == L'\\' &&
      (name[2] == L'?' || name[2] == L'.') && name[3] == L'\\') {
    name.remove_prefix(4);
    return true;
  }
  return false;
}

// The path the opened file has, its links followed: the file it points to
// is the record, and its folder the one a new file goes in.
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

// The file under `name` now, opened for nothing but `access`.
HANDLE openExisting(const std::wstring& name, DWORD access) {
  return CreateFileW(name.c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                     nullptr);
}

bool identityOfHandle(HANDLE file, Identity& identity) {
  BY_HANDLE_FILE_INFORMATION info = {};
  if (GetFileInformationByHandle(file, &info) == 0) {
    return false;
  }
  identity = identityOf(info);
  return true;
}

// Removes `name` through a handle known to be the file `only`, never a
// file that has taken the name meanwhile.
void removeIfSame(const wchar_t* name, const Identity& only) {
  HANDLE file = CreateFileW(
      name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return;
  }
  Identity now;
  if (identityOfHandle(file, now) && now == only) {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                               sizeof disposition);
  }
  CloseHandle(file);
}

// ---- What a console's Ctrl-C, Ctrl-Break or close removes first

CRITICAL_SECTION cleanupLock;
INIT_ONCE cleanupLockMade = INIT_ONCE_STATIC_INIT;
bool cleanupArmed = false;
wchar_t cleanupName[32768];
Identity cleanupFile;

BOOL CALLBACK makeCleanupLock(PINIT_ONCE /*once*/, PVOID /*parameter*/,
                              PVOID* /*context*/) {
  InitializeCriticalSection(&cleanupLock);
  return TRUE;
}

void lockCleanup() {
  InitOnceExecuteOnce(&cleanupLockMade, makeCleanupLock, nullptr, nullptr);
  EnterCriticalSection(&cleanupLock);
}

// Runs on a thread of its own; waits for a held step to end. FALSE: the
// next handler, the system's, then ends the program as it would have.
BOOL WINAPI onConsoleEvent(DWORD /*event*/) {
  lockCleanup();
  if (cleanupArmed) {
    removeIfSame(cleanupName, cleanupFile);
    cleanupArmed = false;
  }
  LeaveCriticalSection(&cleanupLock);
  return FALSE;
}

}  // namespace

namespace file_system {

SaveHandles* newSaveHandles() { return new SaveHandles; }

void deleteSaveHandles(SaveHandles* handles) {
  disarmCleanup();
  if (handles->cleanupInstalled) {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  }
  closeHandle(handles->newFile);
  closeHandle(handles->opened);
  delete handles;
}

int kindOf(SaveHandles& handles, const std::string& name, Kind& kind) {
  if (!toWide(name, handles.name)) {
    return EILSEQ;
  }
  std::wstring_view checked = handles.name;
  const bool literal = dropLongPathPrefix(checked);
  if (namesADevice(checked)) {
    kind = Kind::kNotAFile;
    return 0;
  }
  // Behind `\\?\` the system stores a trailing dot or space as typed.
  if (namesAStream(checked) || (!literal && endsInDotOrSpace(checked))) {
    kind = Kind::kStoredAsAnother;
    return 0;
  }
  handles.attributes = GetFileAttributesW(handles.name.c_str());
  const DWORD attributes = handles.attributes;
  kind = attributes == INVALID_FILE_ATTRIBUTES          ? Kind::kAbsent
         : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::kDirectory
         : (attributes & FILE_ATTRIBUTE_DEVICE) != 0    ? Kind::kNotAFile
                                                        : Kind::kRegular;
  return 0;
}

int openName(SaveHandles& handles, bool& created) {
  created = false;
  const DWORD attributes = handles.attributes;
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return EACCES;  // what the C runtime answers to writing a directory
    }
    // Windows refuses to write a read-only file to every user; Wine lets
    // root do it, so the refusal is made here for both.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      return EACCES;
    }
  }
  handles.opened =
      CreateFileW(handles.name.c_str(), GENERIC_WRITE | READ_CONTROL,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handles.opened == INVALID_HANDLE_VALUE) {
    return lastError();
  }
  // Wine says "already exists" where it made the file a link to nothing
  // names; a name that was not there before is made all the same.
  created = GetLastError() != ERROR_ALREADY_EXISTS;
  if (GetFileType(handles.opened) != FILE_TYPE_DISK) {
    return 0;
  }
  if (GetFileInformationByHandle(handles.opened, &handles.found) == 0) {
    return lastError();
  }
  LARGE_INTEGER size = {};
  created = (created || attributes == INVALID_FILE_ATTRIBUTES) &&
            GetFileSizeEx(handles.opened, &size) != 0 && size.QuadPart == 0;
  handles.fullName = finalPathOf(handles.opened);
  if (handles.fullName.empty()) {
    handles.fullName = fullPathOf(handles.name);
  }
  return 0;
}

int factsOf(const SaveHandles& handles, Which which, Facts& facts) {
  const HANDLE file = handleOf(handles, which);
  facts.regular = GetFileType(file) == FILE_TYPE_DISK;
  if (!facts.regular) {
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info = {};
  FILE_STANDARD_INFO standard = {};
  if (GetFileInformationByHandle(file, &info) == 0 ||
      GetFileInformationByHandleEx(file, FileStandardInfo, &standard,
                                   sizeof standard) == 0) {
    return lastError();
  }
  facts.identity = identityOf(info);
  facts.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  facts.keepsData = true;
  facts.size = standard.EndOfFile.QuadPart;
  facts.allocated = standard.AllocationSize.QuadPart;
  return 0;
}

bool standardStream(int fd, Identity& identity) {
  const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  const HANDLE stream = GetStdHandle(which[fd]);
  return stream != nullptr && stream != INVALID_HANDLE_VALUE &&
         GetFileType(stream) == FILE_TYPE_DISK &&
         identityOfHandle(stream, identity);
}

Surroundings surroundingsOf(const SaveHandles& handles) {
  Surroundings around;
  around.located = !handles.fullName.empty();
  PSID owner = nullptr;
  PACL dacl = nullptr;
  SecurityDescriptor descriptor;
  // A new file is always its maker's, and nobody else's can be given to it.
  around.ownerGiven = around.located &&
                      securityOf(handles.fullName, owner, dacl, descriptor) &&
                      ownedByThisUser(owner);
  around.folderTakesNames = true;  // the new file's creation tells
  around.folderFixed = false;
  around.mountPoint = false;
  around.attributesGiven = true;  // giveProtections() compares them
  return around;
}

int makeNewFile(SaveHandles& handles, const std::string& name) {
  const std::wstring full =
      folderOf(handles.fullName) + std::wstring(name.begin(), name.end());
  handles.newFile =
      CreateFileW(full.c_str(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL, 0,
                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handles.newFile == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_FILE_EXISTS ? EEXIST : lastError();
  }
  handles.newName = full;
  return 0;
}

int giveProtections(SaveHandles& handles, bool& all) {
  all = false;
  // Hidden, system and the rest; read-only was refused at the open.
  FILE_BASIC_INFO basic = {};
  basic.FileAttributes = handles.found.dwFileAttributes &
                         ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (basic.FileAttributes == 0) {
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  }
  if (SetFileInformationByHandle(handles.newFile, FileBasicInfo, &basic,
                                 sizeof basic) == 0) {
    return lastError();
  }
  // The access list is the one the folder gave the new file, never one
  // set on it: Wine maps a list set on a file to Unix modes wider than the
  // file had. Where the two differ, the new file cannot take the old one's.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  SecurityDescriptor descriptor;
  PSID madeOwner = nullptr;
  PACL madeDacl = nullptr;
  SecurityDescriptor madeDescriptor;
  BY_HANDLE_FILE_INFORMATION made = {};
  if (!securityOf(handles.fullName, owner, dacl, descriptor) ||
      !securityOf(handles.newName, madeOwner, madeDacl, madeDescriptor) ||
      GetFileInformationByHandle(handles.newFile, &made) == 0) {
    return lastError();
  }
  all = sameAccessList(dacl, madeDacl) &&
        made.dwFileAttributes == basic.FileAttributes;
  return 0;
}

int giveWhatWritingClears(SaveHandles& /*handles*/, Which /*which*/) {
  return 0;  // a write clears nothing here
}

int writeAt(SaveHandles& handles, Which which, std::int64_t offset,
            const char* data, std::size_t size) {
  const HANDLE file = handleOf(handles, which);
  while (size != 0) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
    at.OffsetHigh =
        static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32U);
    DWORD written = 0;
    const DWORD chunk =
        size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (WriteFile(file, data, chunk, &written, &at) == 0) {
      return lastError();
    }
    if (written == 0) {
      return EIO;
    }
    data += written;
    offset += written;
    size -= written;
  }
  return 0;
}

int setLength(SaveHandles& handles, Which which, std::int64_t length) {
  FILE_END_OF_FILE_INFO end = {};
  end.EndOfFile.QuadPart = length;
  return SetFileInformationByHandle(handleOf(handles, which), FileEndOfFileInfo,
                                    &end, sizeof end) != 0
             ? 0
             : lastError();
}

int sync(SaveHandles& handles, Which which) {
  return FlushFileBuffers(handleOf(handles, which)) != 0 ? 0 : lastError();
}

int close(SaveHandles& handles, Which which) {
  HANDLE& file = handleOf(handles, which);
  const HANDLE handle = file;
  file = INVALID_HANDLE_VALUE;
  return handle == INVALID_HANDLE_VALUE || CloseHandle(handle) != 0
             ? 0
             : lastError();
}

int reserve(SaveHandles& /*handles*/, std::int64_t /*length*/, bool& reserved) {
  reserved = false;  // Wine takes room only by writing
  return 0;
}

std::int64_t freeBytes(const SaveHandles& handles) {
  ULARGE_INTEGER available = {};
  if (GetDiskFreeSpaceExW(folderOf(handles.fullName).c_str(), &available,
                          nullptr, nullptr) == 0) {
    return -1;
  }
  return static_cast<std::int64_t>(available.QuadPart);
}

std::int64_t longestFile() { return std::numeric_limits<std::int64_t>::max(); }

int exchange(SaveHandles& /*handles*/, bool& exchanged) {
  exchanged = false;  // Windows has no such call
  return 0;
}

int renameOver(SaveHandles& handles, bool& inUse) {
  inUse = false;
  // Wine refuses to rename over a file that any handle holds, this
  // program's own included.
  closeHandle(handles.opened);
  if (MoveFileExW(handles.newName.c_str(), handles.fullName.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
    return 0;
  }
  const DWORD error = GetLastError();
  inUse = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
          error == ERROR_LOCK_VIOLATION;
  return inUse ? 0 : errnoFrom(error);
}

int reopen(SaveHandles& handles) {
  handles.opened =
      CreateFileW(handles.fullName.c_str(), GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return handles.opened != INVALID_HANDLE_VALUE ? 0 : lastError();
}

int identityUnder(const SaveHandles& handles, Which which, Identity& identity) {
  HANDLE now = openExisting(nameOf(handles, which), 0);
  if (now == INVALID_HANDLE_VALUE) {
    return lastError();
  }
  const bool known = identityOfHandle(now, identity);
  const int error = known ? 0 : lastError();
  CloseHandle(now);
  return error;
}

void removeName(SaveHandles& handles, Which which, const Identity& only) {
  if (which == Which::kOpened) {
    closeHandle(handles.opened);
  }
  if (!nameOf(handles, which).empty()) {
    removeIfSame(nameOf(handles, which).c_str(), only);
  }
}

int syncFolder(SaveHandles& /*handles*/, bool& synced) {
  synced = false;  // a rename is written through, and a folder has no sync
  return 0;
}

void prepareCleanup(SaveHandles& handles) {
  handles.cleanupInstalled = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

void hold() { lockCleanup(); }

void letIn() { LeaveCriticalSection(&cleanupLock); }

void armCleanup(SaveHandles& handles, Which which, const Identity& only) {
  lockCleanup();
  const std::wstring& name = nameOf(handles, which);
  cleanupArmed = !name.empty() && name.size() < std::size(cleanupName);
  if (cleanupArmed) {
    std::copy(name.begin(), name.end(), cleanupName);
    cleanupName[name.size()] = L'\0';
    cleanupFile = only;
  }
  LeaveCriticalSection(&cleanupLock);
}

void disarmCleanup() {
  lockCleanup();
  cleanupArmed = false;
  LeaveCriticalSection(&cleanupLock);
}

unsigned long long uniqueNumber() {
  return GetTickCount64() ^
         (static_cast<unsigned long long>(GetCurrentProcessId()) << 20U);
}

}  // namespace file_system
