// A program that holds a file open the way a viewer or an indexer does:
// for reading, sharing reading and writing but not deletion, and with
// "map", a view of it mapped into memory too. It says "held" once it has
// the file, and lets go when its input ends.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  const bool map = argc == 3 && std::wcscmp(argv[2], L"map") == 0;
  if (argc != 2 && !map) {
    std::fputs("usage: hold_open FILE [map]\n", stderr);
    return 2;
  }
  HANDLE file =
      CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_open: error %lu\n", GetLastError());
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
