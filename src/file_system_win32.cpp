#include <aclapi.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "file_replacement.h"
#include "file_system.h"

struct file_system::SaveHandles {
  std::wstring name;                       // as the user confirmed it
  std::wstring fullName;                   // the same, from the root
  HANDLE target = INVALID_HANDLE_VALUE;    // the name as the system opened it
  BY_HANDLE_FILE_INFORMATION opened = {};  // what that open found
  HANDLE newFile = INVALID_HANDLE_VALUE;
  std::wstring newName;  // from the root
};

namespace {

using SaveHandles = file_system::SaveHandles;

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

// The code page of the typed bytes: the console's own where the user
// typed them at one, else the ANSI code page, which the C runtime uses.
UINT typedCodePage() {
  DWORD mode = 0;
  if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0) {
    return GetConsoleCP();
  }
  return CP_ACP;
}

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

bool sameFile(const BY_HANDLE_FILE_INFORMATION& a,
              const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
         a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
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

// `data` as the C runtime's text mode stores it: each '\n' as CR LF.
std::string storedText(const char* data, std::size_t size) {
  std::string text;
  text.reserve(size + size / 8);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      text.push_back('\r');
    }
    text.push_back(data[i]);
  }
  return text;
}

int writeAll(HANDLE file, const char* next, std::size_t left) {
  while (left != 0) {
    DWORD written = 0;
    const DWORD chunk =
        left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    if (WriteFile(file, next, chunk, &written, nullptr) == 0) {
      return lastError();
    }
    if (written == 0) {
      return EIO;
    }
    next += written;
    left -= written;
  }
  return 0;
}

bool moveTo(HANDLE file, LONGLONG offset) {
  LARGE_INTEGER at = {};
  at.QuadPart = offset;
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != 0;
}

// The name opened again with `access`, if it still holds the file that
// was opened; otherwise INVALID_HANDLE_VALUE, with the last error
// ERROR_SUCCESS where another file holds the name.
HANDLE openOpenedAgain(const SaveHandles& system, DWORD access) {
  if (system.fullName.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE now =
      CreateFileW(system.fullName.c_str(), access,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (now == INVALID_HANDLE_VALUE) {
    return now;
  }
  BY_HANDLE_FILE_INFORMATION found = {};
  if (GetFileInformationByHandle(now, &found) == 0) {
    const DWORD error = GetLastError();
    closeHandle(now);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  if (!sameFile(found, system.opened)) {
    closeHandle(now);
    SetLastError(ERROR_SUCCESS);
  }
  return now;
}

}  // namespace

namespace file_system {

SaveHandles* newSaveHandles() { return new SaveHandles; }

void deleteSaveHandles(SaveHandles* system) {
  closeHandle(system->newFile);
  closeHandle(system->target);
  delete system;
}

int checkName(SaveHandles& system, const std::string& filename) {
  if (!toWide(filename, system.name)) {
    return EILSEQ;
  }
  if (namesADevice(system.name)) {
    return kNotARegularFile;
  }
  if (namesAStream(system.name) || endsInDotOrSpace(system.name)) {
    return EINVAL;
  }
  return 0;
}

int openTarget(SaveHandles& system, bool& created) {
  const DWORD attributes = GetFileAttributesW(system.name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return EACCES;  // what the C runtime answers to writing a directory
    }
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
      return kNotARegularFile;
    }
    // Windows refuses to write a read-only file to every user; Wine lets
    // root do it, so the check is made here for both.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      return EACCES;
    }
  }
  system.target =
      CreateFileW(system.name.c_str(), GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (system.target == INVALID_HANDLE_VALUE) {
    return lastError();
  }
  created = GetLastError() != ERROR_ALREADY_EXISTS;
  if (GetFileType(system.target) != FILE_TYPE_DISK) {
    closeHandle(system.target);
    return kNotARegularFile;
  }
  if (GetFileInformationByHandle(system.target, &system.opened) == 0) {
    return lastError();
  }
  system.fullName = fullPathOf(system.name);
  return 0;
}

bool mayReplaceByRename(SaveHandles& system) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  SecurityDescriptor descriptor;
  return !system.fullName.empty() &&
         securityOf(system.fullName, owner, dacl, descriptor) &&
         ownedByThisUser(owner);
}

int makeNewFile(SaveHandles& system, const std::string& name) {
  const std::wstring full =
      folderOf(system.fullName) + std::wstring(name.begin(), name.end());
  system.newFile =
      CreateFileW(full.c_str(), GENERIC_WRITE | WRITE_DAC, 0, nullptr,
                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (system.newFile == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_FILE_EXISTS ? EEXIST : lastError();
  }
  system.newName = full;
  return 0;
}

int giveProtections(SaveHandles& system) {
  // Hidden, system and the rest; read-only was refused at the open.
  FILE_BASIC_INFO basic = {};
  basic.FileAttributes = system.opened.dwFileAttributes &
                         ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (basic.FileAttributes == 0) {
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  }
  if (SetFileInformationByHandle(system.newFile, FileBasicInfo, &basic,
                                 sizeof basic) == 0) {
    return lastError();
  }
  // The access list is the one the folder gave the new file, never one
  // set on it: Wine maps a list set on a file to Unix modes wider than the
  // file had. Where the two differ, the old record is written in place.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  SecurityDescriptor descriptor;
  PSID newOwner = nullptr;
  PACL newDacl = nullptr;
  SecurityDescriptor newDescriptor;
  BY_HANDLE_FILE_INFORMATION made = {};
  if (!securityOf(system.fullName, owner, dacl, descriptor) ||
      !securityOf(system.newName, newOwner, newDacl, newDescriptor) ||
      !sameAccessList(dacl, newDacl) ||
      GetFileInformationByHandle(system.newFile, &made) == 0 ||
      made.dwFileAttributes != basic.FileAttributes) {
    return EACCES;
  }
  return 0;
}

int write(const SaveHandles& system, const char* data, std::size_t size) {
  const std::string text = storedText(data, size);
  return writeAll(
      system.newFile != INVALID_HANDLE_VALUE ? system.newFile : system.target,
      text.data(), text.size());
}

int commitNewFile(SaveHandles& system) {
  if (FlushFileBuffers(system.newFile) == 0) {
    return lastError();
  }
  closeHandle(system.newFile);
  // The name must still hold the file that was opened.
  HANDLE now = openOpenedAgain(system, 0);
  if (now == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_SUCCESS ? EAGAIN : lastError();
  }
  closeHandle(now);
  closeHandle(system.target);
  if (MoveFileExW(system.newName.c_str(), system.fullName.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    return lastError();
  }
  system.newName.clear();
  return 0;
}

void removeNewFile(SaveHandles& system) {
  closeHandle(system.newFile);
  if (!system.newName.empty()) {
    DeleteFileW(system.newName.c_str());
    system.newName.clear();
  }
}

int reserveInPlace(SaveHandles& system, const char* data, std::size_t size,
                   bool& reserved) {
  reserved = false;
  const std::string text = storedText(data, size);
  const auto length = static_cast<LONGLONG>(text.size());
  LARGE_INTEGER end = {};
  if (GetFileSizeEx(system.target, &end) == 0) {
    return 0;
  }
  if (length <= end.QuadPart) {
    reserved = true;  // the old record's own bytes take the new one
    return 0;
  }
  // The room is taken by writing the part past the old end first, the one
  // way that Wine takes room too. Where there is none, the file is cut
  // back to its old end: the old record, whole.
  int error =
      moveTo(system.target, end.QuadPart)
          ? writeAll(system.target, text.data() + end.QuadPart,
                     text.size() - static_cast<std::size_t>(end.QuadPart))
          : lastError();
  if (error != 0 && moveTo(system.target, end.QuadPart)) {
    SetEndOfFile(system.target);
  }
  if (!moveTo(system.target, 0) && error == 0) {
    error = lastError();
  }
  reserved = error == 0;
  return error;
}

int commitInPlace(SaveHandles& system) {
  if (SetEndOfFile(system.target) == 0 ||
      FlushFileBuffers(system.target) == 0) {
    return lastError();
  }
  closeHandle(system.target);
  return 0;
}

void removeCreatedTarget(SaveHandles& system) {
  closeHandle(system.target);
  // Removed through a handle that is known to be the file the open made,
  // never a file that took its name meanwhile.
  HANDLE made = openOpenedAgain(system, DELETE);
  if (made != INVALID_HANDLE_VALUE) {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    SetFileInformationByHandle(made, FileDispositionInfo, &disposition,
                               sizeof disposition);
    closeHandle(made);
  }
}

unsigned long long uniqueNumber() {
  return GetTickCount64() ^
         (static_cast<unsigned long long>(GetCurrentProcessId()) << 20U);
}

}  // namespace file_system
