// A program that holds a file open the way a viewer or an indexer does:
// for reading, sharing reading and writing but not deletion, and with
// "map", a view of it mapped into memory too; or with "lock", as another
// save holds it: sharing everything, and locking the byte saves lock. It
// says "held" once it has the file, and lets go when its input ends.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  const bool map = argc == 3 && std::wcscmp(argv[2], L"map") == 0;
  const bool lock = argc == 3 && std::wcscmp(argv[2], L"lock") == 0;
  if (argc != 2 && !map && !lock) {
    std::fputs("usage: hold_open FILE [map | lock]\n", stderr);
    return 2;
  }
  HANDLE file = CreateFileW(
      argv[1], GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | (lock ? FILE_SHARE_DELETE : 0),
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_open: error %lu\n", GetLastError());
    return 1;
  }
  // The byte a save locks, far past any record's end.
  OVERLAPPED where = {};
  where.OffsetHigh = 0x7FFFFFFF;
  if (lock && LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &where) == 0) {
    std::fprintf(stderr, "hold_open: lock error %lu\n", GetLastError());
    return 1;
  }
  HANDLE mapping = nullptr;
  const void* view = nullptr;
  if (map) {
    mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0)
                              : nullptr;
    if (view == nullptr) {
      std::fprintf(stderr, "hold_open: mapping error %lu\n", GetLastError());
      return 1;
    }
  }
  std::puts("held");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  if (map) {
    UnmapViewOfFile(view);
    CloseHandle(mapping);
  }
  CloseHandle(file);
  return 0;
}
