#include "file_replacement.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>
#include <string_view>

#include <windows.h>

// Saving a record: a new file beside the target, moved over it.
namespace {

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

std::wstring newFileName(const std::filesystem::path& directory,
                         unsigned attempt) {
  // Unique enough with CREATE_NEW behind it. Never the C library's rand():
  // its sequence belongs to the gauge.
  const unsigned long long mixed =
      (GetTickCount64() ^
       (static_cast<unsigned long long>(GetCurrentProcessId()) << 20U) ^
       (static_cast<unsigned long long>(attempt) * 0x9E3779B97F4A7C15ULL)) &
      0xFFFFFFFFFFULL;
  wchar_t name[32];
  static_cast<void>(_snwprintf(name, 32, L".tournamaster-%010llx.tmp", mixed));
  return (directory / name).wstring();
}

// Gets the file's data to stable storage. Returns 0 or an errno value.
int flushToDisk(const std::filesystem::path& path) {
  const HANDLE file =
      CreateFileW(path.c_str(), GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return lastError();
  }
  const int error = FlushFileBuffers(file) != 0 ? 0 : lastError();
  CloseHandle(file);
  return error;
}

}  // namespace

int FileReplacement::begin(const std::string& filename) {
  std::wstring name;
  if (!toWide(filename, name)) {
    return EILSEQ;
  }
  if (namesADevice(name)) {
    return kNotARegularFile;
  }
  if (namesAStream(name)) {
    return EINVAL;
  }
  target_ = name;
  const DWORD attributes = GetFileAttributesW(name.c_str());
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return EACCES;  // what the system answers to writing a directory
  }
  if (exists && (attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    return kNotARegularFile;
  }

  std::filesystem::path directory = target_.parent_path();
  if (directory.empty()) {
    directory = L".";
  }
  DWORD error = ERROR_FILE_EXISTS;
  for (unsigned attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS;
       ++attempt) {
    const std::wstring temporary = newFileName(directory, attempt);
    const HANDLE file =
        CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      // Closed at once: the record's stream opens it by name.
      CloseHandle(file);
      path_ = temporary;
      return 0;
    }
    error = GetLastError();
  }
  // A folder the user may not add to, holding a file they may write:
  // writing it in place is what has always worked there.
  if (exists && error == ERROR_ACCESS_DENIED) {
    path_ = target_;
    inPlace_ = true;
    return 0;
  }
  return errnoFrom(error);
}

int FileReplacement::commit() {
  if (const int error = flushToDisk(path_); error != 0) {
    return error;
  }
  if (!inPlace_ &&
      MoveFileExW(path_.c_str(), target_.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    return lastError();
  }
  committed_ = true;
  return 0;
}

FileReplacement::~FileReplacement() {
  if (madeNewFile() && !committed_) {
    DeleteFileW(path_.c_str());
  }
}
