/*
 * Starts the test's program again as the child and judges its end by the exit code alone.
 * endAsKilled() and runInChild() share one code for that, so a childMain() that returned it would
 * count as killed. The arguments travel as one command line, quoted for the child to split again.
 */
#include <windows.h>

#include <string>

#include "test_support.h"

namespace {

constexpr DWORD kKilled = 137;

// Each byte becomes one wide character with no decoding, so the text has to be ASCII.
std::wstring widened(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

// Quoted as the C runtime splits a command line back into arguments.
std::wstring quoted(const std::wstring& argument) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote: one there becomes 1 * 2 + 1 = 3, read back as
    // one backslash and a literal quote.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Doubled because the closing quote follows: a single one at the end would turn that quote into
  // text.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

struct HeldHandle final : HeldOpen {
  explicit HeldHandle(HANDLE file) : file_(file) {}
  ~HeldHandle() override { CloseHandle(file_); }
  HeldHandle(const HeldHandle&) = delete;
  HeldHandle& operator=(const HeldHandle&) = delete;

 private:
  HANDLE file_;
};

}  // namespace

void endAsKilled() {
  TerminateProcess(GetCurrentProcess(), kKilled);
  ExitProcess(kKilled);
}

// No console event reaches a process under Wine, nor one it sends itself.
bool canSendAnInterrupt() { return false; }

bool interrupt() { return false; }

const char* whyNoReplaceByRename() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr &&
                 GetProcAddress(ntdll, "wine_get_version") != nullptr
             ? "Wine refuses a rename over a record the save holds open"
             : nullptr;
}

ChildEnd runInChild(const std::vector<std::string>& arguments) {
  ChildEnd end;
  wchar_t self[MAX_PATH];
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) {
    return end;
  }
  std::wstring line = quoted(self) + L" --child";
  for (const std::string& argument : arguments) {
    line += L" " + quoted(widened(argument));
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  // CreateProcessW may write to the command line, so it gets the string's own buffer.
  if (CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                     nullptr, &startup, &process) == 0) {
    return end;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  end.killed = status == kKilled;
  end.status = static_cast<int>(status);
  return end;
}

std::unique_ptr<HeldOpen> holdOpen(const std::string& path) {
  // Without FILE_SHARE_DELETE, deleting or renaming the file fails while this handle is open.
  const HANDLE file = CreateFileW(
      widened(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return nullptr;
  }
  return std::make_unique<HeldHandle>(file);
}
